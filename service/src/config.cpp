#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "crypto.hpp"
#include "json.hpp"
#include "rate_limit.hpp"

namespace quillet {

namespace fs = std::filesystem;

const char* const kServiceVersion = QUILLET_SERVICE_VERSION;

std::string Config::database_path() const {
  return database.empty() ? data_dir + "/quillet.db" : database;
}
std::string Config::update_rules_path() const {
  return update_rules.empty() ? data_dir + "/update-rules.json" : update_rules;
}
std::string Config::admin_key_path() const {
  return data_dir + "/admin.key";
}

ListenAddress Config::admin_address() const {
  if (!admin_listen.empty()) return parse_listen_address("admin-listen", admin_listen);
  if (port == 65535) throw std::invalid_argument("--port 65535 leaves no port after it: give --admin-listen");
  return {"127.0.0.1", static_cast<unsigned short>(port ? port + 1 : 0), true};
}

bool Config::admin_shared() const {
  const ListenAddress admin = admin_address();
  boost::system::error_code ec;
  const auto user = boost::asio::ip::make_address(listen, ec);
  return !ec && admin.port != 0 && admin.port == port && admin.host == user.to_string();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old content or the new, never a part. On failure before the rename the old file stays
// as it was.
void write_file_atomically(const std::string& path, const std::string& text, unsigned mode) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp);
  // open() applies the umask to the mode, and ignores the mode when the temporary file already
  // exists; fchmod() sets it exactly, before any content is written.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t off = 0;
  while (ok && off < text.size()) {
    // write() may take fewer bytes than asked, so the loop goes on from off until all are written.
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0)
      ok = false;
    else
      off += static_cast<std::size_t>(n);
  }
  // The content must be on disk before the rename; otherwise a crash could leave the final name on
  // an empty or partial file.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path);
  }
  // The rename itself must reach the disk too.
  const int dir = ::open(fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

namespace {

// One entry per setting: its flag (also the environment name, QUILLET_ + upper case), its key in the
// configuration file (camelCase), how a value applies, and how the current value reads in --help.
struct Setter {
  const char* flag;
  const char* file_key;
  const char* help;
  // Throws std::invalid_argument for text it cannot use; the callers turn that into a usage error.
  // As a plain function pointer it takes only lambdas without captures.
  void (*apply)(Config&, const std::string&);
  std::string (*show)(const Config&);
};

// Accepts the text only if stoul used all of it: "80x" stops after 2 of 3 characters and is
// refused. The search for '-' is needed because stoul wraps "-1" round to a huge value instead of
// failing. Whatever goes wrong, empty text and overflow included, ends in the one message below.
unsigned long parse_number(const std::string& flag, const std::string& v, unsigned long max) {
  try {
    std::size_t used = 0;
    const unsigned long n = std::stoul(v, &used);
    if (used == v.size() && n <= max && v.find('-') == std::string::npos) return n;
  } catch (...) {
  }
  throw std::invalid_argument("--" + flag + " needs a number up to " + std::to_string(max) + ", not \"" + v + "\"");
}

// A count or a duration that must be at least 1.
unsigned long parse_positive(const std::string& flag, const std::string& v, unsigned long max) {
  const unsigned long n = parse_number(flag, v, max);
  if (n < 1) throw std::invalid_argument("--" + flag + " must be at least 1");
  return n;
}

const Setter kSetters[] = {
    {"listen", "listen", "address to listen on", [](Config& c, const std::string& v) { c.listen = v; },
     [](const Config& c) { return c.listen; }},
    {"port", "port", "port to listen on (0: a free one)",
     [](Config& c, const std::string& v) { c.port = static_cast<unsigned short>(parse_number("port", v, 65535)); },
     [](const Config& c) { return std::to_string(c.port); }},
    {"data-dir", "dataDir", "directory of the SQLite file, the admin key and the update rules",
     [](Config& c, const std::string& v) { c.data_dir = v; }, [](const Config& c) { return c.data_dir; }},
    {"database", "database", "SQLite file, or postgresql://… to share one store between instances",
     [](Config& c, const std::string& v) { c.database = v; },
     [](const Config&) { return std::string("DATA_DIR/quillet.db"); }},
    {"database-connections", "databaseConnections", "PostgreSQL connections of this instance (at least 1)",
     [](Config& c, const std::string& v) {
       c.database_connections = static_cast<unsigned>(parse_positive("database-connections", v, 64));
     },
     [](const Config& c) { return std::to_string(c.database_connections); }},
    {"disk-reserve", "diskReserve",
     "SQLite only: bytes of the database's disk kept beside it (DATABASE-reserve) so that deletes and purges "
     "still go through when the disk is full; taken again once it has twice that free (0: none)",
     [](Config& c, const std::string& v) { c.disk_reserve = parse_number("disk-reserve", v, 1UL << 40); },
     [](const Config& c) { return std::to_string(c.disk_reserve); }},
    {"web-root", "webRoot", "serve the interface's web build from this directory",
     [](Config& c, const std::string& v) { c.web_root = v; }, [](const Config&) { return std::string(); }},
    {"tls-cert", "tlsCert", "TLS certificate chain (PEM); needs --tls-key",
     [](Config& c, const std::string& v) { c.tls_cert = v; }, [](const Config&) { return std::string(); }},
    {"tls-key", "tlsKey", "TLS private key (PEM); needs --tls-cert",
     [](Config& c, const std::string& v) { c.tls_key = v; }, [](const Config&) { return std::string(); }},
    {"cors-origin", "corsOrigin", "another web origin allowed to call the API (repeatable)",
     [](Config& c, const std::string& v) { c.cors_origins.push_back(v); },
     [](const Config& c) { return c.cors_origins.front(); }},
    {"body-budget", "bodyBudget",
     "bytes of request bodies read at once across all connections; past it a request is refused (503) before "
     "its body is read",
     [](Config& c, const std::string& v) { c.body_budget = parse_number("body-budget", v, 1UL << 40); },
     [](const Config& c) { return std::to_string(c.body_budget); }},
    {"body-share", "bodyShare",
     "bytes of the body budget that one client address, or one account's document writes, may hold at once; past "
     "it a request is refused (429) before its body is read",
     [](Config& c, const std::string& v) { c.body_share = parse_positive("body-share", v, 1UL << 40); },
     [](const Config& c) { return std::to_string(c.body_share); }},
    {"body-min-rate", "bodyMinRate",
     "bytes per second a request's body must arrive at, on average, once --head-timeout seconds have passed; a "
     "slower one is cut off (408) and its share of the body budget given back",
     [](Config& c, const std::string& v) { c.body_min_rate = parse_positive("body-min-rate", v, 1UL << 30); },
     [](const Config& c) { return std::to_string(c.body_min_rate); }},
    {"socket-queue-bytes", "socketQueueBytes",
     "bytes of events a realtime socket may have waiting for a client that reads slowly, before it is closed "
     "(1013) and its client reconnects; one event always fits",
     [](Config& c, const std::string& v) {
       c.socket_queue_bytes = parse_number("socket-queue-bytes", v, 1UL << 30);
       if (c.socket_queue_bytes < 1) throw std::invalid_argument("--socket-queue-bytes must be at least 1");
     },
     [](const Config& c) { return std::to_string(c.socket_queue_bytes); }},
    {"trusted-proxy", "trustedProxy",
     "a proxy in front of the service (ADDRESS or ADDRESS/PREFIX, repeatable): requests through it count "
     "sign-in attempts by the client address it puts in X-Forwarded-For",
     [](Config& c, const std::string& v) {
       TrustedProxies({v});  // refused here, with the reason, rather than when the first request comes
       c.trusted_proxies.push_back(v);
     },
     [](const Config&) { return std::string(); }},
    {"admin-key", "adminKey",
     "key of the admin interface, 32 bytes at least (on the command line it shows in the process list: prefer "
     "--admin-key-file)",
     [](Config& c, const std::string& v) { c.admin_key = v; },
     [](const Config&) { return std::string("kept in DATA_DIR/admin.key"); }},
    {"admin-key-file", "adminKeyFile", "file holding the key of the admin interface (32 bytes at least)",
     [](Config& c, const std::string& v) { c.admin_key_file = v; }, [](const Config&) { return std::string(); }},
    {"admin-listen", "adminListen",
     "ADDRESS:PORT where the admin interface and its metrics are served, apart from the users' port (the "
     "service's own --listen and --port: served there too)",
     [](Config& c, const std::string& v) { c.admin_listen = v; },
     [](const Config&) { return std::string("127.0.0.1 and the port after --port"); }},
    {"update-rules", "updateRules", "update rules file (JSON array)",
     [](Config& c, const std::string& v) { c.update_rules = v; },
     [](const Config&) { return std::string("DATA_DIR/update-rules.json"); }},
    {"rate-limit-auth", "rateLimitAuth",
     "sign-in and register attempts per minute, per address and per phone from each address (and ten times "
     "that per phone from everywhere)",
     [](Config& c, const std::string& v) {
       c.rate_limit_auth = static_cast<double>(parse_positive("rate-limit-auth", v, 1000000));
     },
     [](const Config& c) { return std::to_string(static_cast<long long>(c.rate_limit_auth)); }},
    {"feedback-per-hour", "feedbackPerHour", "feedback entries one account may write an hour (at least 1)",
     [](Config& c, const std::string& v) {
       c.feedback_per_hour = static_cast<unsigned>(parse_positive("feedback-per-hour", v, 1000000));
     },
     [](const Config& c) { return std::to_string(c.feedback_per_hour); }},
    {"feedback-unanswered", "feedbackUnanswered",
     "feedback entries one account may have waiting for a reply at once (at least 1)",
     [](Config& c, const std::string& v) {
       c.feedback_unanswered = static_cast<unsigned>(parse_positive("feedback-unanswered", v, 1000000));
     },
     [](const Config& c) { return std::to_string(c.feedback_unanswered); }},
    {"access-log", "accessLog", "log method, path, status and time of every request",
     [](Config& c, const std::string& v) { c.access_log = v != "false" && v != "0"; },
     [](const Config& c) { return std::string(c.access_log ? "true" : "false"); }},
    {"clipboard-ttl", "clipboardTtl", "seconds a clipboard item is offered",
     [](Config& c, const std::string& v) {
       c.clipboard_ttl = static_cast<unsigned>(parse_number("clipboard-ttl", v, 86400));
     },
     [](const Config& c) { return std::to_string(c.clipboard_ttl); }},
    {"head-timeout", "headTimeout", "seconds from a request's first byte to the end of its head",
     [](Config& c, const std::string& v) {
       c.head_timeout = static_cast<unsigned>(parse_positive("head-timeout", v, 3600));
     },
     [](const Config& c) { return std::to_string(c.head_timeout); }},
    {"keepalive-interval", "keepaliveInterval", "seconds between keep-alive messages on an idle realtime socket",
     [](Config& c, const std::string& v) {
       c.keepalive_interval = static_cast<unsigned>(parse_positive("keepalive-interval", v, 3600));
     },
     [](const Config& c) { return std::to_string(c.keepalive_interval); }},
    {"max-connections-per-address", "maxConnectionsPerAddress",
     "open connections per client address, an IPv6 host counted by its /64; a --trusted-proxy's are not "
     "capped (0: no cap)",
     [](Config& c, const std::string& v) {
       c.max_connections_per_address = static_cast<unsigned>(parse_number("max-connections-per-address", v, 1000000));
     },
     [](const Config& c) { return std::to_string(c.max_connections_per_address); }},
    {"versions-keep", "versionsKeep", "replaced versions kept per document",
     [](Config& c, const std::string& v) {
       c.versions_keep = static_cast<unsigned>(parse_number("versions-keep", v, 100000));
     },
     [](const Config& c) { return std::to_string(c.versions_keep); }},
    {"versions-max-age", "versionsMaxAge", "seconds a replaced or deleted version is kept",
     [](Config& c, const std::string& v) {
       c.versions_max_age = parse_number("versions-max-age", v, 100UL * 365 * 24 * 3600);
     },
     [](const Config& c) { return std::to_string(c.versions_max_age); }},
    {"quota-bytes", "quotaBytes",
     "bytes of text one account may hold, its documents' versions and deleted documents included; its oldest "
     "versions are dropped to make room before a save is refused (507 QUOTA_EXCEEDED; 0: no limit)",
     [](Config& c, const std::string& v) { c.quota_bytes = parse_number("quota-bytes", v, 1UL << 50); },
     [](const Config& c) { return std::to_string(c.quota_bytes); }},
    {"quota-documents", "quotaDocuments",
     "documents one account may have, deleted ones not counted (507 QUOTA_EXCEEDED past it; 0: no limit)",
     [](Config& c, const std::string& v) { c.quota_documents = parse_number("quota-documents", v, 100000000); },
     [](const Config& c) { return std::to_string(c.quota_documents); }},
    {"session-idle", "sessionIdle", "seconds a session may go unused before it ends",
     [](Config& c, const std::string& v) {
       c.session_idle = parse_number("session-idle", v, 100UL * 365 * 24 * 3600);
       if (c.session_idle < 1) throw std::invalid_argument("--session-idle must be at least 1");
     },
     [](const Config& c) { return std::to_string(c.session_idle); }},
    {"session-lifetime", "sessionLifetime", "seconds a session lasts however much it is used",
     [](Config& c, const std::string& v) {
       c.session_lifetime = parse_number("session-lifetime", v, 100UL * 365 * 24 * 3600);
       if (c.session_lifetime < 1) throw std::invalid_argument("--session-lifetime must be at least 1");
     },
     [](const Config& c) { return std::to_string(c.session_lifetime); }},
    {"metrics-listen", "metricsListen",
     "also serve GET /metrics, in Prometheus' text format and without the admin key, on this ADDRESS:PORT of "
     "its own (loopback only, unless --metrics-remote)",
     [](Config& c, const std::string& v) { c.metrics_listen = v; }, [](const Config&) { return std::string(); }},
    {"metrics-remote", "metricsRemote",
     "let --metrics-listen take an address other than loopback: whoever reaches it reads the metrics",
     [](Config& c, const std::string& v) { c.metrics_remote = v != "false" && v != "0"; },
     [](const Config& c) { return std::string(c.metrics_remote ? "true" : "false"); }},
    {"threads", "threads", "I/O threads (0: one per core but the database's, four at most)",
     [](Config& c, const std::string& v) { c.threads = static_cast<unsigned>(parse_number("threads", v, 256)); },
     [](const Config& c) { return std::to_string(c.threads); }},
};

// "head-timeout" becomes QUILLET_HEAD_TIMEOUT.
std::string env_name(const char* flag) {
  std::string name = "QUILLET_";
  for (const char* p = flag; *p; ++p) name += *p == '-' ? '_' : static_cast<char>(std::toupper(*p));
  return name;
}

}  // namespace

void apply_config_text(Config& c, std::string_view text, const std::string& path) {
  const auto j = parse_json(text);
  if (!j) throw std::invalid_argument("configuration file " + path + " is not valid JSON");
  if (!j->is_object()) throw std::invalid_argument("configuration file " + path + " must hold a JSON object");
  for (const auto& member : j->get_object()) {
    const std::string key(member.key());  // a named copy: clang 14 cannot capture a structured binding
    const Json& value = member.value();
    const Setter* setter = nullptr;
    for (const auto& s : kSetters)
      if (key == s.file_key) setter = &s;
    if (!setter) throw std::invalid_argument("configuration file " + path + ": unknown key \"" + key + "\"");
    auto apply_one = [&](const Json& v) {
      if (v.is_string())
        setter->apply(c, std::string(v.get_string()));
      else if (v.is_int64() || v.is_uint64() || v.is_bool())
        setter->apply(c, json::serialize(v));
      else
        throw std::invalid_argument("configuration file " + path + ": bad value for \"" + key + "\"");
    };
    if (value.is_array())
      for (const auto& v : value.get_array()) apply_one(v);
    else
      apply_one(value);
  }
}

namespace {

// CLI11's own exit codes differ per error; operators and scripts get one: 2, with a pointer to --help.
[[noreturn]] void usage_error(const std::string& command, const std::string& what) {
  throw CommandLineExit(2, "quillet-service " + command + ": " + what + "\nRun 'quillet-service " + command +
                               " --help' for the options.\n");
}

}  // namespace

// The base class is initialised first, so it copies the text before the member takes it by move.
CommandLineExit::CommandLineExit(int status, std::string text)
    : std::runtime_error(text), status(status), text(std::move(text)) {}

void parse_command_line(CLI::App& app, const std::string& command, const std::vector<std::string>& args) {
  app.set_help_flag("-h,--help", "print this help and exit");
  app.set_version_flag("--version", kServiceVersion, "print the version and exit");
  app.get_formatter()->column_width(40);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  // The order of the handlers matters: the help, version and extras exceptions all derive from
  // ParseError and would be swallowed by its handler if that came first. The last handler takes
  // what a setter's apply throws.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    throw CommandLineExit(0, app.help());
  } catch (const CLI::CallForVersion&) {
    throw CommandLineExit(0, std::string(kServiceVersion) + "\n");
  } catch (const CLI::ExtrasError& e) {
    // CLI11 lists every leftover, last first; the first one as typed is what an operator needs to see.
    for (const auto& arg : args) {
      if (arg.rfind("-", 0) != 0) continue;
      // The name is cut at '=' so that "--prot=80" is looked up and reported as "--prot". If no
      // unknown option turns up, the leftover is a stray word and CLI11's own message is used.
      const std::string name = arg.substr(0, arg.find('='));
      if (!app.get_option_no_throw(name)) usage_error(command, "unknown option " + name);
    }
    usage_error(command, e.what());
  } catch (const CLI::ParseError& e) {
    usage_error(command, e.what());
  } catch (const std::invalid_argument& e) {
    usage_error(command, e.what());
  }
}

Config parse_config(const std::vector<std::string>& args) {
  Config c;
  const Config defaults;
  CLI::App app(
      "Runs the service. Each setting is read from the configuration file, then the environment, then "
      "the flags, each overriding the one before.",
      "quillet-service serve");
  std::string config_file;
  app.add_option("--config", config_file, "JSON configuration file, keys as the flags in camelCase")
      ->envname("QUILLET_CONFIG")
      ->type_name("FILE");
  for (const auto& s : kSetters) {
    const std::string flag = std::string("--") + s.flag;
    auto apply = [&c, &s](const std::string& v) { s.apply(c, v); };
    CLI::Option* opt;
    if (std::string_view(s.flag) == "access-log" || std::string_view(s.flag) == "metrics-remote")
      opt = app.add_flag_function(
          flag, [apply](std::int64_t n) { apply(n > 0 ? "true" : "false"); }, s.help);
    else if (std::string_view(s.flag) == "cors-origin" || std::string_view(s.flag) == "trusted-proxy")
      opt = app.add_option_function<std::vector<std::string>>(
                   flag,
                   [apply](const std::vector<std::string>& vs) {
                     for (const auto& v : vs) apply(v);
                   },
                   s.help)
                ->type_name(std::string_view(s.flag) == "cors-origin" ? "ORIGIN" : "ADDRESS");
    else
      // Given twice, the last one counts, as a later flag overrides an earlier setting.
      opt = app.add_option_function<std::string>(flag, apply, s.help)
                ->type_name("VALUE")
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    opt->envname(env_name(s.flag))->default_str(s.show(defaults));
  }
  // The file comes first, wherever --config stands, so that the environment and the flags override it.
  const char* env_file = std::getenv("QUILLET_CONFIG");
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string file;
    if (args[i] == "--config" && i + 1 < args.size())
      file = args[i + 1];
    else if (args[i].rfind("--config=", 0) == 0)
      file = args[i].substr(9);
    if (!file.empty()) {
      try {
        apply_config_text(c, read_file(file), file);
      } catch (const std::exception& e) {
        usage_error("serve", e.what());
      }
      env_file = nullptr;
    }
  }
  if (env_file && *env_file) {
    try {
      apply_config_text(c, read_file(env_file), env_file);
    } catch (const std::exception& e) {
      usage_error("serve", e.what());
    }
  }
  parse_command_line(app, "serve", args);
  if (c.tls_cert.empty() != c.tls_key.empty()) usage_error("serve", "TLS needs both --tls-cert and --tls-key");
  try {
    if (!c.metrics_listen.empty()) parse_metrics_address(c.metrics_listen, c.metrics_remote);
    c.admin_address();
  } catch (const std::invalid_argument& e) {
    usage_error("serve", e.what());
  }
  return c;
}

std::string resolve_admin_key(const Config& config, bool create) {
  const auto key_in = [](const std::string& path) {
    std::string key = read_file(path);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
    return key;
  };
  std::string key = !config.admin_key.empty()             ? config.admin_key
                    : !config.admin_key_file.empty()      ? key_in(config.admin_key_file)
                    : fs::exists(config.admin_key_path()) ? key_in(config.admin_key_path())
                                                          : std::string();
  if (key.empty()) {
    if (!create) throw std::runtime_error("no admin key: pass --admin-key-file or --data-dir of the running service");
    if (!config.admin_key_file.empty())
      throw std::runtime_error("the admin key file " + config.admin_key_file + " is empty");
    fs::create_directories(config.data_dir);
    key = random_token();
    write_file_atomically(config.admin_key_path(), key + "\n", 0600);
  }
  // The service's own check: a short key could be guessed through the admin listener.
  if (create && key.size() < kMinAdminKeyBytes)
    throw std::runtime_error("the admin key must be " + std::to_string(kMinAdminKeyBytes) + " bytes at least, not " +
                             std::to_string(key.size()));
  return key;
}

}  // namespace quillet
