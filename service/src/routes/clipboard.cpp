// The account's shared clipboard: the newest item, offered until it expires.
#include "crypto.hpp"
#include "routes/common.hpp"
#include "text.hpp"

namespace quillet {

namespace {

constexpr std::size_t kMaxClipboardBytes = 32768;  // what clients promise to send at most
constexpr std::size_t kMaxDeviceIdChars = 128;     // a UUID with room to spare

void latest_clipboard(Api& api, const std::shared_ptr<Call>& call) {
  api.run_authed(call, [](Store& store, const Auth& auth) -> Outcome {
    auto item = store.clipboard(auth.account_id);
    // Expired items stay stored until replaced, but are never offered.
    if (item && item->expires_at <= now()) item.reset();
    return Response{200, json::object{{"item", item ? clipboard_json(*item) : Json(nullptr)}}};
  });
}

void publish_clipboard(Api& api, const std::shared_ptr<Call>& call) {
  Fields in(call->req.body, {"content", "sourceDeviceId"});
  ClipboardRecord item;
  item.content = in.string("content");
  item.source_device_id = in.optional_string("sourceDeviceId").value_or("");
  in.check(!item.content.empty(), "剪贴板文本为空");
  in.check(item.content.size() <= kMaxClipboardBytes, ErrorCode::ClipboardTooLarge);
  in.check(chars(item.source_device_id) <= kMaxDeviceIdChars, "设备标识过长");
  if (in.failure()) return api.finish(call, *in.failure());
  api.run_authed(call, [&api, item](Store& store, const Auth& auth) mutable -> Outcome {
    const auto created = Clock::now();
    item.id = random_uuid();
    item.created_at = iso_time(created);
    item.expires_at = iso_time(created + api.options().clipboard_ttl);
    store.put_clipboard(auth.account_id, item);
    Json j = clipboard_json(item);
    Response answer{201, json::object{{"item", j}}};
    api.tell(store, answer, Event{Event::Kind::Clipboard, auth.account_id}, std::move(j));
    return answer;
  });
}

}  // namespace

std::vector<Route> clipboard_routes() {
  return {
      {"GET", "/quillet/api/clipboard", latest_clipboard},
      {"POST", "/quillet/api/clipboard", publish_clipboard},
  };
}

}  // namespace quillet
