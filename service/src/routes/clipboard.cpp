// The account's shared clipboard: the newest item, offered until it expires.
#include "api.hpp"
#include "crypto.hpp"
#include "routes/common.hpp"
#include "text.hpp"

namespace quillet {

namespace {

constexpr std::size_t kMaxClipboardBytes = 32768;  // what clients promise to send at most
constexpr std::size_t kMaxDeviceIdChars = 128;     // a UUID with room to spare

}  // namespace

void Api::latest_clipboard(std::shared_ptr<Call> call) {
  run_authed(call, [](Store& store, const Auth& auth, Outcome& out) {
    auto item = store.clipboard(auth.account_id);
    // Expired items stay stored until replaced, but are never offered.
    if (item && item->expires_at <= now()) item.reset();
    out.ok(json::object{{"item", item ? clipboard_json(*item) : Json(nullptr)}});
  });
}

void Api::publish_clipboard(std::shared_ptr<Call> call) {
  const json::object body = parse_object(call->req.body, {"content", "sourceDeviceId"});
  ClipboardRecord item;
  item.content = required_string(body, "content");
  item.source_device_id = optional_string(body, "sourceDeviceId").value_or("");
  if (item.content.empty()) throw ApiError(ErrorCode::BadRequest, "剪贴板文本为空");
  if (item.content.size() > kMaxClipboardBytes) throw ApiError(ErrorCode::ClipboardTooLarge);
  if (chars(item.source_device_id) > kMaxDeviceIdChars) throw ApiError(ErrorCode::BadRequest, "设备标识过长");
  run_authed(call, [this, item](Store& store, const Auth& auth, Outcome& out) mutable {
    const auto created = Clock::now();
    item.id = random_uuid();
    item.created_at = iso_time(created);
    item.expires_at = iso_time(created + options_.clipboard_ttl);
    store.put_clipboard(auth.account_id, item);
    Json j = clipboard_json(item);
    tell(store, out, Event{Event::Kind::Clipboard, auth.account_id}, j);
    out.ok(json::object{{"item", std::move(j)}}, 201);
  });
}

}  // namespace quillet
