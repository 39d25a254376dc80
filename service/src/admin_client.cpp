#include "admin_client.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "config.hpp"
#include "migrate_store.hpp"
#include "text.hpp"
#include "update_policy.hpp"

namespace quillet {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;

constexpr const char* kCommands =
    "Commands:\n"
    "  feedback list                  every feedback entry, newest first\n"
    "  feedback reply ID TEXT         answer one; the user sees it at once\n"
    "  account disable PHONE          refuse its requests, close its sockets\n"
    "  account enable PHONE\n"
    "  account revoke PHONE           end every session of the account\n"
    "  account usage PHONE            what the account holds, beside its quota\n"
    "  update show                    the update rules in effect\n"
    "  update set FILE|-              replace the rules (JSON array)\n"
    "  document versions ID           the versions kept of a document, also a deleted one\n"
    "  document restore ID VERSION    bring a version back (a deleted document returns under its id)\n";

// Where requests go. parse_url fills all but cacert, which run_admin adds afterwards. base has no
// trailing slash, so a path beginning with a slash can be appended directly.
struct Target {
  std::string host, port, base;
  bool tls = false;
  std::string cacert;  // trusted besides the system's authorities, e.g. the service's own certificate
};

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto address = net::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

Target parse_url(const std::string& url) {
  Target t;
  t.tls = url.rfind("https://", 0) == 0;
  if (!t.tls && url.rfind("http://", 0) != 0)
    throw std::invalid_argument("the admin URL must start with http:// or https://");
  std::string rest = url.substr(t.tls ? 8 : 7);
  const auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  t.base = slash == std::string::npos ? "/quillet" : rest.substr(slash);
  while (!t.base.empty() && t.base.back() == '/') t.base.pop_back();
  // An IPv6 address is written in brackets, its colons not the port's.
  const auto bracket = authority.rfind(']');
  auto colon = authority.rfind(':');
  if (bracket != std::string::npos && colon < bracket) colon = std::string::npos;
  t.host = colon == std::string::npos ? authority : authority.substr(0, colon);
  t.port = colon == std::string::npos ? (t.tls ? "443" : "80") : authority.substr(colon + 1);
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  // The key would cross the network readable by anyone on the way.
  if (!t.tls && !is_loopback(t.host))
    throw std::invalid_argument("refusing to send the admin key over plain http:// to " + t.host +
                                ": use https://, or a loopback address");
  return t;
}

// Works on a connected stream, plain or TLS, so both branches of call share it. Network and parse
// errors are thrown, since no error_code is passed.
template <class Stream>
http::response<http::string_body> exchange(Stream& stream, http::request<http::string_body>& req) {
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises Beast's default limit for response bodies, because a feedback list comes back whole in
  // one answer; a body over 64 MiB makes the read throw.
  parser.body_limit(64 * 1024 * 1024);
  http::read(stream, buffer, parser);
  return parser.release();
}

// Sends one request and waits for its answer, with path appended to the target's base. Returns
// only for a 2xx status; any other is thrown, so callers can print success straight after it. The
// io_context is never run because every operation here is synchronous.
Json call(const Target& t, const std::string& key, http::verb method, const std::string& path,
          const std::string& body = {}) {
  net::io_context ioc;
  net::ip::tcp::resolver resolver(ioc);
  http::request<http::string_body> req(method, t.base + path, 11);
  req.set(http::field::host, t.host);
  req.set(http::field::authorization, "Bearer " + key);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  // Must follow the body, whose size it turns into Content-Length. A POST without a body, as in
  // document restore, is still sent with a length of 0.
  req.prepare_payload();
  http::response<http::string_body> res;
  if (t.tls) {
    // The admin key travels in this request: the service's certificate must check out for the host.
    ssl::context ctx(ssl::context::tls_client);
    // The context is set up fully before the stream is made from it, since a TLS session takes
    // over the context's verify settings when it is created.
    ctx.set_default_verify_paths();
    if (!t.cacert.empty()) ctx.load_verify_file(t.cacert);
    ctx.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    // A valid chain only proves that a known authority signed the certificate; this callback also
    // requires it to name t.host.
    stream.set_verify_callback(ssl::host_name_verification(t.host));
    // The server name goes out in the first handshake message, so it has to be set before
    // handshake. A server with several certificates picks one by it.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str()))
      throw std::runtime_error("cannot set the TLS server name");
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    beast::get_lowest_layer(stream).connect(resolver.resolve(t.host, t.port));
    stream.handshake(ssl::stream_base::client);
    res = exchange(stream, req);
  } else {
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(resolver.resolve(t.host, t.port));
    res = exchange(stream, req);
  }
  // A body that does not parse becomes an empty object, so an error page in HTML still reaches the
  // status check and is reported as, say, "HTTP 502".
  Json answer = parse_json(res.body()).value_or(json::object());
  if (res.result_int() / 100 != 2) {
    const json::string* message = string_member(answer, "message");
    throw std::runtime_error(message ? std::string(*message) : "HTTP " + std::to_string(res.result_int()));
  }
  return answer;
}

// A string member of an answer, as the terminal may show it.
std::string text_of(const Json& j, const char* key) {
  const json::string* s = string_member(j, key);
  return s ? terminal_safe(*s) : std::string();
}

// An operator's word put into a path: percent-encoded, so it names one segment and nothing else.
std::string url_segment(const std::string& word) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would be invalid for isalnum and would index hex
  // out of range. A slash, 0x2F, splits into 2 and 15 and becomes %2F.
  for (const unsigned char c : word) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The array member `key` of an answer, empty when it is missing.
json::array array_of(const Json& answer, const char* key) {
  const json::object* o = answer.if_object();
  const Json* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_array() ? v->get_array() : json::array();
}

}  // namespace

int run_admin(const std::vector<std::string>& all) {
  std::string url = "http://127.0.0.1:8788/quillet";  // the admin listener of a service on its default port
  std::string cacert;
  Config config;
  std::vector<std::string> words;
  CLI::App app("Operator commands against a running service.", "quillet-service admin");
  app.add_option("--url", url, "the base URL of the service's admin listener (--admin-listen)")
      ->envname("QUILLET_ADMIN_URL")
      ->capture_default_str();
  app.add_option("--cacert", cacert, "trust this certificate (PEM) besides the system's authorities")
      ->envname("QUILLET_ADMIN_CACERT")
      ->type_name("FILE");
  app.add_option("--data-dir", config.data_dir, "the service's data directory, where its admin key is kept")
      ->envname("QUILLET_DATA_DIR")
      ->capture_default_str();
  app.add_option("--admin-key", config.admin_key, "the admin key (default: read from DATA_DIR/admin.key)")
      ->envname("QUILLET_ADMIN_KEY");
  app.add_option("--admin-key-file", config.admin_key_file, "read the admin key from this file")
      ->envname("QUILLET_ADMIN_KEY_FILE")
      ->type_name("FILE");
  app.add_option("command", words, "COMMAND and its arguments, one of:")->type_name("");
  app.footer(kCommands);
  std::string from, to;
  CLI::App* migrate = app.add_subcommand(
      "migrate-store", "copy a whole store into an empty one, then compare the row counts (stop the service first)");
  migrate->add_option("--from", from, "sqlite:PATH or postgresql://…")->required();
  migrate->add_option("--to", to, "sqlite:PATH or postgresql://…")->required();
  parse_command_line(app, "admin", all);
  if (migrate->parsed()) {
    try {
      std::cout << migrate_store(from, to);
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "admin: migrate-store: " << e.what() << '\n';
      return 1;
    }
  }
  auto usage = [] {
    std::cerr << "quillet-service admin: unknown command\nRun 'quillet-service admin --help' for the commands.\n";
    return 2;
  };
  if (words.size() < 2) return usage();

  try {
    Target target = parse_url(url);
    target.cacert = cacert;
    const std::string key = resolve_admin_key(config, false);
    const std::string& group = words[0];
    const std::string& command = words[1];
    if (group == "feedback" && command == "list" && words.size() == 2) {
      // A page at a time, each printed as it comes: however many entries there are, none is held for long.
      for (std::string after;;) {
        const Json answer = call(target, key, http::verb::get,
                                 "/admin/feedback" + (after.empty() ? "" : "?after=" + url_segment(after)));
        for (const auto& f : array_of(answer, "feedback")) {
          std::cout << text_of(f, "id") << '\t' << text_of(f, "createdAt") << '\t' << text_of(f, "phone") << '\t'
                    << (text_of(f, "reply").empty() ? "unanswered" : "answered") << '\n'
                    << "  " << text_of(f, "content") << '\n';
          if (!text_of(f, "reply").empty()) std::cout << "  reply: " << text_of(f, "reply") << '\n';
        }
        const json::string* next = string_member(answer, "next");
        if (!next) return 0;
        after = std::string(*next);
      }
    }
    if (group == "feedback" && command == "reply" && words.size() == 4) {
      call(target, key, http::verb::post, "/admin/feedback/" + url_segment(words[2]) + "/reply",
           json::serialize(json::object{{"reply", words[3]}}));
      std::cout << "replied to " << words[2] << '\n';
      return 0;
    }
    if (group == "account" && command == "usage" && words.size() == 3) {
      const Json answer = call(target, key, http::verb::post, "/admin/accounts/usage",
                               json::serialize(json::object{{"phone", words[2]}}));
      const auto number = [&](const char* name) { return json::serialize(answer.as_object().at(name)); };
      const auto limit = [&](const char* name) { return number(name) == "0" ? std::string("no limit") : number(name); };
      std::cout << text_of(answer, "phone") << '\t' << number("bytes") << " bytes of " << limit("quotaBytes") << '\t'
                << number("documents") << " documents of " << limit("quotaDocuments") << '\n';
      return 0;
    }
    if (group == "account" && (command == "disable" || command == "enable" || command == "revoke") &&
        words.size() == 3) {
      call(target, key, http::verb::post, "/admin/accounts/" + command,
           json::serialize(json::object{{"phone", words[2]}}));
      std::cout << command << "d " << words[2] << '\n';
      return 0;
    }
    if (group == "document" && command == "versions" && words.size() == 3) {
      const Json answer = call(target, key, http::verb::get, "/admin/documents/" + url_segment(words[2]) + "/versions");
      const json::object* o = answer.if_object();
      const Json* current = o ? o->if_contains("document") : nullptr;
      if (current && current->is_object())
        std::cout << "current\t" << text_of(*current, "updatedAt") << '\t' << text_of(*current, "title") << '\n';
      else
        std::cout << "current\tdeleted\n";
      for (const auto& v : array_of(answer, "versions")) {
        const json::object& version = v.as_object();
        std::cout << json::serialize(version.at("number")) << '\t' << text_of(v, "updatedAt") << '\t' << "replaced "
                  << text_of(v, "replacedAt") << '\t' << json::serialize(version.at("size")) << " chars\t"
                  << text_of(v, "title") << '\n';
      }
      return 0;
    }
    if (group == "document" && command == "restore" && words.size() == 4) {
      const Json answer =
          call(target, key, http::verb::post,
               "/admin/documents/" + url_segment(words[2]) + "/versions/" + url_segment(words[3]) + "/restore");
      const json::object* o = answer.if_object();
      const Json* doc = o ? o->if_contains("document") : nullptr;
      const std::string id = doc ? text_of(*doc, "id") : std::string();
      if (text_of(answer, "restoredAs") == "undeleted")
        std::cout << "restored version " << words[3] << " of " << id << ", back from the deleted documents\n";
      else
        std::cout << "restored version " << words[3] << " of " << id << '\n';
      return 0;
    }
    if (group == "update" && command == "show" && words.size() == 2) {
      std::cout << json::serialize(array_of(call(target, key, http::verb::get, "/admin/update-rules"), "rules"))
                << '\n';
      return 0;
    }
    if (group == "update" && command == "set" && words.size() == 3) {
      const std::string text =
          words[2] == "-" ? std::string(std::istreambuf_iterator<char>(std::cin), {}) : read_file(words[2]);
      // A bad file is refused here, with the reason, before it is sent.
      const auto rules = parse_json(text);
      if (!rules) throw std::invalid_argument("the update rules are not valid JSON");
      parse_update_rules(*rules);
      std::cout << json::serialize(array_of(call(target, key, http::verb::put, "/admin/update-rules", text), "rules"))
                << '\n';
      return 0;
    }
    return usage();
  } catch (const std::exception& e) {
    std::cerr << "admin: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace quillet
