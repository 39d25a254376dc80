/*
 * Decides what a client is told about updates from an ordered list of rules. parse_update_rules
 * checks the JSON and builds the rules, UpdatePolicy::replace puts them in effect, and info_for
 * answers a client through update_info. rules_to_json writes the same keys that the parser reads,
 * so its output can be parsed again. The mutex guards the rule list; may_require_ is an atomic
 * derived from that list, which lets it be read without the lock.
 */
#include "update_policy.hpp"

#include <algorithm>
#include <stdexcept>

#include "text.hpp"

namespace quillet {

// Conditions that are set must all hold and unset ones are skipped, so a rule without conditions
// matches every client. The "*" wildcard works for product and platform only; in version or build
// it is compared as plain text.
bool UpdateRule::matches(const ClientIdentity& c) const {
  if (product && *product != "*" && *product != c.product) return false;
  if (platform && *platform != "*" && *platform != c.platform) return false;
  if (version && *version != c.version) return false;
  // Strictly below: with a limit of 0.2.0, client 0.1.5 passes and 0.2.0 itself does not.
  if (version_below && compare_versions(c.version, *version_below) >= 0) return false;
  if (build && *build != c.build) return false;
  if (build_below) {
    long long b = 0;
    try {
      std::size_t used = 0;
      b = std::stoll(c.build, &used);
      // stoll stops at the first character it cannot use, so "12abc" would count as 12 without
      // this test. Empty or out-of-range text throws instead and ends in the catch.
      if (used != c.build.size()) return false;
    } catch (...) {
      return false;  // a client that sends no usable build is not "below" anything
    }
    if (b >= *build_below) return false;
  }
  return true;
}

namespace {

std::optional<std::string> optional_text(const json::object& rule, const char* key) {
  const Json* v = rule.if_contains(key);
  // A missing key and an explicit null mean the same: no value.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
  return std::string(v->get_string());
}

}  // namespace

std::vector<UpdateRule> parse_update_rules(const Json& rules) {
  if (!rules.is_array()) throw std::invalid_argument("the update rules must be a JSON array");
  std::vector<UpdateRule> out;
  // A bad item throws before out is returned, so the caller gets the whole list or nothing.
  for (const auto& item : rules.get_array()) {
    if (!item.is_object()) throw std::invalid_argument("each update rule must be a JSON object");
    const json::object& r = item.get_object();
    UpdateRule rule;
    rule.product = optional_text(r, "product");
    rule.platform = optional_text(r, "platform");
    rule.version = optional_text(r, "version");
    rule.version_below = optional_text(r, "versionBelow");
    rule.build = optional_text(r, "build");
    if (const Json* v = r.if_contains("buildBelow"); v && !v->is_null()) {
      // Boost.JSON keeps only integers past the signed range as unsigned: those are refused too.
      if (!v->is_int64()) throw std::invalid_argument("\"buildBelow\" must be an integer of at most 19 digits");
      rule.build_below = v->get_int64();
    }
    // A missing policy becomes "" and fails the check that follows, which makes this key
    // mandatory.
    rule.policy = optional_text(r, "policy").value_or("");
    if (rule.policy != "required" && rule.policy != "recommended" && rule.policy != "none")
      throw std::invalid_argument("\"policy\" must be \"required\", \"recommended\" or \"none\"");
    rule.latest_version = optional_text(r, "latestVersion").value_or("");
    rule.title = optional_text(r, "title").value_or("");
    rule.message = optional_text(r, "message").value_or("");
    rule.download_url = optional_text(r, "downloadUrl").value_or("");
    if (const Json* v = r.if_contains("releaseNotes"); v && !v->is_null()) {
      if (!v->is_array()) throw std::invalid_argument("\"releaseNotes\" must be an array of strings");
      for (const auto& n : v->get_array()) {
        if (!n.is_string()) throw std::invalid_argument("\"releaseNotes\" must be an array of strings");
        rule.release_notes.emplace_back(n.get_string());
      }
    }
    out.push_back(std::move(rule));
  }
  return out;
}

namespace {
json::array notes_json(const std::vector<std::string>& notes) {
  json::array out;
  for (const auto& n : notes) out.emplace_back(n);
  return out;
}
}  // namespace

Json rules_to_json(const std::vector<UpdateRule>& rules) {
  json::array out;
  for (const auto& r : rules) {
    json::object j;
    // Unset conditions are left out; written as "" they would parse back as conditions that must
    // equal empty text.
    if (r.product) j["product"] = *r.product;
    if (r.platform) j["platform"] = *r.platform;
    if (r.version) j["version"] = *r.version;
    if (r.version_below) j["versionBelow"] = *r.version_below;
    if (r.build) j["build"] = *r.build;
    if (r.build_below) j["buildBelow"] = *r.build_below;
    j["policy"] = r.policy;
    j["latestVersion"] = r.latest_version;
    j["title"] = r.title;
    j["message"] = r.message;
    j["releaseNotes"] = notes_json(r.release_notes);
    if (!r.download_url.empty()) j["downloadUrl"] = r.download_url;
    out.emplace_back(std::move(j));
  }
  return out;
}

Json update_info(const std::vector<UpdateRule>& rules, const ClientIdentity& client) {
  // The first match ends the search, so order matters: a "none" rule placed first exempts its
  // clients from a broader "required" rule after it.
  for (const auto& r : rules) {
    if (!r.matches(client)) continue;
    // A rule without a latest version reports the client's own, as the fallback answer does.
    json::object j{{"policy", r.policy},
                   {"latestVersion", r.latest_version.empty() ? client.version : r.latest_version},
                   {"title", r.title},
                   {"message", r.message},
                   {"releaseNotes", notes_json(r.release_notes)}};
    if (!r.download_url.empty()) j["downloadUrl"] = r.download_url;
    return j;
  }
  return json::object{{"policy", "none"},
                      {"latestVersion", client.version},
                      {"title", ""},
                      {"message", ""},
                      {"releaseNotes", json::array()}};
}

Json UpdatePolicy::info_for(const ClientIdentity& client) const {
  // The whole answer is built under the lock, so replace cannot free strings that are still being
  // read.
  std::lock_guard lock(mutex_);
  return update_info(rules_, client);
}

Json UpdatePolicy::rules_json() const {
  std::lock_guard lock(mutex_);
  return rules_to_json(rules_);
}

void UpdatePolicy::replace(std::vector<UpdateRule> rules) {
  std::lock_guard lock(mutex_);
  rules_ = std::move(rules);
  // Reads rules_ because rules has been moved from. Setting the flag under the lock keeps two
  // replacements from pairing one list with the other's flag; lock-free readers may still see the
  // old value for a moment.
  may_require_ = std::any_of(rules_.begin(), rules_.end(), [](const UpdateRule& r) { return r.policy == "required"; });
}

}  // namespace quillet
