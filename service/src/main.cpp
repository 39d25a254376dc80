#include <sys/resource.h>

#include <filesystem>
#include <iostream>

#include "admin_client.hpp"
#include "api.hpp"
#include "config.hpp"
#include "crypto.hpp"
#include "http_server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: quillet-service serve [options]   run the service (see README.md for the options)\n"
    "       quillet-service admin [options] COMMAND   operator commands against a running service\n";

// Every open socket is a descriptor; the default soft limit of 1024 would cap the connections.
void raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::vector<quillet::UpdateRule> load_rules(const std::string& path) {
  if (!std::filesystem::exists(path)) return {};
  const auto rules = quillet::parse_json(quillet::read_file(path));
  if (!rules) throw std::invalid_argument("update rules " + path + ": not valid JSON");
  try {
    return quillet::parse_update_rules(*rules);
  } catch (const std::exception& e) {
    throw std::invalid_argument("update rules " + path + ": " + e.what());
  }
}

int serve(const std::vector<std::string>& args) {
  const quillet::Config config = quillet::parse_config(args);
  std::filesystem::create_directories(config.data_dir);
  raise_descriptor_limit();

  auto db = quillet::open_sqlite(config.database_path());
  quillet::Hub hub;
  quillet::UpdatePolicy policy(load_rules(config.update_rules_path()));
  quillet::ApiOptions options;
  options.admin_key = quillet::resolve_admin_key(config, true);
  options.update_rules_path = config.update_rules_path();
  options.auth_per_minute = config.rate_limit_auth;
  options.clipboard_ttl = std::chrono::seconds(config.clipboard_ttl);
  options.versions_keep = config.versions_keep;
  options.versions_max_age = std::chrono::seconds(config.versions_max_age);
  quillet::Api api(*db, hub, policy, options);
  quillet::Server server(config, api, hub);

  std::cout << "listening on " << (config.tls_cert.empty() ? "http" : "https") << "://" << config.listen << ':'
            << server.port() << "/quillet" << std::endl;
  server.run();
  db->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::cout << kUsage;
    return args.empty() ? 2 : 0;
  }
  try {
    quillet::crypto_init();
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "serve") return serve(args);
    if (command == "admin") return quillet::run_admin(args);
    std::cerr << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "quillet-service: " << e.what() << '\n';
    return 1;
  }
}
