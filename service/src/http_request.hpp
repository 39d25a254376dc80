#pragma once
// What the network side decides about a request without a socket: limits on its head and body, the
// query of the WebSocket address, the file a path names, and the API's view of it.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "route.hpp"

namespace quillet {

namespace http = boost::beast::http;
using RequestParser = http::request_parser<http::string_body>;

// Limits, each with the reason for its size (a body's are its route's: see route.hpp).
constexpr std::size_t kMaxHeader = 16 * 1024;     // browsers send a few KB; more is an attack or a bug
constexpr std::size_t kMaxWsMessage = 64 * 1024;  // clients never send; a close frame or a ping fits

// A fresh parser for one request, with the limits above and the largest body any route takes.
void limit_request(RequestParser& parser);

// Bytes of request bodies being read, across connections, against a budget taken from their heads: past it a
// request is refused (503) before its body is read, instead of the service growing with every connection that
// sends a body slowly. One client address, and one account, may hold only a share of it (429 past that), so that a
// few cannot take it all; and an eighth of it is kept for bodies of kSmallBody at most, so that saves, sign-ins and
// registrations still go through while large bodies hold the rest.
class BodyBudget {
 public:
  enum class Refusal { None, Full, ShareUsed };

  BodyBudget(std::size_t total, std::size_t share) : total_(total), share_(share), reserve_(total / 8) {}

  // Bytes taken from the budget and from their holders' shares, given back when it is destroyed.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept { *this = std::move(other); }
    Share& operator=(Share&& other) noexcept;
    ~Share() { release(); }

    Refusal refusal() const { return refusal_; }

   private:
    friend class BodyBudget;
    void release();

    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    std::string address_, account_;  // the holders charged, empty for none
    Refusal refusal_ = Refusal::None;
  };

  // `address`: the client's, as address_key names it; `account`: the writer's, once its token is checked, or empty.
  Share take(std::size_t bytes, const std::string& address, const std::string& account);

 private:
  // Whether `holder` (an address or an account) may hold `bytes` more. Under mutex_, as is give_back.
  bool may_hold(const std::string& holder, std::size_t bytes) const;
  void give_back(const std::string& holder, std::size_t bytes);

  const std::size_t total_, share_, reserve_;
  std::mutex mutex_;
  std::size_t used_ = 0;
  std::unordered_map<std::string, std::size_t> held_;  // by holder: "a " + address, "u " + account
};

// The parser lets go of each complete header line, so its own limit only bounds the line in progress:
// the head as a whole is charged here with what the parser used, however the head was split. False once
// the head is over the limit.
bool charge_head(RequestParser& parser, std::size_t& head_bytes, std::size_t used);

// The value of `name` in a query string (form encoding), empty when absent.
std::string query_param(std::string_view query, std::string_view name);

// Whether `origin` ("https://host[:port]") is the page's own that `host` (the Host header) names: a page the
// service itself serves talks to its own origin, which no CORS list names.
bool same_origin(std::string_view origin, std::string_view host);

// The file below the web root that `path` names, relative; nullopt for anything but plain names
// (no "..", no hidden files, no encoded or backward separators).
std::optional<std::string> web_file(std::string_view path);

// The API's view of a parsed request: method, path and query, the headers it reads, the body.
Request api_request(http::request<http::string_body>& req, std::string_view path, std::string peer);

}  // namespace quillet
