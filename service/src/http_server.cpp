#include "http_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <filesystem>
#include <iostream>
#include <thread>

namespace quillet {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// Limits, each with the reason for its size.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;       // a large spreadsheet snapshot, with room to spare
constexpr std::size_t kMaxHeader = 16 * 1024;            // browsers send a few KB; more is an attack or a bug
constexpr auto kReadTimeout = std::chrono::seconds(60);  // idle keep-alive connections are let go
constexpr std::size_t kMaxWsMessage = 64 * 1024;         // clients never send; a close frame or a ping fits
constexpr std::size_t kMaxWsQueue = 1024;                // a socket that far behind is not reading: drop it

std::string_view content_type(const std::filesystem::path& p) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  const std::string ext = p.extension().string();
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+')
      out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else
      out += s[i];
  }
  return out;
}

std::string query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

struct Server::Impl {
  const Config& config;
  Api& api;
  Hub& hub;
  net::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  net::signal_set signals{ioc, SIGINT, SIGTERM};

  Impl(const Config& c, Api& a, Hub& h) : config(c), api(a), hub(h) {}

  bool origin_allowed(std::string_view origin) const {
    for (const auto& o : config.cors_origins)
      if (o == origin) return true;
    return false;
  }
};

namespace {

template <class Stream>
auto& tcp_layer(Stream& s) {
  return beast::get_lowest_layer(s);
}

// ---- WebSocket -------------------------------------------------------------------------------------

template <class Stream>
class WsSession final : public RealtimeSink, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Server::Impl& server, Stream&& stream) : server_(server), ws_(std::move(stream)) {}

  ~WsSession() override {
    if (ticket_) server_.hub.leave(account_id_, ticket_);
  }

  template <class Body, class Allocator>
  void accept(http::request<Body, http::basic_fields<Allocator>> req) {
    const std::string_view target = req.target();
    const auto q = target.find('?');
    const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    token_ = query_param(query, "token");
    client_ = {query_param(query, "product"), query_param(query, "platform"), query_param(query, "version"),
               query_param(query, "build")};
    tcp_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxWsMessage);
    ws_.async_accept(req, beast::bind_front_handler(&WsSession::on_accept, this->shared_from_this()));
  }

  void send(std::shared_ptr<const std::string> message) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), message = std::move(message)] {
      if (self->closing_) return;
      if (self->queue_.size() >= kMaxWsQueue) {
        // Not reading: stop queueing for it; the other sockets of the account go on.
        self->closing_ = true;
        beast::error_code ec;
        tcp_layer(self->ws_).socket().close(ec);
        return;
      }
      self->queue_.push_back(message);
      if (self->queue_.size() == 1) self->do_write();
    });
  }

  void close(std::uint16_t code) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), code] { self->do_close(code); });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    // The token is checked after the handshake so the client can tell a refusal (1008/4003) from an outage.
    if (token_.empty()) return do_close(1008);
    server_.api.authenticate(token_, [self = this->shared_from_this()](std::optional<Auth> auth) {
      net::post(self->ws_.get_executor(), [self, auth = std::move(auth)] { self->on_auth(auth); });
    });
  }

  void on_auth(const std::optional<Auth>& result) {
    token_.clear();
    // A store failure is not a refusal: 1011 makes the client try again instead of signing out.
    if (!result) return do_close(static_cast<std::uint16_t>(websocket::close_code::internal_error));
    const Auth& auth = *result;
    if (auth.kind == Auth::Kind::Disabled) return do_close(4003);
    if (auth.kind != Auth::Kind::Ok) return do_close(1008);
    account_id_ = auth.account_id;
    ticket_ = server_.hub.join(auth.account_id, auth.session_id, client_,
                               std::static_pointer_cast<RealtimeSink>(this->shared_from_this()),
                               json::serialize(server_.api.update_info(client_)));
    do_read();
  }

  void do_close(std::uint16_t code) {
    if (closing_) return;
    closing_ = true;
    ws_.async_close(websocket::close_reason(code), [self = this->shared_from_this()](beast::error_code) {});
  }

  void do_read() { ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, this->shared_from_this())); }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) return;   // closed or failed: the destructor leaves the hub
    buffer_.clear();  // the channel is receive-only for clients; what they send is ignored
    do_read();
  }

  void do_write() {
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()),
                    beast::bind_front_handler(&WsSession::on_write, this->shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (ec) {
      queue_.clear();
      return;
    }
    queue_.pop_front();
    if (!queue_.empty() && !closing_) do_write();
  }

  Server::Impl& server_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::string token_, account_id_;
  ClientIdentity client_;
  Hub::Ticket ticket_ = 0;
  bool closing_ = false;
};

// ---- HTTP ------------------------------------------------------------------------------------------

template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Server::Impl& server, Stream&& stream) : server_(server), stream_(std::move(stream)) {}

  void start() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      tcp_layer(stream_).expires_after(kReadTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->do_read();
      });
    } else {
      do_read();
    }
  }

 private:
  using Reply = http::response<http::string_body>;

  void do_read() {
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    parser_->header_limit(kMaxHeader);
    tcp_layer(stream_).expires_after(kReadTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::on_read, this->shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof)
      return do_shutdown();
    if (ec == http::error::body_limit) return send_error(ErrorCode::PayloadTooLarge, false);
    if (ec == http::error::header_limit) return send_error(ErrorCode::HeadersTooLarge, false);
    if (ec) return send_error(ErrorCode::BadRequest, false);

    auto& req = parser_->get();
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    started_ = std::chrono::steady_clock::now();
    method_ = std::string(req.method_string());
    path_ = std::string(path);
    origin_ = std::string(req[http::field::origin]);
    keep_alive_ = req.keep_alive();
    version_ = req.version();

    if (path == "/quillet/ws") {
      if (websocket::is_upgrade(req)) {
        tcp_layer(stream_).expires_never();
        std::make_shared<WsSession<Stream>>(server_, std::move(stream_))->accept(parser_->release());
        return;
      }
      return send_error(ErrorCode::BadRequest, true, "此地址只接受 WebSocket 连接");
    }
    if (req.method() == http::verb::options) return send_preflight();
    if (path == "/quillet" || path.rfind("/quillet/", 0) == 0) return call_api(req, path);
    if (!server_.config.web_root.empty() && (req.method() == http::verb::get || req.method() == http::verb::head))
      return serve_file(path, req.method() == http::verb::head);
    send_error(ErrorCode::NotFound, true, "接口不存在");
  }

  void call_api(http::request<http::string_body>& req, std::string_view path) {
    Request r;
    r.method = std::string(req.method_string());
    r.path = std::string(path);
    r.authorization = std::string(req[http::field::authorization]);
    r.product = std::string(req["X-Quillet-Product"]);
    r.platform = std::string(req["X-Quillet-Platform"]);
    r.version = std::string(req["X-Quillet-Version"]);
    r.build = std::string(req["X-Quillet-Build"]);
    beast::error_code ec;
    const auto endpoint = tcp_layer(stream_).socket().remote_endpoint(ec);
    r.peer = ec ? std::string("unknown") : endpoint.address().to_string();
    r.body = std::move(req.body());
    server_.api.handle(std::move(r), [self = this->shared_from_this()](Response response) {
      net::post(self->stream_.get_executor(),
                [self, response = std::move(response)]() mutable { self->send_api(std::move(response)); });
    });
  }

  void send_api(Response response) {
    if (response.effects) response.effects();
    auto reply = std::make_shared<Reply>(static_cast<http::status>(response.status), version_);
    reply->set(http::field::cache_control, "no-store");
    if (response.body) {
      reply->set(http::field::content_type, "application/json; charset=utf-8");
      reply->body() = json::serialize(*response.body);
    }
    send(std::move(reply), keep_alive_);
  }

  void send_error(ErrorCode code, bool keep_alive, std::string message = {}) {
    if (!keep_alive) keep_alive_ = false;
    json::object body{{"error", code_name(code)}, {"message", message.empty() ? default_message(code) : message}};
    send_api(Response{http_status(code), std::move(body)});
  }

  void send_preflight() {
    auto reply = std::make_shared<Reply>(http::status::no_content, version_);
    if (server_.origin_allowed(origin_)) {
      reply->set(http::field::access_control_allow_methods, "GET, POST, PATCH, PUT, DELETE, OPTIONS");
      reply->set(http::field::access_control_allow_headers,
                 "Authorization, Content-Type, X-Request-Id, X-Quillet-Product, X-Quillet-Platform, "
                 "X-Quillet-Version, X-Quillet-Build");
      reply->set(http::field::access_control_max_age, "600");
    }
    send(std::move(reply), keep_alive_);
  }

  void serve_file(std::string_view path, bool head_only) {
    namespace fs = std::filesystem;
    std::string rel(path == "/" || path.empty() ? "/index.html" : path);
    // Only plain names below the web root: no "..", no hidden files, no encoded separators.
    bool safe = rel.find('\\') == std::string::npos && rel.find('\0') == std::string::npos &&
                rel.find('%') == std::string::npos;
    for (const auto& part : fs::path(rel).relative_path())
      if (part.empty() || part.string().front() == '.') safe = false;
    const fs::path file = fs::path(server_.config.web_root) / fs::path(rel).relative_path();
    std::error_code fec;
    if (!safe || !fs::is_regular_file(file, fec)) return send_error(ErrorCode::NotFound, true, "文件不存在");
    std::string data;
    try {
      data = read_file(file.string());
    } catch (const std::exception&) {
      return send_error(ErrorCode::NotFound, true, "文件不存在");
    }
    auto reply = std::make_shared<Reply>(http::status::ok, version_);
    reply->set(http::field::content_type, content_type(file));
    // Built assets carry a content hash in their names, so they never change; the page itself may.
    reply->set(http::field::cache_control,
               rel.rfind("/assets/", 0) == 0 ? "public, max-age=31536000, immutable" : "no-cache");
    reply->content_length(data.size());
    if (!head_only) reply->body() = std::move(data);
    send(std::move(reply), keep_alive_, head_only);
  }

  void send(std::shared_ptr<Reply> reply, bool keep_alive, bool head_only = false) {
    if (server_.origin_allowed(origin_)) {
      reply->set(http::field::access_control_allow_origin, origin_);
      reply->set(http::field::vary, "Origin");
    }
    reply->set(http::field::server, "quillet-service");
    reply->keep_alive(keep_alive);
    if (!head_only) reply->prepare_payload();
    if (server_.config.access_log)
      std::clog
          << method_ << ' ' << path_ << ' ' << reply->result_int() << ' '
          << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_).count()
          << "us\n";
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*reply);
    if (head_only) sr->split(true);
    tcp_layer(stream_).expires_after(kReadTimeout);
    auto handler = [self = this->shared_from_this(), reply, sr, keep_alive](beast::error_code ec, std::size_t) {
      if (ec || !keep_alive) return self->do_shutdown();
      self->do_read();
    };
    if (head_only)
      http::async_write_header(stream_, *sr, std::move(handler));
    else
      http::async_write(stream_, *sr, std::move(handler));
  }

  void do_shutdown() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      tcp_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  Server::Impl& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string method_, path_, origin_;
  std::chrono::steady_clock::time_point started_;
  bool keep_alive_ = true;
  unsigned version_ = 11;
};

void do_accept(Server::Impl& server) {
  server.acceptor.async_accept(net::make_strand(server.ioc), [&server](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      if (server.tls)
        std::make_shared<HttpSession<TlsStream>>(server, TlsStream(std::move(socket), *server.tls))->start();
      else
        std::make_shared<HttpSession<PlainStream>>(server, PlainStream(std::move(socket)))->start();
    } else if (ec == net::error::no_descriptors) {
      std::cerr << "accept: out of file descriptors\n";
    }
    do_accept(server);
  });
}

}  // namespace

Server::Server(const Config& config, Api& api, Hub& hub) : impl_(std::make_unique<Impl>(config, api, hub)) {
  if (!config.tls_cert.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    impl_->tls->use_certificate_chain_file(config.tls_cert);
    impl_->tls->use_private_key_file(config.tls_key, ssl::context::pem);
  }
  const tcp::endpoint endpoint(net::ip::make_address(config.listen), config.port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(net::socket_base::max_listen_connections);
}

Server::~Server() = default;

unsigned short Server::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void Server::run() {
  do_accept(*impl_);
  impl_->signals.async_wait([this](beast::error_code, int) { stop(); });
  // The database has a thread of its own and keeps a core busy under load, so I/O takes the others.
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned n = impl_->config.threads ? impl_->config.threads : std::max(1u, cores > 1 ? cores - 1 : 1);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
}

void Server::stop() {
  net::post(impl_->ioc, [this] { impl_->ioc.stop(); });
}

}  // namespace quillet
