#pragma once
// The messages realtime sockets hear: every type and its shape is named here once, for the pushes that follow a
// change and for the replays of what a socket missed alike.
#include <string>

#include "json.hpp"
#include "store.hpp"

namespace quillet {

// An event's message about `subject`: the record as clients read it (a document, a clipboard item, a feedback
// entry), a deleted document's id, or the ids of the documents purged. Close and Rules have none: sockets hear
// them as a close or as an update.
json::object event_message(Event::Kind kind, Json subject);

// A socket may have missed events: its client reads the list again.
inline constexpr char kEventsMissed[] = R"({"type":"events.missed"})";

// What an idle socket hears every `interval` seconds at least.
std::string keep_alive_message(unsigned interval);

// A client's update policy changed.
std::string update_message(const Json& info);

}  // namespace quillet
