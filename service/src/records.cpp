#include "records.hpp"

namespace quillet {

Json document_json(const DocumentRecord& d) {
  return json::object{{"id", d.id},
                      {"title", d.title},
                      {"content", d.content},
                      {"type", d.type},
                      {"createdAt", d.created_at},
                      {"updatedAt", d.updated_at},
                      {"revision", d.revision}};
}

Json version_json(const DocumentVersion& v, bool with_content) {
  json::object j{{"number", v.number},          {"title", v.title}, {"type", v.type}, {"updatedAt", v.updated_at},
                 {"replacedAt", v.replaced_at}, {"size", v.size}};
  if (with_content) j["content"] = v.content;
  return j;
}

Json clipboard_json(const ClipboardRecord& c) {
  return json::object{{"id", c.id},
                      {"content", c.content},
                      {"sourceDeviceId", c.source_device_id},
                      {"createdAt", c.created_at},
                      {"expiresAt", c.expires_at}};
}

Json feedback_json(const FeedbackRecord& f, bool with_account) {
  json::object j{
      {"id", f.id}, {"content", f.content}, {"reply", f.reply}, {"read", f.read}, {"createdAt", f.created_at}};
  if (!f.replied_at.empty()) j["repliedAt"] = f.replied_at;
  if (with_account) j["phone"] = f.phone;
  return j;
}

}  // namespace quillet
