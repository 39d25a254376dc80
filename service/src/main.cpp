#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <optional>

#include "admin_client.hpp"
#include "api.hpp"
#include "config.hpp"
#include "crypto.hpp"
#include "http_server.hpp"
#include "metrics.hpp"

namespace {

constexpr const char* kUsage =
    "usage: quillet-service serve [options]           run the service\n"
    "       quillet-service admin [options] COMMAND   operator commands\n"
    "       quillet-service --version\n"
    "Run 'quillet-service serve --help' or 'quillet-service admin --help' for the options.\n";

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

// Where every instance shares the store, the rules the operators set last live there too.
std::vector<quillet::UpdateRule> shared_rules(quillet::Database& db, std::vector<quillet::UpdateRule> from_file) {
  auto text = std::make_shared<std::optional<std::string>>();
  std::promise<bool> read;
  db.submit([text](quillet::Store& store) { *text = store.update_rules(); }, [&read](quillet::Database::Result r) { read.set_value(r == quillet::Database::Result::Committed); });
  if (!read.get_future().get()) throw std::runtime_error("cannot read the update rules from the database");
  if (!*text) return from_file;
  const auto rules = quillet::parse_json(**text);
  if (!rules) throw std::runtime_error("the update rules in the database are not valid JSON");
  return quillet::parse_update_rules(*rules);
}

// The data directory holds every account's texts and the admin key: readable by the service's user alone,
// whatever umask it was started with, and the files an earlier version left readable by others are narrowed.
void keep_data_private(const quillet::Config& config) {
  namespace fs = std::filesystem;
  ::umask(077);
  fs::create_directories(config.data_dir);
  fs::permissions(config.data_dir, fs::perms::owner_all, fs::perm_options::replace);
  if (quillet::is_postgresql(config.database_path())) return;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path file = config.database_path() + suffix;
    std::error_code ec;
    if (fs::is_regular_file(file, ec))
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
}

int serve(const std::vector<std::string>& args) {
  const quillet::Config config = quillet::parse_config(args);
  keep_data_private(config);
  raise_descriptor_limit();

  auto db = quillet::open_database(config.database_path(), config.database_connections, config.disk_reserve);
  quillet::Hub hub;
  quillet::UpdatePolicy policy(shared_rules(*db, load_rules(config.update_rules_path())));
  quillet::ApiOptions options;
  options.admin_key = quillet::resolve_admin_key(config, true);
  options.update_rules_path = config.update_rules_path();
  options.auth_per_minute = config.rate_limit_auth;
  options.feedback_per_hour = config.feedback_per_hour;
  options.feedback_unanswered = config.feedback_unanswered;
  options.clipboard_ttl = std::chrono::seconds(config.clipboard_ttl);
  options.versions_keep = config.versions_keep;
  options.versions_max_age = std::chrono::seconds(config.versions_max_age);
  options.session_idle = std::chrono::seconds(config.session_idle);
  options.session_lifetime = std::chrono::seconds(config.session_lifetime);
  options.quota_bytes = static_cast<long long>(config.quota_bytes);
  options.quota_documents = static_cast<long long>(config.quota_documents);
  quillet::Api api(*db, hub, policy, options);
  quillet::Server server(config, api, hub);
  db->listen([&api](quillet::Store& store, const quillet::Event& e) { api.hear(store, e); }, [&api] { api.missed(); });
  const quillet::Metrics::Source connections("quillet_connections_open",
                                             "HTTP and WebSocket connections this instance holds.",
                                             [&server] { return static_cast<double>(server.open_connections()); });
  const quillet::Metrics::Source sockets("quillet_realtime_sockets",
                                         "Realtime sockets joined to this instance's hub (their token checked).",
                                         [&hub] { return static_cast<double>(hub.sockets()); });
  // HOST:PORT as a URL writes it, an IPv6 address in brackets.
  const auto authority = [](const std::string& host, unsigned short port) {
    return (host.find(':') != std::string::npos ? '[' + host + ']' : host) + ':' + std::to_string(port);
  };
  std::optional<quillet::MetricsListener> metrics_listener;
  std::string metrics_line;
  if (!config.metrics_listen.empty()) {
    const auto address = quillet::parse_metrics_address(config.metrics_listen, config.metrics_remote);
    metrics_listener.emplace(address);
    metrics_line = "metrics on http://" + authority(address.host, metrics_listener->port()) + "/metrics\n";
  }

  const std::string scheme = config.tls_cert.empty() ? "http" : "https";
  // One write: a reader that takes the first line and closes its end must not catch the service mid-output.
  std::cout << "listening on " << scheme << "://" << config.listen << ':' << server.port() << "/quillet\n"
            << metrics_line << "admin on " << scheme << "://"
            << authority(config.admin_address().host, server.admin_port()) << "/quillet\n"
            << std::flush;
  server.run();
  db->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "--version") {
      std::cout << quillet::kServiceVersion << '\n';
      return 0;
    }
    if (command == "--help" || command == "-h") {
      // Every option of every command, so one page tells an operator everything.
      std::cout << kUsage << '\n';
      for (const char* sub : {"serve", "admin"}) {
        try {
          if (std::string_view(sub) == "serve")
            quillet::parse_config({"--help"});
          else
            quillet::run_admin({"--help"});
        } catch (const quillet::CommandLineExit& e) {
          std::cout << e.text << '\n';
        }
      }
      return 0;
    }
    quillet::crypto_init();
    if (command == "serve") return serve(args);
    if (command == "admin") return quillet::run_admin(args);
    std::cerr << "quillet-service: unknown command \"" << command << "\"\n" << kUsage;
    return 2;
  } catch (const quillet::CommandLineExit& e) {
    (e.status == 0 ? std::cout : std::cerr) << e.text;
    return e.status;
  } catch (const std::exception& e) {
    std::cerr << "quillet-service: " << e.what() << '\n';
    return 1;
  }
}
