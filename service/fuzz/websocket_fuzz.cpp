// The realtime socket after its handshake: frames as a client may send them, under the service's
// message limit. The service ignores what clients say; it must survive it.
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>

#include "http_request.hpp"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context ioc;
  websocket::stream<beast::test::stream> ws(ioc, beast::string_view(reinterpret_cast<const char*>(data), size));
  beast::test::stream client(ioc);  // takes the service's answers: the handshake, pongs, a close
  ws.next_layer().connect(client);
  ws.next_layer().close_remote();  // the input ends where the bytes do
  http::request<http::string_body> upgrade(http::verb::get, "/quillet/ws?token=t", 11);
  upgrade.set(http::field::host, "127.0.0.1");
  upgrade.set(http::field::upgrade, "websocket");
  upgrade.set(http::field::connection, "upgrade");
  upgrade.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  upgrade.set(http::field::sec_websocket_version, "13");
  beast::error_code ec;
  ws.accept(upgrade, ec);
  if (ec) std::abort();
  ws.read_message_max(quillet::kMaxWsMessage);
  beast::flat_buffer buffer;
  while (!ec) {
    ws.read(buffer, ec);
    if (buffer.size() > quillet::kMaxWsMessage) std::abort();
    buffer.clear();
  }
  return 0;
}
