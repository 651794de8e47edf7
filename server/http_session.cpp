// An HTTP connection's reading and writing; the routes decide what it answers.
#include "http_session.h"

#include <boost/beast/websocket/rfc6455.hpp>

#include "peer.h"

namespace tekervo::server {

namespace {

using namespace std::chrono_literals;

// An HTTP request's headers, and the wait for the next one on a kept-alive connection.
constexpr auto kHttpWithin = 10s;
constexpr size_t kHeaderLimit = 8 * 1024;
constexpr size_t kBodyLimit = 4 * 1024;

}  // namespace

HttpSession::HttpSession(tcp::socket socket, HttpContext& context, Slot slot, std::string proxy)
    : stream_(std::move(socket), context.Tls()),
      context_(context),
      slot_(std::move(slot)),
      proxy_(std::move(proxy)) {
  context_.Opened(*this);
}

HttpSession::~HttpSession() {
  context_.Ended(*this);
}

// What is plain HTTP on the TLS port is told where it is in plain HTTP, which any client shows.
void HttpSession::Start() {
  if (!stream_.tls()) return Read();
  stream_.expires_after(kHttpWithin);
  beast::async_detect_ssl(
      stream_.next_layer(), buffer_, [self = shared_from_this()](beast::error_code ec, bool tls) {
        if (ec) return self->Unshaken(ec);
        if (!tls) return self->PlainOnTls();
        self->stream_.tls()->async_handshake(ssl::stream_base::server, self->buffer_.data(),
                                             [self](beast::error_code ec, size_t used) {
                                               if (ec) return self->Unshaken(ec);
                                               self->buffer_.consume(used);
                                               self->Read();
                                             });
      });
}

void HttpSession::Kill() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

void HttpSession::Read() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  stream_.expires_after(kHttpWithin);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     if (ec) return self->Unread(ec);
                     self->Answer(self->parser_->release());
                   });
}

// A handshake that failed or did not end in time. A connection that sent nothing is not worth a
// line, as for plain HTTP.
void HttpSession::Unshaken(beast::error_code ec) {
  if (!context_.Stopping() && !(ec == beast::error::timeout && buffer_.size() == 0) &&
      ec != asio::error::eof)
    context_.log().From(Key(nullptr), "TLS handshake failed: " + ec.message(), Clock::now());
  Kill();
}

void HttpSession::PlainOnTls() {
  context_.log().From(Key(nullptr), "plain HTTP on the TLS port: 400", Clock::now());
  asio::async_write(stream_.next_layer(), asio::buffer(kHttpsOnly.data(), kHttpsOnly.size()),
                    [self = shared_from_this()](beast::error_code, size_t) { self->Kill(); });
}

void HttpSession::Answer(Request request) {
  auto routed = Route(request, Facts());
  if (auto* upgrade = std::get_if<Upgrade>(&routed))
    return BecomePeer(std::move(request), std::move(upgrade->from));
  Reply& reply = std::get<Reply>(routed);
  if (const std::string line = Noted(request, reply); !line.empty())
    context_.log().From(Key(&request), line, Clock::now());
  Write(std::move(reply));
}

// The connection goes on as the peer's; this session ends with the handler that called it.
void HttpSession::BecomePeer(Request request, std::string from) {
  if (!proxy_.empty()) slot_ = Slot(context_.addresses(), std::move(from));
  stream_.expires_never();
  std::make_shared<Peer>(std::move(stream_), context_.peers(), std::move(slot_))
      ->Accept(std::move(request));
}

// The connection ended without a whole request. Worth a line when the client sent what is no
// request, or began one and did not finish it in time; not for an idle connection's end.
void HttpSession::Unread(beast::error_code ec) {
  const bool garbled = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
  const bool slow = ec == beast::error::timeout && parser_->got_some();
  if (context_.Stopping() || !(garbled || slow)) return Kill();
  context_.log().From(
      Key(nullptr),
      slow ? "request not complete within " + std::to_string(kHttpWithin.count()) + " s"
           : "unreadable request: " + ec.message(),
      Clock::now());
  // A client that timed out has no connection any more; another is told why it ends.
  if (slow) return Kill();
  Request unread;
  unread.keep_alive(false);
  Write(
      Plain(unread, http::status::bad_request, "malformed request\n", false, context_.Stopping()));
}

// Whom a line about this connection names: its client's address key, which for a trusted
// proxy's connection the request may give.
std::string HttpSession::Key(const Request* request) const {
  if (proxy_.empty()) return slot_.Key();
  if (request)
    if (std::string from = Forwarded(*request, proxy_); !from.empty()) return from;
  return AddressKey(proxy_);
}

Served HttpSession::Facts() {
  beast::error_code ec;
  const auto remote = stream_.socket().remote_endpoint(ec);
  return {
      .settings = context_.settings(),
      .page = context_.page(),
      .tls = context_.Tls() != nullptr,
      .stopping = context_.Stopping(),
      .proxy = proxy_,
      .fromLoopback = !ec && LoopbackHost(remote.address().to_string()),
      .port = context_.Port(),
      .admit = [this](const std::string& from) { return context_.addresses().Connect(from); },
      .moveClock = [this](uint64_t ms) { return context_.MoveClock(ms); },
  };
}

void HttpSession::Write(Reply reply) {
  reply_ = std::move(reply);
  http::async_write(stream_, reply_.message,
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (ec || !self->reply_.message.keep_alive()) return self->Kill();
                      self->Read();
                    });
}

}  // namespace tekervo::server
