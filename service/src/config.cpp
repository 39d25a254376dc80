#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "crypto.hpp"
#include "json.hpp"

namespace quillet {

namespace fs = std::filesystem;

std::string Config::database_path() const {
  return database.empty() ? data_dir + "/quillet.db" : database;
}
std::string Config::update_rules_path() const {
  return update_rules.empty() ? data_dir + "/update-rules.json" : update_rules;
}
std::string Config::admin_key_path() const {
  return data_dir + "/admin.key";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file_atomically(const std::string& path, const std::string& text, unsigned mode) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp);
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t off = 0;
  while (ok && off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0)
      ok = false;
    else
      off += static_cast<std::size_t>(n);
  }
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

struct Setter {
  const char* flag;  // also the environment name (QUILLET_ + upper case) and the file key (camelCase)
  const char* file_key;
  void (*apply)(Config&, const std::string&);
};

unsigned long parse_number(const std::string& flag, const std::string& v, unsigned long max) {
  try {
    std::size_t used = 0;
    const unsigned long n = std::stoul(v, &used);
    if (used == v.size() && n <= max) return n;
  } catch (...) {
  }
  throw std::invalid_argument("--" + flag + " needs a number up to " + std::to_string(max) + ", not \"" + v + "\"");
}

const Setter kSetters[] = {
    {"listen", "listen", [](Config& c, const std::string& v) { c.listen = v; }},
    {"port", "port",
     [](Config& c, const std::string& v) { c.port = static_cast<unsigned short>(parse_number("port", v, 65535)); }},
    {"data-dir", "dataDir", [](Config& c, const std::string& v) { c.data_dir = v; }},
    {"database", "database", [](Config& c, const std::string& v) { c.database = v; }},
    {"web-root", "webRoot", [](Config& c, const std::string& v) { c.web_root = v; }},
    {"tls-cert", "tlsCert", [](Config& c, const std::string& v) { c.tls_cert = v; }},
    {"tls-key", "tlsKey", [](Config& c, const std::string& v) { c.tls_key = v; }},
    {"cors-origin", "corsOrigin", [](Config& c, const std::string& v) { c.cors_origins.push_back(v); }},
    {"admin-key", "adminKey", [](Config& c, const std::string& v) { c.admin_key = v; }},
    {"update-rules", "updateRules", [](Config& c, const std::string& v) { c.update_rules = v; }},
    {"rate-limit-auth", "rateLimitAuth",
     [](Config& c, const std::string& v) {
       c.rate_limit_auth = static_cast<double>(parse_number("rate-limit-auth", v, 1000000));
       if (c.rate_limit_auth < 1) throw std::invalid_argument("--rate-limit-auth must be at least 1");
     }},
    {"access-log", "accessLog", [](Config& c, const std::string& v) { c.access_log = v != "false" && v != "0"; }},
    {"clipboard-ttl", "clipboardTtl",
     [](Config& c, const std::string& v) {
       c.clipboard_ttl = static_cast<unsigned>(parse_number("clipboard-ttl", v, 86400));
     }},
    {"head-timeout", "headTimeout",
     [](Config& c, const std::string& v) {
       c.head_timeout = static_cast<unsigned>(parse_number("head-timeout", v, 3600));
       if (c.head_timeout < 1) throw std::invalid_argument("--head-timeout must be at least 1");
     }},
    {"max-connections-per-address", "maxConnectionsPerAddress",
     [](Config& c, const std::string& v) {
       c.max_connections_per_address =
           static_cast<unsigned>(parse_number("max-connections-per-address", v, 1000000));
     }},
    {"versions-keep", "versionsKeep",
     [](Config& c, const std::string& v) {
       c.versions_keep = static_cast<unsigned>(parse_number("versions-keep", v, 100000));
     }},
    {"versions-max-age", "versionsMaxAge",
     [](Config& c, const std::string& v) {
       c.versions_max_age = parse_number("versions-max-age", v, 100UL * 365 * 24 * 3600);
     }},
    {"threads", "threads",
     [](Config& c, const std::string& v) { c.threads = static_cast<unsigned>(parse_number("threads", v, 256)); }},
};

const Setter* find_setter(std::string_view flag) {
  for (const auto& s : kSetters)
    if (flag == s.flag) return &s;
  return nullptr;
}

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
    if (!setter)
      throw std::invalid_argument("configuration file " + path + ": unknown key \"" + key + "\"");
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

Config parse_config(const std::vector<std::string>& args) {
  Config c;
  // The file first, wherever --config stands, so that flags override it.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config") {
      if (i + 1 >= args.size()) throw std::invalid_argument("--config needs a file");
      apply_config_text(c, read_file(args[i + 1]), args[i + 1]);
    }
  }
  if (const char* file = std::getenv("QUILLET_CONFIG"); file && *file) apply_config_text(c, read_file(file), file);
  for (const auto& s : kSetters)
    if (const char* v = std::getenv(env_name(s.flag).c_str()); v && *v) s.apply(c, v);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg.rfind("--", 0) != 0) throw std::invalid_argument("unexpected argument \"" + arg + "\"");
    std::string value;
    bool has_value = false;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    const std::string name = arg.substr(2);
    if (name == "config") {
      ++i;
      continue;
    }
    const Setter* s = find_setter(name);
    if (!s) throw std::invalid_argument("unknown option --" + name);
    if (!has_value) {
      if (name == "access-log")
        value = "true";
      else if (i + 1 < args.size())
        value = args[++i];
      else
        throw std::invalid_argument("--" + name + " needs a value");
    }
    s->apply(c, value);
  }
  if (c.tls_cert.empty() != c.tls_key.empty()) throw std::invalid_argument("TLS needs both --tls-cert and --tls-key");
  return c;
}

std::string resolve_admin_key(const Config& config, bool create) {
  if (!config.admin_key.empty()) return config.admin_key;
  const std::string path = config.admin_key_path();
  if (fs::exists(path)) {
    std::string key = read_file(path);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
    if (!key.empty()) return key;
  }
  if (!create) throw std::runtime_error("no admin key: pass --admin-key or --data-dir of the running service");
  fs::create_directories(config.data_dir);
  std::string key = random_token();
  write_file_atomically(path, key + "\n", 0600);
  return key;
}

}  // namespace quillet
