#include "events.hpp"

#include <stdexcept>
#include <utility>

namespace quillet {

json::object event_message(Event::Kind kind, Json subject) {
  using K = Event::Kind;
  const auto [type, member] = [kind]() -> std::pair<const char*, const char*> {
    switch (kind) {
      case K::DocumentCreated:
        return {"document.created", "document"};
      case K::DocumentUpdated:
        return {"document.updated", "document"};
      case K::DocumentDeleted:
        return {"document.deleted", "documentId"};
      case K::DocumentsPurged:
        return {"document.purged", "documentIds"};
      case K::Clipboard:
        return {"clipboard.updated", "item"};
      case K::FeedbackReplied:
        return {"feedback.replied", "feedback"};
      case K::Close:
      case K::Rules:
        break;
    }
    throw std::logic_error("this event has no message");
  }();
  json::object message;
  message.reserve(2);
  message.emplace("type", type);
  message.emplace(member, std::move(subject));  // a document's text is moved, never copied
  return message;
}

std::string keep_alive_message(unsigned interval) {
  return json::serialize(json::object{{"type", "keepalive"}, {"interval", interval}});
}

std::string update_message(const Json& info) {
  return json::serialize(json::object{{"type", "client.update"}, {"update", info}});
}

}  // namespace quillet
