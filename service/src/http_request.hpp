#pragma once
// What the network side decides about a request without a socket: limits on its head and body, the
// query of the WebSocket address, the file a path names, and the API's view of it.
#include <atomic>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api.hpp"

namespace quillet {

namespace http = boost::beast::http;
using RequestParser = http::request_parser<http::string_body>;

// Limits, each with the reason for its size.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;  // a large spreadsheet snapshot, with room to spare
// Every body but a document's: a clipboard item of 32 KB escaped at worst six times over, a feedback entry.
constexpr std::size_t kSmallBody = 256 * 1024;
constexpr std::size_t kMaxRulesBody = 1024 * 1024;  // an operator's update rules
constexpr std::size_t kMaxHeader = 16 * 1024;       // browsers send a few KB; more is an attack or a bug
constexpr std::size_t kMaxWsMessage = 64 * 1024;    // clients never send; a close frame or a ping fits

// A fresh parser for one request, with the limits above.
void limit_request(RequestParser& parser);

// How large a request's body may be, known from its head before the body is read. Only a document's text
// is large, and only a signed-in user's: past kSmallBody its token is checked before the body is read.
struct BodyRule {
  std::size_t limit;
  bool signed_in_beyond_small;
};
BodyRule body_rule(http::verb method, std::string_view path);

// Bytes of request bodies being read, across connections, against a budget: past it a request is refused
// (503) from its head, instead of the service growing with every connection that sends a body slowly.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : left_(bytes) {}

  // Bytes taken from the budget, given back when it is destroyed.
  class Share {
   public:
    Share(BodyBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
    Share(Share&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
    Share& operator=(Share&& o) noexcept {
      std::swap(budget_, o.budget_);
      std::swap(bytes_, o.bytes_);
      return *this;
    }
    ~Share() {
      if (budget_) budget_->left_.fetch_add(bytes_);
    }

   private:
    BodyBudget* budget_;
    std::size_t bytes_;
  };

  std::optional<Share> take(std::size_t bytes);

 private:
  std::atomic<std::size_t> left_;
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
