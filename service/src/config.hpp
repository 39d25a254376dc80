#pragma once
// The service's configuration: a JSON file, then QUILLET_* environment variables, then flags, each
// overriding the one before.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "listen_address.hpp"

namespace CLI {
class App;
}

namespace quillet {

extern const char* const kServiceVersion;

// The command line asked for help or the version, or was wrong: print `text` (to standard output when
// `status` is 0, else to standard error) and exit with `status`.
struct CommandLineExit : std::runtime_error {
  CommandLineExit(int status, std::string text);
  int status;
  std::string text;
};

struct Config {
  std::string listen = "127.0.0.1";
  unsigned short port = 8787;
  std::string data_dir = "./var";
  std::string database;  // default: data_dir/quillet.db
  std::string web_root;  // empty: no static files
  std::string tls_cert, tls_key;
  std::vector<std::string> cors_origins = {"quillet://localhost"};  // the desktop program's page
  std::vector<std::string> trusted_proxies;  // whose X-Forwarded-For names the client, for sign-in limits
  std::string admin_key;                     // empty: read from admin_key_file, else kept in data_dir/admin.key
  std::string admin_key_file;                // a file holding the key, so that it shows in no process list
  // ADDR:PORT of the admin interface's listener of its own; empty: loopback, on the port after `port` (a
  // free one when `port` is 0). The service's own address and port serve it there, beside the users' routes.
  std::string admin_listen;
  std::string update_rules;            // default: data_dir/update-rules.json
  double rate_limit_auth = 20;         // sign-in and register attempts per minute, per address and per phone
  unsigned feedback_per_hour = 30;     // feedback entries one account may write an hour
  unsigned feedback_unanswered = 100;  // and may have waiting for a reply at once
  bool access_log = false;
  unsigned threads = 0;          // I/O threads; 0: one per core but the database's, four at most
  unsigned clipboard_ttl = 300;  // seconds an item is offered after it was published
  unsigned head_timeout = 15;    // seconds from a request's first byte to the end of its head
  // Seconds between keep-alive messages on a realtime socket that has nothing else to say: a client that hears
  // nothing for twice this long takes its connection for dead (a sleeping laptop, a NAT that forgot it).
  unsigned keepalive_interval = 20;
  // Open connections per client address (an IPv6 host by its /64); a trusted proxy's are not capped. 0: no cap.
  unsigned max_connections_per_address = 256;
  // Bytes of request bodies being read at once, across connections; past it a request is refused (503).
  std::size_t body_budget = 256 * 1024 * 1024;
  // Of that, what one client address, or one account's document writes, may hold at once (429 past it).
  std::size_t body_share = 32 * 1024 * 1024;
  // Bytes a second a body must come at, on average, once --head-timeout has passed; slower, it is cut off (408).
  std::size_t body_min_rate = 4096;
  // Bytes of events one realtime socket may have waiting for its client before it is closed (1013).
  std::size_t socket_queue_bytes = 4 * 1024 * 1024;
  unsigned versions_keep = 50;                        // replaced versions kept per document
  unsigned long versions_max_age = 30UL * 24 * 3600;  // seconds a replaced (or deleted) version is kept
  // Seconds a session may go unused, and may last at all, before its token signs nothing in.
  unsigned long session_idle = 90UL * 24 * 3600;
  unsigned long session_lifetime = 365UL * 24 * 3600;
  // What one account may hold: bytes of its texts (current ones, versions and deleted documents' together)
  // and documents. 0: no limit.
  unsigned long long quota_bytes = 1ULL << 30;
  unsigned long quota_documents = 10000;
  unsigned database_connections = 4;  // PostgreSQL only: transactions one instance runs at once
  std::string metrics_listen;         // ADDR:PORT of a listener serving only /metrics, without a key; empty: none
  bool metrics_remote = false;        // whether that address may be other than loopback
  // SQLite only: bytes of its disk held for deletes and purges, which must free room when the disk is full. A
  // delete writes up to three times its document's text (16 MB at most) before it frees anything.
  unsigned long long disk_reserve = 64ULL << 20;

  std::string database_path() const;
  std::string update_rules_path() const;
  std::string admin_key_path() const;
  ListenAddress admin_address() const;  // throws std::invalid_argument for a malformed --admin-listen
  bool admin_shared() const;            // served on the users' listener
};

// `quillet-service serve`'s arguments; throws CommandLineExit for --help, --version and mistakes.
Config parse_config(const std::vector<std::string>& args);
// Applies a configuration file's text (a JSON object) read from `path`; throws like parse_config.
void apply_config_text(Config& config, std::string_view text, const std::string& path);

// Parses `args` with the help and version flags every command shares; mistakes name themselves and
// point to `quillet-service COMMAND --help` (exit status 2).
void parse_command_line(CLI::App& app, const std::string& command, const std::vector<std::string>& args);

inline constexpr std::size_t kMinAdminKeyBytes = 32;
// The configured admin key (given, or in --admin-key-file), else the one in the data directory, created (mode
// 0600) when `create`; `create` is the service's own call, which refuses a key shorter than kMinAdminKeyBytes.
std::string resolve_admin_key(const Config& config, bool create);

// Writes `text` to `path` so that a crash leaves either the old or the new file, never a torn one.
void write_file_atomically(const std::string& path, const std::string& text, unsigned mode = 0644);
std::string read_file(const std::string& path);

}  // namespace quillet
