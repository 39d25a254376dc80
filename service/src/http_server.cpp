#include "http_server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include "connection_limits.hpp"
#include "counted_writes.hpp"
#include "crypto.hpp"
#include "events.hpp"
#include "http_request.hpp"
#include "metrics.hpp"
#include "text.hpp"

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

constexpr unsigned kMaxDefaultThreads = 4;  // I/O threads when --threads does not say (see Server::run)

// Limits, each with the reason for its size.
// An idle keep-alive connection, or a body or reply that stalls this long, is let go.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kFirstRead = 2048;      // the read that waits for a request's first byte
constexpr std::size_t kMaxFirstRead = 65536;  // Beast's own largest read
// Descriptors kept back from connections: the database and its journal, files served or written, the
// event loop's own, and the ones that answer refused connections.
constexpr std::size_t kReservedDescriptors = 64;
// A socket closed for being too far behind gets this long to take the close frame before it is let go.
constexpr auto kCloseWait = std::chrono::seconds(5);
// A socket whose session could not be checked (the store failed) asks again after this long.
constexpr std::chrono::milliseconds kSessionRecheck(10000);
// An event frame this small is taken whole by an idle socket's kernel buffer (16 KB at least, some 10 KB
// of it for data in segments of one MSS), so it can be written straight to it.
constexpr std::size_t kDirectFrameMax = 4096;

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The web build's page keeps the session's token in its storage: it runs only its own scripts, talks only to
// this service, and is framed by no one. Styles may be inline (the editors set them); images may come from
// any https address, since a Markdown document's images are links to elsewhere and an image runs nothing.
constexpr const char* kPagePolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data: blob: https:; style-src 'self' 'unsafe-inline'; "
    "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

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

// The Date header only changes once a second; formatting it for every answer showed in profiles.
const std::string& date_header() {
  thread_local std::time_t shown = 0;
  thread_local std::string text;
  const auto now = Clock::now();
  const std::time_t t = Clock::to_time_t(now);
  if (t != shown) {
    shown = t;
    text = http_date(now);
  }
  return text;
}

}  // namespace

struct Server::Impl {
  const Config& config;
  Api& api;
  Hub& hub;
  net::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  // The admin interface's own: a proxy in front of the users' port cannot expose what is not served there.
  std::optional<tcp::acceptor> admin_acceptor;
  net::signal_set signals{ioc, SIGINT, SIGTERM};
  ConnectionLimits limits;
  TrustedProxies proxies;
  BodyBudget bodies;
  int spare_descriptor = -1;  // given up to refuse a connection cleanly when descriptors run out anyway

  Impl(const Config& c, Api& a, Hub& h)
      : config(c),
        api(a),
        hub(h),
        limits(connection_capacity(), c.max_connections_per_address),
        proxies(c.trusted_proxies),
        bodies(c.body_budget, c.body_share) {}
  ~Impl() {
    if (spare_descriptor >= 0) ::close(spare_descriptor);
  }

  static std::size_t connection_capacity() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return lim.rlim_cur > 2 * kReservedDescriptors ? lim.rlim_cur - kReservedDescriptors : lim.rlim_cur / 2;
  }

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

// A plain socket's stream counts its writes, so that frames can go straight to the socket between them.
template <class Stream>
using WsLayer = std::conditional_t<std::is_same_v<Stream, PlainStream>, CountedWrites<Stream>, Stream>;

template <class Stream>
class WsSession final : public RealtimeSink, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Server::Impl& server, Stream&& stream, ConnectionLimits::Slot slot)
      : server_(server), ws_(std::move(stream)), slot_(std::move(slot)) {}

  ~WsSession() override {
    if (ticket_) server_.hub.leave(account_id_, ticket_);
  }

  template <class Body, class Allocator>
  void accept(http::request<Body, http::basic_fields<Allocator>> req) {
    const std::string_view target = req.target();
    const auto q = target.find('?');
    const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    token_ = query_param(query, "token");
    since_ = query_param(query, "since");
    client_ = {query_param(query, "product"), query_param(query, "platform"), query_param(query, "version"),
               query_param(query, "build")};
    tcp_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxWsMessage);
    // An event leaves as one frame, header and shared text in one write, however large the document: cut
    // into 4 KB frames, a save's fan-out took a system call per frame for every socket.
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "quillet-service"); }));
    ws_.async_accept(req, beast::bind_front_handler(&WsSession::on_accept, this->shared_from_this()));
  }

  // Dispatched, not posted: a save's events leave from a serving thread (see `send_api`), and there a socket
  // that is not busy elsewhere takes its event at once. A hop per socket cost 0.4 ms for 1,000 sockets before
  // the first was written. Each socket still takes its events in the order they were given.
  void send(std::shared_ptr<const std::string> message) override {
    net::dispatch(ws_.get_executor(), [self = this->shared_from_this(), message = std::move(message)] {
      self->sent_since_keep_alive_ = true;
      // What the socket missed goes first: live events wait behind the replay, in their order.
      if (!self->replaying_) return self->enqueue(message);
      if (self->closing_) return metrics().events_dropped();
      if (!self->held_.empty() && self->held_bytes_ + message->size() > self->server_.config.socket_queue_bytes)
        return self->overflow();
      self->held_bytes_ += message->size();
      self->held_.push_back(message);
    });
  }

  void keep_alive(std::shared_ptr<const std::string> message) override {
    net::dispatch(ws_.get_executor(), [self = this->shared_from_this(), message = std::move(message)] {
      if (!std::exchange(self->sent_since_keep_alive_, false)) self->enqueue(message);
    });
  }

  void close(std::uint16_t code) override {
    net::dispatch(ws_.get_executor(), [self = this->shared_from_this(), code] { self->do_close(code); });
  }

 private:
  // Each message handed to the socket counts once: sent when written whole, dropped when it never is.
  void enqueue(const std::shared_ptr<const std::string>& message) {
    if (closing_) return metrics().events_dropped();
    // Memory is held per socket in bytes, not messages: one that does not read would otherwise keep every
    // document saved meanwhile. One message always fits, however large.
    if (!queue_.empty() && queued_bytes_ + message->size() > server_.config.socket_queue_bytes) return overflow();
    if (queue_.empty() && write_directly(*message)) return;
    queue_.push_back(message);
    queued_bytes_ += message->size();
    if (queue_.size() == 1) do_write();
  }

  // Too far behind: what waits is let go and the socket closed with 1013 (try again later) once the write under
  // way ends; its client reconnects and hears what it missed from its position. One that does not read at all
  // is let go without the close frame after a short wait; the other sockets of the account go on meanwhile.
  void overflow() {
    // What waits, and the message that did not fit, are never written.
    metrics().events_dropped(held_.size() + (queue_.size() > 1 ? queue_.size() - 1 : 0) + 1);
    held_.clear();
    held_bytes_ = 0;
    if (queue_.size() > 1) {
      queue_.resize(1);  // the front is being written
      queued_bytes_ = queue_.front()->size();
    }
    do_close(1013);
    close_timer_.expires_after(kCloseWait);
    close_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->drop();
    });
  }

  // Let go at once, without a close frame: the client reconnects and catches up.
  void drop() {
    closing_ = true;
    metrics().events_dropped(held_.size());
    held_.clear();
    held_bytes_ = 0;
    beast::error_code ec;
    tcp_layer(ws_).socket().close(ec);
  }

  void on_accept(beast::error_code ec) {
    if (ec) return;
    // From here on the socket hears every event: those recorded while its token is checked are replayed when
    // it joins. Another instance's event committed meanwhile is recorded here when it is heard, after this.
    // The token is checked after the handshake so the client can tell a refusal (1008/4003) from an outage.
    if (token_.empty()) return do_close(1008);
    check_token();
  }

  void check_token() {
    handshake_ = server_.hub.sequence();
    server_.api.authenticate(token_, [self = this->shared_from_this()](std::optional<Auth> auth) {
      net::post(self->ws_.get_executor(), [self, auth = std::move(auth)] { self->on_auth(auth); });
    });
  }

  void on_auth(const std::optional<Auth>& result) {
    // A store failure is not a refusal: 1011 makes the client try again instead of signing out.
    if (!result) return do_close(static_cast<std::uint16_t>(websocket::close_code::internal_error));
    const Auth& auth = *result;
    if (auth.kind == Auth::Kind::Disabled) return do_close(4003);
    if (auth.kind != Auth::Kind::Ok) return do_close(1008);
    if (closing_) return;
    Hub::Joined joined = server_.hub.join(auth.account_id, auth.session_id, client_,
                                          std::static_pointer_cast<RealtimeSink>(this->shared_from_this()),
                                          json::serialize(server_.api.update_info(client_)), since_, handshake_);
    // A revoke or a disable took effect while the token was checked: checked again, from now on.
    if (joined.recheck) return check_token();
    account_id_ = auth.account_id;
    ticket_ = joined.ticket;
    token_hash_ = token_hash(token_);
    token_.clear();
    since_.clear();
    do_read();
    watch_session(auth);
    if (joined.lost) {
      static const auto missed = std::make_shared<const std::string>(kEventsMissed);
      enqueue(missed);
    }
    if (joined.missed.empty()) return;
    replaying_ = true;
    server_.api.replay(account_id_, std::move(joined.missed), server_.config.socket_queue_bytes,
                       [self = this->shared_from_this()](std::optional<std::vector<std::string>> messages) {
                         net::post(self->ws_.get_executor(), [self, messages = std::move(messages)]() mutable {
                           self->replayed(std::move(messages));
                         });
                       });
  }

  void replayed(std::optional<std::vector<std::string>> messages) {
    replaying_ = false;
    // A store failure, or an account with too many reads waiting, is not a refusal: 1011, and the client comes
    // back for what it missed.
    if (!messages) {
      metrics().events_dropped(std::exchange(held_, {}).size());
      held_bytes_ = 0;
      return do_close(static_cast<std::uint16_t>(websocket::close_code::internal_error));
    }
    for (auto& m : *messages) enqueue(std::make_shared<const std::string>(std::move(m)));
    auto held = std::exchange(held_, {});
    held_bytes_ = 0;
    for (const auto& m : held) enqueue(m);
  }

  // Closed as revoked once the session ends by itself, as its token's next request would be refused: no event
  // marks that moment, so the socket waits for it and then asks the store, where a use since may have moved it.
  void watch_session(const Auth& auth) {
    using namespace std::chrono;
    // Past the last millisecond the session is still valid at; a day at most, so that a far end cannot overflow
    // the timer and a clock set back is noticed.
    const auto left = server_.api.session_end(auth) - Clock::now();
    check_session_after(left >= hours(24) ? milliseconds(hours(24)) : std::max(ceil<milliseconds>(left) + 1ms, 10ms));
  }

  void check_session_after(std::chrono::milliseconds wait) {
    session_timer_.expires_after(wait);
    session_timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      const auto self = weak.lock();
      if (ec || !self || self->closing_) return;
      self->server_.api.recheck(self->token_hash_, [self](std::optional<Auth> auth) {
        net::post(self->ws_.get_executor(), [self, auth = std::move(auth)] { self->session_checked(auth); });
      });
    });
  }

  void session_checked(const std::optional<Auth>& auth) {
    if (closing_) return;
    // A store failure ends nothing: asked again a little later.
    if (!auth) return check_session_after(kSessionRecheck);
    if (auth->kind == Auth::Kind::Disabled) return do_close(4003);
    if (auth->kind != Auth::Kind::Ok) return do_close(1008);
    watch_session(*auth);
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

  // A fan-out writes one small frame to each of many sockets: through the WebSocket layer that is a
  // composed operation, a reactor registration and two handler hops per socket, several times the cost of
  // the system call itself. An idle socket takes the frame in one non-blocking call instead, when nothing
  // written before can still be on its way: none of our writes is queued, the stream is open (no close
  // frame sent or being sent), and no write of the stream's own (a ping, a pong) is under way. Over TLS
  // the stream must do the writing.
  bool write_directly(const std::string& text) {
    if constexpr (!std::is_same_v<Stream, PlainStream>) {
      return false;
    } else {
      auto& socket = tcp_layer(ws_).socket();
      if (text.size() + 4 > kDirectFrameMax || !ws_.is_open() || ws_.next_layer().writing()) return false;
      // A final text frame, unmasked as from a server.
      unsigned char header[4] = {0x81};
      std::size_t header_size = 2;
      if (text.size() < 126) {
        header[1] = static_cast<unsigned char>(text.size());
      } else {
        header[1] = 126;
        header[2] = static_cast<unsigned char>(text.size() >> 8);
        header[3] = static_cast<unsigned char>(text.size() & 0xff);
        header_size = 4;
      }
      iovec parts[2] = {{header, header_size}, {const_cast<char*>(text.data()), text.size()}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent == static_cast<ssize_t>(header_size + text.size())) {
        metrics().events_sent();
        return true;
      }
      // Nothing went: the stream's own write takes the frame (and meets the same error, if there is one).
      if (sent <= 0) return false;
      // Part of a frame went (a client that has not read for long filled the kernel's buffer, or memory is
      // short): what must follow is raw bytes the stream cannot write. The client reconnects and catches up,
      // as it does when its queue here overflows.
      metrics().events_dropped();
      closing_ = true;
      beast::error_code ec;
      socket.close(ec);
      return true;
    }
  }

  void do_write() {
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()),
                    beast::bind_front_handler(&WsSession::on_write, this->shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (!ec) {
      metrics().events_sent();
      queued_bytes_ -= queue_.front()->size();
      queue_.pop_front();
    }
    // A closing socket writes nothing more of its own: what still waits is never written.
    if (!ec && !closing_) {
      if (!queue_.empty()) do_write();
      return;
    }
    metrics().events_dropped(queue_.size());
    queue_.clear();
    queued_bytes_ = 0;
  }

  Server::Impl& server_;
  websocket::stream<WsLayer<Stream>> ws_;
  ConnectionLimits::Slot slot_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::deque<std::shared_ptr<const std::string>> held_;  // live events that came during the replay
  std::size_t queued_bytes_ = 0, held_bytes_ = 0;
  net::steady_timer close_timer_{ws_.get_executor()};
  net::steady_timer session_timer_{ws_.get_executor()};
  std::string token_, token_hash_, since_, account_id_;
  Hub::Sequence handshake_ = 0;
  bool replaying_ = false;
  ClientIdentity client_;
  Hub::Ticket ticket_ = 0;
  bool closing_ = false;
  // A socket that has just joined counts as having heard something: its first keep-alive comes a full
  // interval later.
  bool sent_since_keep_alive_ = true;
};

// ---- HTTP ------------------------------------------------------------------------------------------

template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Server::Impl& server, Stream&& stream, ConnectionLimits::Slot slot, std::string peer, Listener listener)
      : server_(server),
        stream_(std::move(stream)),
        slot_(std::move(slot)),
        peer_(std::move(peer)),
        listener_(listener) {}

  void start() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      tcp_layer(stream_).expires_after(head_timeout());
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->do_read();
      });
    } else {
      do_read();
    }
  }

 private:
  using Reply = http::response<http::string_body>;

  std::chrono::seconds head_timeout() const { return std::chrono::seconds(server_.config.head_timeout); }

  // A request is read in three spans, each with its own deadline: the wait for its first byte (the idle
  // keep-alive time), its head (a client that starts a request must finish the head soon), and its body.
  void do_read() {
    parser_.emplace();
    route_ = Metrics::kUnknownRoute;  // until a route answers the request, however it ends
    limit_request(*parser_);
    head_bytes_ = 0;
    if (buffer_.size() > 0) return read_head();  // the next request came with the last one
    tcp_layer(stream_).expires_after(kIdleTimeout);
    // Room for a request the size of the last one (a save of the same document), so that it comes in one
    // read instead of two.
    stream_.async_read_some(buffer_.prepare(std::min(kFirstRead + last_body_, kMaxFirstRead)),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->on_read(ec, 0);
                              self->read_head();
                            });
  }

  void read_head() {
    tcp_layer(stream_).expires_after(head_timeout());
    read_head_part();
  }

  void read_head_part() {
    http::async_read_some(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&HttpSession::on_head_part, this->shared_from_this()));
  }

  void on_head_part(beast::error_code ec, std::size_t used) {
    if (ec) return on_read(ec, 0);
    if (parser_->is_header_done()) {
      // A body whose end the last coding does not mark is read differently by each server on the way: refused,
      // and the connection closed, rather than taken as empty while a proxy forwards the rest as a request.
      if (parser_->get().count(http::field::transfer_encoding) && !parser_->chunked())
        return on_read(http::error::bad_transfer_encoding, 0);
      if (parser_->is_done()) return on_read({}, 0);
      return read_body();
    }
    if (!charge_head(*parser_, head_bytes_, used)) return on_read(http::error::header_limit, 0);
    read_head_part();
  }

  // What a body may take is settled from the head, before a byte of it is read: its route's limit, a share of
  // the budget for bodies in flight, and for a document's large text, a signed-in writer.
  void read_body() {
    const auto& req = parser_->get();
    const std::string_view target = req.target();
    const BodyRule rule = server_.api.body_rule(req.method_string(), target.substr(0, target.find('?')), listener_);
    // As the answer to a refusal here names them.
    started_ = std::chrono::steady_clock::now();
    method_ = std::string(req.method_string());
    path_ = std::string(target.substr(0, target.find('?')));
    version_ = req.version();
    const auto length = parser_->content_length();
    const std::size_t expected = length ? static_cast<std::size_t>(*length) : rule.limit;  // chunked: at most
    if (expected > rule.limit) return on_read(http::error::body_limit, 0);
    parser_->body_limit(rule.limit);
    keep_alive_ = false;  // until the body is read, what follows on the connection is unknown
    body_holder_ = address_key(server_.proxies.client(peer_, req["X-Forwarded-For"]));
    if (!rule.signed_in_beyond_small || expected <= kSmallBody) return continue_body(expected, {});
    const std::string token(bearer_token(req[http::field::authorization]));
    if (token.empty()) return send_error(ErrorCode::Unauthorized, false);
    server_.api.authenticate(token, [self = this->shared_from_this(), expected](std::optional<Auth> auth) {
      net::post(self->stream_.get_executor(), [self, expected, auth = std::move(auth)] {
        if (!auth) return self->send_error(ErrorCode::Unavailable, false);
        switch (auth->kind) {
          case Auth::Kind::Ok:
            return self->continue_body(expected, auth->account_id);
          case Auth::Kind::Disabled:
            return self->send_error(ErrorCode::AccountDisabled, false);
          case Auth::Kind::Revoked:
            return self->send_error(ErrorCode::SessionRevoked, false);
          case Auth::Kind::Unknown:
            return self->send_error(ErrorCode::Unauthorized, false);
        }
      });
    });
  }

  // The body's bytes are taken from the budget, charged to its client's address and (a large text's) its
  // writer's account. Then it must keep coming: within the head's deadline at first, and a second more for every
  // --body-min-rate bytes that came, or it is cut off (408) and its share given back. It is read in parts, so
  // that the deadline moves with what came, under a timer of its own, so that the answer can still be sent.
  void continue_body(std::size_t expected, const std::string& account) {
    body_share_ = server_.bodies.take(expected, body_holder_, account);
    if (body_share_->refusal() == BodyBudget::Refusal::Full) return send_error(ErrorCode::Unavailable, false);
    if (body_share_->refusal() == BodyBudget::Refusal::ShareUsed)
      return send_error(ErrorCode::RateLimited, false, "同时发送的内容过多，请稍后再试");
    body_started_ = std::chrono::steady_clock::now();
    tcp_layer(stream_).expires_never();
    read_body_part();
  }

  void read_body_part() {
    const std::size_t received = parser_->get().body().size();
    body_timer_.expires_at(body_started_ + head_timeout() +
                           std::chrono::milliseconds(received * 1000 / server_.config.body_min_rate));
    body_timer_.async_wait([self = this->shared_from_this(), part = ++body_part_](beast::error_code ec) {
      if (ec || part != self->body_part_) return;  // the part came in time
      self->body_too_slow_ = true;
      tcp_layer(self->stream_).cancel();
    });
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            ++self->body_part_;
                            self->body_timer_.cancel();
                            if (std::exchange(self->body_too_slow_, false))
                              return self->send_error(ErrorCode::RequestTimeout, false);
                            if (ec || self->parser_->is_done()) return self->on_read(ec, 0);
                            self->read_body_part();
                          });
  }

  void on_read(beast::error_code ec, std::size_t) {
    started_ = std::chrono::steady_clock::now();
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof)
      return do_shutdown();
    if (ec == http::error::body_limit) return send_error(ErrorCode::PayloadTooLarge, false);
    if (ec == http::error::header_limit) return send_error(ErrorCode::HeadersTooLarge, false);
    if (ec) return send_error(ErrorCode::BadRequest, false);

    auto& req = parser_->get();
    last_body_ = req.body().size();
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    method_ = std::string(req.method_string());
    path_ = std::string(path);
    origin_ = std::string(req[http::field::origin]);
    keep_alive_ = req.keep_alive();
    version_ = req.version();

    if (listener_ == Listener::Operators && path.rfind("/quillet/", 0) != 0)
      return send_error(ErrorCode::NotFound, true, "接口不存在");
    if (path == "/quillet/ws" && listener_ != Listener::Operators) {
      if (websocket::is_upgrade(req)) {
        // A browser lets any site's page open a socket here; only the pages CORS lets read the API may. Programs
        // that are not browsers send no Origin.
        if (!origin_.empty() && !server_.origin_allowed(origin_) && !same_origin(origin_, req[http::field::host]))
          return send_error(ErrorCode::OriginNotAllowed, false);
        tcp_layer(stream_).expires_never();
        std::make_shared<WsSession<Stream>>(server_, std::move(stream_), std::move(slot_))->accept(parser_->release());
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
    // Behind the operator's proxy every request comes from the proxy: its word names the client.
    std::string client = server_.proxies.client(peer_, req["X-Forwarded-For"]);
    Request request = api_request(req, path, std::move(client));
    request.listener = listener_;
    server_.api.handle(std::move(request), [self = this->shared_from_this()](Response response) {
      net::post(self->stream_.get_executor(),
                [self, response = std::move(response)]() mutable { self->send_api(std::move(response)); });
    });
  }

  void send_api(Response response) {
    // The answer leaves first: the device that saved need not wait for its other devices to be told.
    const std::function<void()> effects = std::move(response.effects);
    auto reply = std::make_shared<Reply>(static_cast<http::status>(response.status), version_);
    reply->set(http::field::cache_control, "no-store");
    route_ = response.route;
    if (response.items) {
      reply->set(http::field::content_type, "application/json; charset=utf-8");
      stream_items(std::move(reply), std::move(response));
    } else {
      if (response.body) {
        reply->set(http::field::content_type, "application/json; charset=utf-8");
        reply->body() = json::serialize(*response.body);
      } else if (!response.content_type.empty()) {
        reply->set(http::field::content_type, response.content_type);
        reply->body() = std::move(response.text);
      }
      send(std::move(reply), keep_alive_);
    }
    if (effects) effects();
  }

  // An answer's array read as it goes out (see ItemReader), chunked, or to an HTTP/1.0 client up to the
  // connection's end: one piece in memory at a time, whatever the whole comes to.
  struct Streamed {
    static inline const std::string kNothing, kComma = ",";
    std::shared_ptr<ItemReader> items;
    std::string opening, closing;  // what comes before the items and after them
    bool first = true;
  };

  void stream_items(std::shared_ptr<Reply> reply, Response response) {
    // `{"position":…}`, the members that follow the array, closes it as `],"position":…}`.
    std::string rest = json::serialize(*response.body);
    auto streamed = std::make_shared<Streamed>(Streamed{std::move(response.items),
                                                        '{' + json::serialize(json::string(response.items_key)) + ":[",
                                                        rest.size() > 2 ? "]," + rest.substr(1) : "]}"});
    if (version_ < 11) keep_alive_ = false;
    answered(*reply, keep_alive_);
    reply->chunked(version_ >= 11);
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*reply);
    tcp_layer(stream_).expires_after(kIdleTimeout);
    http::async_write_header(stream_, *sr,
                             [self = this->shared_from_this(), reply, sr, streamed](beast::error_code ec, std::size_t) {
                               if (ec) return self->do_shutdown();
                               self->next_items(streamed);
                             });
  }

  void next_items(const std::shared_ptr<Streamed>& streamed) {
    streamed->items->next([self = this->shared_from_this(), streamed](std::optional<std::string> piece) {
      net::post(self->stream_.get_executor(), [self, streamed, piece = std::move(piece)]() mutable {
        self->write_items(streamed, std::move(piece));
      });
    });
  }

  void write_items(const std::shared_ptr<Streamed>& streamed, std::optional<std::string> piece) {
    if (!piece) {
      // Cut off with a reset, so that the client cannot take a part of the answer for the whole.
      std::cerr << "answer cut off: its items could not be read\n";
      beast::error_code ec;
      tcp_layer(stream_).socket().set_option(net::socket_base::linger(true, 0), ec);
      tcp_layer(stream_).socket().close(ec);
      return;
    }
    const bool last = piece->empty();
    auto text = std::make_shared<std::string>(std::move(*piece));
    const std::string& before = std::exchange(streamed->first, false) ? streamed->opening
                                : last                                ? Streamed::kNothing
                                                                      : Streamed::kComma;
    const std::array<net::const_buffer, 3> parts = {net::buffer(before), net::buffer(*text),
                                                    net::buffer(last ? streamed->closing : Streamed::kNothing)};
    auto handler = [self = this->shared_from_this(), streamed, text, last](beast::error_code ec, std::size_t) {
      if (ec) return self->do_shutdown();
      if (!last) return self->next_items(streamed);
      streamed->items.reset();  // its read turn goes to the account's next read
      if (self->keep_alive_) return self->do_read();
      self->do_shutdown();
    };
    tcp_layer(stream_).expires_after(kIdleTimeout);
    // Never an empty chunk, which would end the body: the opening, a comma or the closing comes with each.
    if (version_ < 11)
      net::async_write(stream_, parts, std::move(handler));
    else if (last)
      net::async_write(stream_, beast::buffers_cat(http::make_chunk(parts), http::make_chunk_last()),
                       std::move(handler));
    else
      net::async_write(stream_, http::make_chunk(parts), std::move(handler));
  }

  void send_error(ErrorCode code, bool keep_alive, std::string message = {}) {
    if (!keep_alive) keep_alive_ = false;
    send_api(Response{http_status(code), error_body(ApiError(code, std::move(message)))});
  }

  void send_preflight() {
    route_ = Metrics::kPreflightRoute;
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
    const std::optional<std::string> rel = web_file(path);
    if (!rel) return send_error(ErrorCode::NotFound, true, "文件不存在");
    const fs::path file = fs::path(server_.config.web_root) / fs::path(*rel).relative_path();
    std::error_code fec;
    if (!fs::is_regular_file(file, fec)) return send_error(ErrorCode::NotFound, true, "文件不存在");
    std::string data;
    try {
      data = read_file(file.string());
    } catch (const std::exception&) {
      return send_error(ErrorCode::NotFound, true, "文件不存在");
    }
    route_ = Metrics::kWebFileRoute;
    auto reply = std::make_shared<Reply>(http::status::ok, version_);
    reply->set(http::field::content_type, content_type(file));
    // Built assets carry a content hash in their names, so they never change; the page itself may.
    reply->set(http::field::cache_control,
               rel->rfind("/assets/", 0) == 0 ? "public, max-age=31536000, immutable" : "no-cache");
    if (content_type(file).rfind("text/html", 0) == 0) reply->set("Content-Security-Policy", kPagePolicy);
    reply->content_length(data.size());
    if (!head_only) reply->body() = std::move(data);
    send(std::move(reply), keep_alive_, head_only);
  }

  // What every answer carries, and its count and log line, as it leaves.
  void answered(Reply& reply, bool keep_alive) {
    body_share_.reset();
    if (server_.origin_allowed(origin_)) {
      reply.set(http::field::access_control_allow_origin, origin_);
      // The client sets its clock by the service's (clipboard expiry), also from the desktop page's origin.
      reply.set(http::field::access_control_expose_headers, "Date");
      reply.set(http::field::vary, "Origin");
    }
    reply.set(http::field::date, date_header());
    reply.set(http::field::server, "quillet-service");
    reply.set("X-Content-Type-Options", "nosniff");
    reply.set("Referrer-Policy", "no-referrer");
    if (server_.tls) reply.set(http::field::strict_transport_security, "max-age=31536000");
    reply.keep_alive(keep_alive);
    metrics().request(route_, reply.result_int(), std::chrono::steady_clock::now() - started_);
    if (server_.config.access_log) {
      // One write of the whole line: the standard error's lock keeps other threads' lines out of it.
      const std::string line =
          terminal_safe(method_) + ' ' + terminal_safe(path_) + ' ' + std::to_string(reply.result_int()) + ' ' +
          std::to_string(
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_)
                  .count()) +
          "us\n";
      std::clog.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
  }

  void send(std::shared_ptr<Reply> reply, bool keep_alive, bool head_only = false) {
    answered(*reply, keep_alive);
    if (!head_only) reply->prepare_payload();
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*reply);
    if (head_only) sr->split(true);
    tcp_layer(stream_).expires_after(kIdleTimeout);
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
  ConnectionLimits::Slot slot_;
  std::string peer_;  // the client's address, as taken when it connected
  Listener listener_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::size_t head_bytes_ = 0;                   // of the request being read, in header lines the parser let go of
  std::size_t last_body_ = 0;                    // the size of the last request's body
  std::optional<BodyBudget::Share> body_share_;  // of the body being read (or just read)
  std::string body_holder_;                      // the client's address as the body budget counts it
  net::steady_timer body_timer_{stream_.get_executor()};
  std::chrono::steady_clock::time_point body_started_;
  std::uint64_t body_part_ = 0;  // counts the body's reads, so that a timer set for one done cannot cut the next
  bool body_too_slow_ = false;
  std::string method_, path_, origin_;
  std::chrono::steady_clock::time_point started_;
  Metrics::RouteId route_ = Metrics::kUnknownRoute;  // the answer's, as the metrics count it
  bool keep_alive_ = true;
  unsigned version_ = 11;
};

std::string refusal_reply(ErrorCode code, const char* message) {
  const std::string body = json::serialize(error_body(ApiError(code, message)));
  return "HTTP/1.1 " + std::to_string(http_status(code)) +
         (code == ErrorCode::Unavailable ? " Service Unavailable" : " Too Many Requests") +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nRetry-After: 10\r\nConnection: close\r\nServer: quillet-service\r\n\r\n" + body;
}

// A connection that may not stay gets a fixed answer and is closed at once, so that a flood of them holds
// no descriptor and no memory beyond this call. TLS clients cannot read plain text: they only see the close.
void refuse(int fd, ConnectionLimits::Refusal why, bool tls) {
  static const std::string full = refusal_reply(ErrorCode::Unavailable, "");
  static const std::string crowded = refusal_reply(ErrorCode::RateLimited, "同一地址的连接过多，请稍后再试");
  if (!tls) {
    const std::string& reply = why == ConnectionLimits::Refusal::Full ? full : crowded;
    // What the client already sent is read first, so that the close ends the connection with a FIN and
    // the client gets to read the answer instead of a reset.
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    (void)!::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

void do_accept(Server::Impl& server, tcp::acceptor& acceptor, Listener listener) {
  acceptor.async_accept(
      net::make_strand(server.ioc), [&server, &acceptor, listener](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (!ec) {
          beast::error_code peer_ec;
          const auto peer = socket.remote_endpoint(peer_ec);
          std::string address = peer_ec ? std::string() : peer.address().to_string();
          // A host counts by its /64 as for sign-ins; a proxy the operator trusts carries many users' connections.
          auto slot = server.limits.admit(address_key(address), !server.proxies.contains(address));
          if (slot.refusal() != ConnectionLimits::Refusal::None) {
            refuse(socket.release(peer_ec), slot.refusal(), server.tls.has_value());
          } else {
            socket.set_option(tcp::no_delay(true), ec);
            if (address.empty()) address = "unknown";
            if (server.tls)
              std::make_shared<HttpSession<TlsStream>>(server, TlsStream(std::move(socket), *server.tls),
                                                       std::move(slot), std::move(address), listener)
                  ->start();
            else
              std::make_shared<HttpSession<PlainStream>>(server, PlainStream(std::move(socket)), std::move(slot),
                                                         std::move(address), listener)
                  ->start();
          }
        } else if (ec == net::error::no_descriptors || ec.value() == ENFILE) {
          // Out of descriptors despite the limit (the database or a served file took the last ones): give up the
          // spare to take the waiting connection and refuse it, instead of leaving it queued and waking up for
          // it again at once.
          std::cerr << "accept: out of file descriptors\n";
          if (server.spare_descriptor >= 0) {
            ::close(server.spare_descriptor);
            const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) refuse(fd, ConnectionLimits::Refusal::Full, server.tls.has_value());
            server.spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          }
        }
        do_accept(server, acceptor, listener);
      });
}

void open_acceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(net::socket_base::max_listen_connections);
}

}  // namespace

Server::Server(const Config& config, Api& api, Hub& hub) : impl_(std::make_unique<Impl>(config, api, hub)) {
  if (!config.tls_cert.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // TLS 1.2 only with forward secrecy and authenticated encryption (TLS 1.3's suites all are).
    if (SSL_CTX_set_cipher_list(impl_->tls->native_handle(), kTls12Ciphers) != 1)
      throw std::runtime_error("TLS: no cipher of the list is available");
    impl_->tls->use_certificate_chain_file(config.tls_cert);
    impl_->tls->use_private_key_file(config.tls_key, ssl::context::pem);
  }
  open_acceptor(impl_->acceptor, tcp::endpoint(net::ip::make_address(config.listen), config.port));
  if (!config.admin_shared()) {
    const ListenAddress admin = config.admin_address();
    open_acceptor(impl_->admin_acceptor.emplace(impl_->ioc),
                  tcp::endpoint(net::ip::make_address(admin.host), admin.port));
  }
  impl_->spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Server::~Server() = default;

unsigned short Server::port() const {
  return impl_->acceptor.local_endpoint().port();
}

unsigned short Server::admin_port() const {
  return (impl_->admin_acceptor ? *impl_->admin_acceptor : impl_->acceptor).local_endpoint().port();
}

std::size_t Server::open_connections() const {
  return impl_->limits.open();
}

// Offered every half interval to sockets that heard nothing since the previous offer, so none goes longer
// than the interval without a message.
static void keep_alive_every(Server::Impl& server, std::shared_ptr<net::steady_timer> timer,
                             std::shared_ptr<const std::string> message) {
  timer->expires_after(std::chrono::milliseconds(server.config.keepalive_interval * 500));
  timer->async_wait([&server, timer, message](beast::error_code ec) {
    if (ec) return;
    server.hub.keep_alive(message);
    keep_alive_every(server, timer, message);
  });
}

void Server::run() {
  do_accept(*impl_, impl_->acceptor, impl_->admin_acceptor ? Listener::Users : Listener::Both);
  if (impl_->admin_acceptor) do_accept(*impl_, *impl_->admin_acceptor, Listener::Operators);
  keep_alive_every(*impl_, std::make_shared<net::steady_timer>(impl_->ioc),
                   std::make_shared<const std::string>(keep_alive_message(impl_->config.keepalive_interval)));
  impl_->signals.async_wait([this](beast::error_code, int) { stop(); });
  // The database has a thread of its own and keeps a core busy under load, so I/O takes the others, up to
  // kMaxDefaultThreads: past that, the threads of one io_context cost more in waking one another than they
  // serve (on 15 cores, 14 threads took 164-222 us of CPU a save where 4 took 71-100, at 0.6-0.8 of the rate).
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned n =
      impl_->config.threads ? impl_->config.threads : std::clamp(cores > 1 ? cores - 1 : 1, 1u, kMaxDefaultThreads);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
}

void Server::stop() {
  net::post(impl_->ioc, [this] { impl_->ioc.stop(); });
}

}  // namespace quillet
