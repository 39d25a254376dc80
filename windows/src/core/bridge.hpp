#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_description.hpp"

namespace quillet {

// The result of a native operation: a value for the page, or a plain description of the failure.
struct Outcome {
  bool ok = true;
  nlohmann::json value;
  std::string error;

  static Outcome success(nlohmann::json value = nullptr) { return {true, std::move(value), {}}; }
  static Outcome failure(std::string description) { return {false, nullptr, std::move(description)}; }
};

using Reply = std::function<void(Outcome)>;

// One call from the page: {"id": n, "operation": "…", "args": {…}}.
struct Call {
  std::int64_t id = 0;
  std::string operation;
  nlohmann::json args = nlohmann::json::object();
};

// A message that is not a call; the id is kept when it could be read, so the page can still be answered.
struct MalformedCall {
  std::optional<std::int64_t> id;
  std::string description;
};

// Messages larger than this are refused unread: a clipboard text of this size is already unusable.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

std::variant<Call, MalformedCall> parseCall(std::string_view message);

// The reply the page's bridge object settles its promise with: {"id", "ok", "value" | "error"}.
std::string encodeReply(std::optional<std::int64_t> id, const Outcome& outcome);

// Where a call came from, as the back end saw it (not as the page claims).
struct CallContext {
  std::string_view windowLabel;
  std::string_view pageUri;
};

// Why the permission set refuses a call, or nullopt when it grants it.
std::optional<std::string> refusal(const AppDescription& app, const CallContext& context, const Call& call);

// A native operation; it answers through the reply exactly once, possibly later.
struct Operation {
  std::string name;
  std::function<void(const nlohmann::json& args, Reply reply)> run;
};

// What a native service adds: its operations and the scripts it places into every packaged page.
struct NativeService {
  std::string name;
  std::vector<Operation> operations;
  std::vector<std::string> pageScripts;
};

// Owns the registered services and routes each checked call to its operation.
class Bridge {
 public:
  explicit Bridge(const AppDescription& app) : app_(app) {}

  void add(NativeService service);

  // The page scripts of the services, in the order the services were added.
  std::vector<std::string> pageScripts() const;

  // Handles one message; `send` gets the encoded reply exactly once.
  void handle(const CallContext& context, std::string_view message, std::function<void(std::string)> send) const;

 private:
  const Operation* find(std::string_view operation) const;

  const AppDescription& app_;
  std::vector<NativeService> services_;
};

}  // namespace quillet
