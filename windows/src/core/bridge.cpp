/*
 * Turns one text message from a page into one encoded reply. Bridge::handle parses the message,
 * checks it against the permission set, looks up the operation and runs it, and each of these
 * steps can end the call early with a failure reply. Parsing comes first because the later
 * refusals need the id to reach the promise that is waiting for them. The services registered
 * through add are the only state.
 */
#include "core/bridge.hpp"

#include <algorithm>
#include <memory>

#include "core/navigation.hpp"

namespace quillet {

namespace {

// Ids are whole numbers a page's JavaScript can hold exactly.
constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

// A fractional literal such as 7.0 parses as a float and counts as no id, as do strings and
// negative numbers.
std::optional<std::int64_t> readId(const nlohmann::json& message) {
  auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  auto id = it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxSafeInteger)) {
    return std::nullopt;
  }
  if (id < 0 || id > kMaxSafeInteger) return std::nullopt;
  return id;
}

// The id of a message too large to parse, when it leads the object as the bridge object writes it
// ({"id":7,…}), so that even this refusal settles the page's promise.
std::optional<std::int64_t> leadingId(std::string_view message) {
  constexpr std::string_view prefix = "{\"id\":";
  if (message.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::int64_t id = 0;
  std::size_t i = prefix.size(), digits = 0;
  // The largest accepted id, 9007199254740991, has 16 digits, so stopping there keeps the sum far
  // from overflow. A 17th digit is left unread and then fails the terminator check below.
  for (; i < message.size() && message[i] >= '0' && message[i] <= '9' && digits < 16; ++i, ++digits) {
    id = id * 10 + (message[i] - '0');
  }
  // The number must end at a comma or brace: {"id":7, gives 7, while {"id":7.5, stops at the dot
  // and gives no id.
  if (digits == 0 || i >= message.size() || (message[i] != ',' && message[i] != '}') || id > kMaxSafeInteger) {
    return std::nullopt;
  }
  return id;
}

// Three items read "a, b and c", two read "a and b", and one stands alone.
std::string joined(std::span<const std::string_view> items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::variant<Call, MalformedCall> parseCall(std::string_view message) {
  if (message.size() > kMaxMessageBytes) return MalformedCall{leadingId(message), "message too large"};
  auto json = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, invalid JSON yields a discarded value, which is not an object either, so
  // both cases end here.
  if (!json.is_object()) return MalformedCall{std::nullopt, "message is not a JSON object"};
  auto id = readId(json);
  if (!id) return MalformedCall{std::nullopt, "message has no valid id"};
  auto operation = json.find("operation");
  if (operation == json.end() || !operation->is_string()) {
    return MalformedCall{id, "message names no operation"};
  }
  Call call{*id, operation->get<std::string>(), nlohmann::json::object()};
  // Missing or null args leave the empty object in place, so operations always receive an object.
  if (auto args = json.find("args"); args != json.end() && !args->is_null()) {
    if (!args->is_object()) return MalformedCall{id, "arguments must be an object"};
    call.args = *args;
  }
  return call;
}

std::string encodeReply(std::optional<std::int64_t> id, const Outcome& outcome) {
  nlohmann::json reply{{"id", id ? nlohmann::json(*id) : nlohmann::json(nullptr)}, {"ok", outcome.ok}};
  if (outcome.ok) {
    reply["value"] = outcome.value;
  } else {
    reply["error"] = outcome.error;
  }
  // Native text (a clipboard owner's bytes) may be invalid UTF-8; replace rather than fail the reply.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The caller's window and origin are checked before the operation's name, and the name before its
// arguments. Only opener.openUrl has its arguments examined here.
std::optional<std::string> refusal(const AppDescription& app, const CallContext& context, const Call& call) {
  const PermissionSet& granted = app.permissions;
  if (context.windowLabel != granted.window || !onPackagedOrigin(app.origin, context.pageUri)) {
    return "not allowed: native operations are granted only to the packaged page of the \"" +
           std::string(granted.window) + "\" window";
  }
  if (std::find(granted.operations.begin(), granted.operations.end(), call.operation) == granted.operations.end()) {
    return "not allowed: operation \"" + call.operation + "\" is not granted";
  }
  if (call.operation == "opener.openUrl") {
    auto url = call.args.find("url");
    if (url == call.args.end() || !url->is_string()) return std::string("open URL needs a text argument \"url\"");
    if (!openableAddress(granted, url->get_ref<const std::string&>())) {
      return "not allowed: only " + joined(granted.openUrlSchemes) + " addresses may be opened";
    }
  }
  return std::nullopt;
}

void Bridge::add(NativeService service) { services_.push_back(std::move(service)); }

std::vector<std::string> Bridge::pageScripts() const {
  std::vector<std::string> scripts;
  for (const auto& service : services_) {
    scripts.insert(scripts.end(), service.pageScripts.begin(), service.pageScripts.end());
  }
  return scripts;
}

// The first match in the order of adding wins. The pointer refers into services_, so a later add
// may invalidate it.
const Operation* Bridge::find(std::string_view operation) const {
  for (const auto& service : services_) {
    for (const auto& op : service.operations) {
      if (op.name == operation) return &op;
    }
  }
  return nullptr;
}

void Bridge::handle(const CallContext& context, std::string_view message,
                    std::function<void(std::string)> send) const {
  auto parsed = parseCall(message);
  if (auto* bad = std::get_if<MalformedCall>(&parsed)) {
    send(encodeReply(bad->id, Outcome::failure(bad->description)));
    return;
  }
  const Call& call = std::get<Call>(parsed);
  if (auto why = refusal(app_, context, call)) {
    send(encodeReply(call.id, Outcome::failure(*why)));
    return;
  }
  const Operation* op = find(call.operation);
  // Reached when the permission set grants a name that no added service provides.
  if (op == nullptr) {
    send(encodeReply(call.id, Outcome::failure("operation \"" + call.operation + "\" is not available")));
    return;
  }
  // The page's promise settles once; a second answer from an operation is dropped.
  auto answered = std::make_shared<bool>(false);
  auto id = call.id;
  // The arguments belong to this function's local call, so an operation that answers later must
  // copy what it needs before returning. The id is captured by value for the same reason.
  op->run(call.args, [answered, id, send = std::move(send)](Outcome outcome) {
    if (*answered) return;
    *answered = true;
    send(encodeReply(id, outcome));
  });
}

}  // namespace quillet
