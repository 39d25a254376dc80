#pragma once
// The real Api, with a database that never commits: every operation decodes its request and answers at
// once, and nothing needs a disk or a thread of its own.
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "api.hpp"
#include "crypto.hpp"

namespace quillet::fuzz {

class NeverCommits final : public Database {
 public:
  void submit(Work, Done done, std::string) override { done(Result::Failed); }
  void stop() override {}
};

inline const char* const kAdminKey = "fuzz-admin-key";

struct ApiRig {
  ApiRig()
      : rules_path(std::filesystem::temp_directory_path() / ("quillet-fuzz-rules-" + std::to_string(getpid()))),
        policy(parse_update_rules(*parse_json(R"([{"version":"0.0.1","policy":"required","latestVersion":"0.1.5"}])"))),
        api(db, hub, policy, options()) {}
  ~ApiRig() { std::filesystem::remove(rules_path); }

  ApiOptions options() {
    crypto_init();
    ApiOptions o;
    o.admin_key = kAdminKey;
    o.update_rules_path = rules_path.string();
    o.auth_per_minute = 1;  // one password hash at most; then every sign-in is refused before hashing
    return o;
  }

  // Every answer is JSON, and every failure names its code and carries a message.
  static void check(const Response& r) {
    if (!r.body || !r.body->is_object()) std::abort();
    if (r.status >= 400 && (!string_member(*r.body, "error") || !string_member(*r.body, "message"))) std::abort();
  }

  void handle(Request request) {
    api.handle(std::move(request), [](Response r) { check(r); });
  }

  std::filesystem::path rules_path;
  NeverCommits db;
  Hub hub;
  UpdatePolicy policy;
  Api api;
};

inline ApiRig& rig() {
  static ApiRig r;
  return r;
}

}  // namespace quillet::fuzz
