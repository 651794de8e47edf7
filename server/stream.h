// A client's connection as the peers and the HTTP sessions read and write it: plain TCP or TLS
// over it, and beneath a peer's WebSocket the count of the frames it is sent.
#pragma once

// Boost 1.74's Asio uses std::exchange without its header under C++20.
#include <utility>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "frames.h"
#include "lobby.h"

namespace tekervo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A client's connection: plain TCP, or TLS over it when the server has a certificate. Either
// way a tcp_stream is at the bottom, whose deadline bounds what the layers above it wait for.
class Stream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using Tls = beast::ssl_stream<beast::tcp_stream>;
  // With `context`, TLS, its handshake still to come; the connection keeps the context
  // it began with when SIGHUP replaces the server's.
  Stream(tcp::socket socket, std::shared_ptr<ssl::context> context) : context_(std::move(context)) {
    if (context_) {
      tls_ = std::make_unique<Tls>(std::move(socket), *context_);
    } else {
      plain_.emplace(std::move(socket));
    }
  }

  executor_type get_executor() noexcept { return next_layer().get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return tls_ ? tls_->next_layer() : *plain_; }
  const beast::tcp_stream& next_layer() const noexcept {
    return tls_ ? tls_->next_layer() : *plain_;
  }
  Tls* tls() noexcept { return tls_.get(); }
  tcp::socket& socket() noexcept { return next_layer().socket(); }
  const tcp::socket& socket() const noexcept { return next_layer().socket(); }
  void expires_after(Clock::duration after) { next_layer().expires_after(after); }
  void expires_never() { next_layer().expires_never(); }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Handler>(handler));
    plain_->async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Handler>(handler));
    plain_->async_write_some(buffers, std::forward<Handler>(handler));
  }

  // A WebSocket's close ends TLS with its own close_notify, then the connection.
  template <typename Handler>
  friend void async_teardown(beast::role_type role, Stream& stream, Handler&& handler) {
    if (stream.tls_)
      return beast::async_teardown(role, *stream.tls_, std::forward<Handler>(handler));
    beast::async_teardown(role, *stream.plain_, std::forward<Handler>(handler));
  }

 private:
  std::shared_ptr<ssl::context> context_;
  std::unique_ptr<Tls> tls_;
  std::optional<beast::tcp_stream> plain_;
};

// The connection under a peer's WebSocket: every byte read passes the scanner.
class Scanned {
 public:
  using executor_type = Stream::executor_type;
  explicit Scanned(Stream&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Stream& next_layer() noexcept { return next_; }
  const Stream& next_layer() const noexcept { return next_; }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    const auto executor = asio::get_associated_executor(handler, get_executor());
    next_.async_read_some(
        buffers, asio::bind_executor(executor, [this, buffers, h = std::forward<Handler>(handler)](
                                                   beast::error_code ec, size_t n) mutable {
          const auto read = beast::buffers_prefix(n, buffers);
          for (const auto b : beast::buffers_range_ref(read))
            scanner_.Scan({static_cast<const uint8_t*>(b.data()), b.size()}, onFrame);
          std::move(h)(ec, n);
        }));
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    const auto executor = asio::get_associated_executor(handler, get_executor());
    next_.async_write_some(
        buffers, asio::bind_executor(executor, [this, h = std::forward<Handler>(handler)](
                                                   beast::error_code ec, size_t n) mutable {
          if (n > 0) wrote = Clock::now();
          std::move(h)(ec, n);
        }));
  }

  std::function<void(uint64_t payload)> onFrame = [](uint64_t) {};
  // When the connection last took a byte of what was written.
  Clock::time_point wrote = Clock::now();

 private:
  Stream next_;
  FrameScanner scanner_;
};

template <typename Handler>
void async_teardown(beast::role_type role, Scanned& stream, Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tekervo::server
