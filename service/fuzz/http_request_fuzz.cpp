// Raw bytes as a client would send them: the request head and body framing under the service's limits,
// fed in pieces, then the WebSocket query, the web root's file names, and the API's routes.
#include <boost/asio/buffer.hpp>
#include <cstdint>

#include "http_request.hpp"
#include "rig.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The piece size follows from the input so every split of a head gets tried.
  const std::size_t piece = 1 + size % 61;
  RequestParser parser;
  limit_request(parser);
  parser.eager(true);
  std::string pending;
  std::size_t fed = 0, head_bytes = 0;
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    if (fed == size) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return 0;
      break;
    }
    const std::size_t n = std::min(piece, size - fed);
    pending.append(input.substr(fed, n));
    fed += n;
    const bool head_done = parser.is_header_done();
    const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    if (ec && ec != http::error::need_more) return 0;
    if (!head_done && !parser.is_header_done() && !charge_head(parser, head_bytes, used)) return 0;
  }
  // What the service would read of a head that got this far must fit the limit.
  if (head_bytes >= kMaxHeader) std::abort();

  auto req = parser.release();
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/quillet/ws") {
    const auto q = target.find('?');
    const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    for (const char* name : {"token", "product", "platform", "version", "build"}) query_param(query, name);
    return 0;
  }
  if (const auto file = web_file(path)) {
    // A name that passed may not climb out of the web root or reach a hidden file.
    if (file->find("/.") != std::string::npos || file->find('\0') != std::string::npos) std::abort();
  }
  if (path == "/quillet" || path.rfind("/quillet/", 0) == 0) fuzz::rig().handle(api_request(req, path, "fuzz"));
  return 0;
}
