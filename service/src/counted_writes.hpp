#pragma once
// A stream that knows whether a write of its own is under way. A realtime socket writes small frames
// straight to the kernel while nothing else is being written (see `WsSession::write_directly`), but the
// WebSocket layer also writes on its own: a ping when the client has been quiet, a pong, a closing frame.
// A frame put between two parts of one of those would corrupt the stream. Knowing it here costs nothing,
// where asking the kernel for the socket's unsent bytes cost a system call per socket and event.
#include <boost/asio/associator.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <memory>
#include <type_traits>
#include <utility>

namespace quillet {

// Completes a write: counts it done, then hands over to the write's own handler, whose executor,
// allocator and cancellation slot it carries (see the associator below).
template <class Handler>
struct CountedWriteDone {
  Handler handler;
  std::shared_ptr<int> writing;  // shared: a write may complete after its stream is gone

  void operator()(boost::beast::error_code ec, std::size_t bytes) {
    --*writing;
    std::move(handler)(ec, bytes);
  }
};

template <class Handler>
bool asio_handler_is_continuation(CountedWriteDone<Handler>* done) {
  using boost::asio::asio_handler_is_continuation;
  return asio_handler_is_continuation(std::addressof(done->handler));
}

template <class Next>
class CountedWrites {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  explicit CountedWrites(Next&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Whether a write on this stream has started and not completed; asked on the stream's own strand.
  bool writing() const noexcept { return *writing_ != 0; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    ++*writing_;
    return next_.async_write_some(
        buffers, CountedWriteDone<std::decay_t<Handler>>{std::forward<Handler>(handler), writing_});
  }

 private:
  Next next_;
  std::shared_ptr<int> writing_ = std::make_shared<int>(0);
};

// Closing the WebSocket closes the stream underneath, as it would without this layer.
template <class Next>
void teardown(boost::beast::role_type role, CountedWrites<Next>& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CountedWrites<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quillet

namespace boost::asio {

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, quillet::CountedWriteDone<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const quillet::CountedWriteDone<Handler>& done) noexcept {
    return Associator<Handler, DefaultCandidate>::get(done.handler);
  }
  static auto get(const quillet::CountedWriteDone<Handler>& done, const DefaultCandidate& candidate) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(done.handler, candidate)) {
    return Associator<Handler, DefaultCandidate>::get(done.handler, candidate);
  }
};

}  // namespace boost::asio
