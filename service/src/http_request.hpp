#pragma once
// What the network side decides about a request without a socket: limits on its head and body, the
// query of the WebSocket address, the file a path names, and the API's view of it.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api.hpp"

namespace quillet {

namespace http = boost::beast::http;
using RequestParser = http::request_parser<http::string_body>;

// Limits, each with the reason for its size.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;  // a large spreadsheet snapshot, with room to spare
constexpr std::size_t kMaxHeader = 16 * 1024;       // browsers send a few KB; more is an attack or a bug
constexpr std::size_t kMaxWsMessage = 64 * 1024;    // clients never send; a close frame or a ping fits

// A fresh parser for one request, with the limits above.
void limit_request(RequestParser& parser);

// The parser lets go of each complete header line, so its own limit only bounds the line in progress:
// the head as a whole is charged here with what the parser used, however the head was split. False once
// the head is over the limit.
bool charge_head(RequestParser& parser, std::size_t& head_bytes, std::size_t used);

// The value of `name` in a query string (form encoding), empty when absent.
std::string query_param(std::string_view query, std::string_view name);

// The file below the web root that `path` names, relative; nullopt for anything but plain names
// (no "..", no hidden files, no encoded or backward separators).
std::optional<std::string> web_file(std::string_view path);

// The API's view of a parsed request: method, path without the query, the headers it reads, the body.
Request api_request(http::request<http::string_body>& req, std::string_view path, std::string peer);

}  // namespace quillet
