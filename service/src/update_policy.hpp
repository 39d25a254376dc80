#pragma once
// The update rules: which clients are told to update, matched on product, platform, version and build.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"

namespace quillet {

struct ClientIdentity {
  std::string product, platform, version, build;
};

struct UpdateRule {
  std::optional<std::string> product, platform, version, version_below, build;
  std::optional<long long> build_below;
  std::string policy, latest_version, title, message, download_url;
  std::vector<std::string> release_notes;

  bool matches(const ClientIdentity& client) const;
};

// Parses a JSON array of rules; throws std::invalid_argument with a reason on anything malformed.
std::vector<UpdateRule> parse_update_rules(const Json& rules);
Json rules_to_json(const std::vector<UpdateRule>& rules);

// The `UpdateInfo` record for a client: the first matching rule, or policy "none".
Json update_info(const std::vector<UpdateRule>& rules, const ClientIdentity& client);

// The rules in effect, shared by every thread; replaced whole by the operators.
class UpdatePolicy {
 public:
  explicit UpdatePolicy(std::vector<UpdateRule> rules) { replace(std::move(rules)); }

  Json info_for(const ClientIdentity& client) const;
  // Cheap test before info_for on hot paths: false when no rule could ever say "required".
  bool may_require() const { return may_require_.load(std::memory_order_relaxed); }
  Json rules_json() const;
  void replace(std::vector<UpdateRule> rules);

 private:
  mutable std::mutex mutex_;
  std::vector<UpdateRule> rules_;
  std::atomic<bool> may_require_{false};
};

}  // namespace quillet
