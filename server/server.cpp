// The server's connections: HTTP for the page, WebSocket on /room for the peers, each message
// checked for kind, state, size and rate before the lobby sees it; one thread, one step timer.
#include "server.h"

// Boost 1.74's Asio uses std::exchange without its header under C++20.
#include <utility>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "addresses.h"
#include "cluster.h"
#include "invite.h"
#include "lobby.h"
#include "log.h"
#include "page.h"
#include "tls.h"
#include "trig_tables.h"

namespace tekervo::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connection's first message must be a Hello within this; also the bound on the WebSocket
// handshake and on its closing.
constexpr auto kHelloWithin = 10s;
// A peer that sends nothing (not even a pong) for this long is gone.
constexpr auto kPeerIdle = 30s;
// An HTTP request's headers, and the wait for the next one on a kept-alive connection.
constexpr auto kHttpWithin = 10s;
constexpr size_t kHeaderLimit = 8 * 1024;
constexpr size_t kBodyLimit = 4 * 1024;
// A peer being ended is closed by this time, whatever it still has to be sent.
constexpr auto kEndWithin = 2s;
// The kernel's send buffer of a peer's socket: a peer that stops reading holds at most about
// twice this of the kernel's memory, and steps are small.
constexpr int kPeerSendBuffer = 64 * 1024;
// Stopping waits this long for the peers to take their Refuse and close.
constexpr auto kStopWithin = 2s;
// After a failed accept (out of descriptors), before trying again.
constexpr auto kAcceptRetry = 100ms;
// The most the test clock moves at once: an hour.
constexpr uint64_t kMaxClockMove = 3'600'000;

using Request = http::request<http::string_body>;

websocket::close_code CloseCode(wire::Refusal why) {
  switch (why) {
    case wire::Refusal::Malformed:
      return websocket::close_code::protocol_error;
    case wire::Refusal::Version:
    case wire::Refusal::Tables:
    case wire::Refusal::Flood:
      return websocket::close_code::policy_error;
    case wire::Refusal::ServerFull:
    case wire::Refusal::TooManyRooms:
    case wire::Refusal::TooManyGuesses:
      return websocket::close_code::try_again_later;
    case wire::Refusal::Closing:
      return websocket::close_code::going_away;
    case wire::Refusal::Moved:
      return websocket::close_code::service_restart;
    default:
      return websocket::close_code::normal;
  }
}

const char* CloseText(wire::Refusal why) {
  switch (why) {
    case wire::Refusal::Version:
      return "another protocol version";
    case wire::Refusal::Tables:
      return "steering tables differ";
    case wire::Refusal::NoRoom:
      return "no such room";
    case wire::Refusal::RoomFull:
      return "room full";
    case wire::Refusal::ServerFull:
      return "server full";
    case wire::Refusal::Malformed:
      return "malformed message";
    case wire::Refusal::Flood:
      return "too many messages";
    case wire::Refusal::Disagree:
      return "peers disagree";
    case wire::Refusal::Closing:
      return "server stopping";
    case wire::Refusal::LogFull:
      return "room log full";
    case wire::Refusal::TooManyRooms:
      return "too many rooms from this address";
    case wire::Refusal::TooManyGuesses:
      return "too many wrong room codes from this address";
    case wire::Refusal::Differs:
      return "this peer's game differs from the room's";
    case wire::Refusal::OverMemory:
      return "the room holds too much of the server's memory";
    case wire::Refusal::Gone:
      return "no such peer in the room";
    case wire::Refusal::Moved:
      return "the peer goes on elsewhere";
  }
  return "refused";
}

// Messages a second, with a burst of twice that.
class Bucket {
 public:
  explicit Bucket(uint32_t rate) : rate_(rate), tokens_(2.0 * rate) {}
  bool Take(Clock::time_point now, double n = 1) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(2.0 * rate_, tokens_ + elapsed * rate_);
    last_ = now;
    if (tokens_ < n) return false;
    tokens_ -= n;
    return true;
  }

 private:
  double rate_;
  double tokens_;
  Clock::time_point last_ = Clock::now();
};

// Finds the frame headers in what a client sends, before Beast joins frames into messages:
// a message split into many frames, or empty frames that never end one, must cost as many
// messages as it has frames.
class FrameScanner {
 public:
  // Calls `frame(payload bytes)` for each frame header that `bytes` completes.
  template <typename Frame>
  void Scan(std::span<const uint8_t> bytes, Frame frame) {
    size_t i = 0;
    while (i < bytes.size()) {
      if (skip_ > 0) {
        const size_t n = size_t(std::min<uint64_t>(skip_, bytes.size() - i));
        skip_ -= n;
        i += n;
        continue;
      }
      head_[have_++] = bytes[i++];
      if (have_ < 2) continue;
      const uint8_t short_length = head_[1] & 0x7f;
      const size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
      const size_t mask = (head_[1] & 0x80) ? 4 : 0;
      if (have_ < 2 + extended + mask) continue;
      uint64_t length = short_length;
      if (extended) {
        length = 0;
        for (size_t b = 0; b < extended; ++b) length = length << 8 | head_[2 + b];
      }
      have_ = 0;
      skip_ = length;
      frame(length);
    }
  }

 private:
  uint8_t head_[14] = {};
  size_t have_ = 0;
  uint64_t skip_ = 0;  // payload bytes of the current frame still to come
};

// A client's connection: plain TCP, or TLS over it when the server has a certificate. Either
// way a tcp_stream is at the bottom, whose deadline bounds what the layers above it wait for.
class Link {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using Tls = beast::ssl_stream<beast::tcp_stream>;
  // With `context`, TLS, its handshake still to come; the connection holds on to the context
  // it began with when SIGHUP replaces the server's.
  Link(tcp::socket socket, std::shared_ptr<ssl::context> context) : context_(std::move(context)) {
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
  friend void async_teardown(beast::role_type role, Link& link, Handler&& handler) {
    if (link.tls_) return beast::async_teardown(role, *link.tls_, std::forward<Handler>(handler));
    beast::async_teardown(role, *link.plain_, std::forward<Handler>(handler));
  }

 private:
  std::shared_ptr<ssl::context> context_;
  std::unique_ptr<Tls> tls_;
  std::optional<beast::tcp_stream> plain_;
};

// The connection under a peer's WebSocket: every byte read passes the scanner.
class Scanned {
 public:
  using executor_type = Link::executor_type;
  explicit Scanned(Link&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Link& next_layer() noexcept { return next_; }
  const Link& next_layer() const noexcept { return next_; }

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
  Link next_;
  FrameScanner scanner_;
};

template <typename Handler>
void async_teardown(beast::role_type role, Scanned& stream, Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// What the server closes when it stops.
class Connection {
 public:
  virtual ~Connection() = default;
  // Ends the connection gracefully where it can.
  virtual void Stop() = 0;
  // Ends it now.
  virtual void Kill() = 0;
};

class Server {
 public:
  Server(asio::io_context& io, const Settings& settings, Page page, Log& log,
         std::shared_ptr<ssl::context> tls)
      : settings(settings),
        page(std::move(page)),
        tls(std::move(tls)),
        tables(wire::TablesDigest(kSinDegrees, kCosDegrees)),
        log(log),
        lobby(settings, log.Stream()),
        io_(io),
        acceptor_(io),
        step_(io),
        retry_(io),
        deadline_(io),
        signals_(io, SIGINT, SIGTERM),
        hangup_(io, SIGHUP) {
    // Input goes out at once, in one step for whatever arrived together.
    lobby.onNews = [this] {
      asio::post(io_, [this] {
        if (!stopping) lobby.Flush();
      });
    };
  }

  std::string Listen(tcp::endpoint endpoint) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    return ec ? ec.message() : std::string();
  }

  tcp::endpoint Endpoint() const { return acceptor_.local_endpoint(); }

  // One of a cluster: its rooms' logs kept in JetStream, its peers' rooms wherever held.
  bool Join(std::string& error) {
    if (settings.nats.empty()) return true;
    cluster = std::make_unique<Cluster>(io_, settings, lobby, log, [this] { return Now(); });
    lobby.SetStore(cluster.get());
    return cluster->Start(error);
  }

  void Start() {
    signals_.async_wait([this](beast::error_code ec, int) {
      if (!ec) Stop();
    });
    Hangup();
    Accept();
    nextStep_ = Clock::now();
    if (!settings.manualClock) lobby.SetGrid(nextStep_);
    Tick();
  }

  // Connections that are left when the loop has ended are ended by force, so that their
  // handlers can run and free them before the server goes.
  void Drain() {
    auto left = connections_;
    for (Connection* c : left) c->Kill();
  }
  bool Drained() const { return connections_.empty(); }

  void Track(Connection* c) { connections_.insert(c); }
  void Untrack(Connection* c) {
    connections_.erase(c);
    if (stopping && connections_.empty()) deadline_.cancel();
  }
  bool Full() const { return connections_.size() >= settings.maxRooms * settings.maxPeers + 1024; }
  bool Trusted(const std::string& address) const {
    return std::any_of(settings.trustProxy.begin(), settings.trustProxy.end(),
                       [&](const std::string& proxy) { return PlainAddress(proxy) == address; });
  }

  // What the rooms' clocks read: the steady clock, or the test's.
  Clock::time_point Now() const {
    return settings.manualClock ? started_ + std::chrono::milliseconds(manualMs_) : Clock::now();
  }

  // The test clock moves on and every room confirms its log up to the new time at once. The
  // answer says where each room stands, so that a test knows what to wait for.
  std::string MoveClock(uint64_t ms) {
    manualMs_ += ms;
    lobby.Step(Now());
    std::string json = "{\"now\":" + std::to_string(manualMs_) + ",\"rooms\":[";
    for (const RoomState& r : lobby.States()) {
      if (json.back() == '}') json += ',';
      json += "{\"room\":" + std::to_string(r.number) +
              ",\"confirmed\":" + std::to_string(r.confirmed) +
              ",\"events\":" + std::to_string(r.events) + ",\"peers\":" + std::to_string(r.peers) +
              ",\"byPeer\":{";
      for (const auto& [peer, n] : r.byPeer) {
        if (json.back() != '{') json += ',';
        json += "\"" + std::to_string(peer) + "\":" + std::to_string(n);
      }
      json += "}}";
    }
    // What the server holds, for tests that show it back where it was.
    return json + "],\"history\":" + std::to_string(lobby.HistoryBytes()) +
           ",\"queued\":" + std::to_string(lobby.queued) + ",\"peers\":" + std::to_string(peers) +
           "}\n";
  }

  const Settings& settings;
  const Page page;
  // What new connections shake hands with; null without TLS.
  std::shared_ptr<ssl::context> tls;
  const uint64_t tables;
  Log& log;
  Lobby lobby;
  std::unique_ptr<Cluster> cluster;
  // Why peers are sent away when the server stops: in a cluster, to come back to another.
  wire::Refusal Leaving() const { return cluster ? wire::Refusal::Moved : wire::Refusal::Closing; }
  bool stopping = false;
  size_t peers = 0;  // Peer objects alive, their connections open or not yet freed

 private:
  void Accept();

  // A step for every room whose time has moved, on the grid the rooms' clocks start on: each
  // one's `through` a whole number of steps in the room's time.
  void Tick() {
    const auto step = std::chrono::milliseconds(settings.stepMs);
    nextStep_ += step;
    const auto now = Clock::now();
    // Late by more than a step (a stalled machine): the next one is the grid's next.
    if (nextStep_ < now) nextStep_ += (now - nextStep_) / step * step + step;
    step_.expires_at(nextStep_);
    step_.async_wait([this](beast::error_code ec) {
      if (ec || stopping) return;
      lobby.Step(settings.manualClock ? Now() : nextStep_);
      Tick();
    });
  }

  // SIGHUP reads the certificate and key again, for the connections still to come: those open
  // keep theirs. A pair that does not do keeps the one before.
  void Hangup() {
    hangup_.async_wait([this](beast::error_code ec, int) {
      if (ec || stopping) return;
      if (!tls) {
        log.Line("tekervo-server: SIGHUP: no certificate to read again");
      } else if (std::string error;
                 auto fresh = LoadTls(settings.tlsCert, settings.tlsKey, error)) {
        tls = std::move(fresh);
        log.Line("tekervo-server: SIGHUP: certificate read again from " + settings.tlsCert);
      } else {
        log.Line("tekervo-server: SIGHUP: " + error + "; serving on with the one read before");
      }
      Hangup();
    });
  }

  void Stop() {
    if (stopping) return;
    stopping = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    hangup_.cancel();
    step_.cancel();
    retry_.cancel();
    lobby.CloseAll(Leaving());
    auto left = connections_;
    for (Connection* c : left) c->Stop();
    if (cluster) cluster->Stop();
    if (connections_.empty()) return;
    deadline_.expires_after(kStopWithin);
    deadline_.async_wait([this](beast::error_code ec) {
      if (!ec) Drain();
    });
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer step_, retry_, deadline_;
  asio::signal_set signals_, hangup_;
  Clock::time_point nextStep_;
  std::unordered_set<Connection*> connections_;
  const Clock::time_point started_ = Clock::now();
  uint64_t manualMs_ = 0;  // the test clock, from the start
};

// A peer of the rooms: greeted, then seated in a room, then ending with a refusal and a close.
class Peer : public std::enable_shared_from_this<Peer>, public Member, public Connection {
 public:
  Peer(Link&& stream, Server& server, Slot slot)
      : ws_(std::move(stream)),
        slot_(std::move(slot)),
        server_(server),
        hello_(ws_.get_executor()),
        stall_(ws_.get_executor()),
        bucket_(server.settings.maxRate) {
    server_.Track(this);
    ++server_.peers;
  }
  ~Peer() override {
    Hold(-ptrdiff_t(held_));
    --server_.peers;
    server_.Untrack(this);
  }

  void Accept(Request request) {
    ws_.set_option(websocket::stream_base::timeout{
        .handshake_timeout = kHelloWithin, .idle_timeout = kPeerIdle, .keep_alive_pings = true});
    ws_.read_message_max(server_.settings.maxMessage);
    ws_.binary(true);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(
        asio::socket_base::send_buffer_size(kPeerSendBuffer), ignored);
    // Every frame counts against the rate, a continuation or a ping as much as a whole
    // message, and one of many bytes (a ping's) as a message for each 64 of them. Beast
    // answers pings and joins frames itself, so they are counted as they are read.
    ws_.next_layer().onFrame = [this](uint64_t payload) {
      if (state_ != State::Greeting && state_ != State::Seated) return;
      const double cost = std::max<double>(1, std::ceil(double(payload) / wire::kMaxClientMessage));
      if (flooded_ || bucket_.Take(Clock::now(), cost)) return;
      flooded_ = true;
      asio::post(ws_.get_executor(), [weak = weak_from_this()] {
        if (auto self = weak.lock())
          self->End(wire::Refusal::Flood, CloseText(wire::Refusal::Flood));
      });
    };
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Finish();
      self->Greet();
    });
  }

  void Send(const Shared& bytes, bool history) override {
    if (state_ != State::Greeting && state_ != State::Seated) return;
    Queue(bytes, !history);
  }

  // A peer that is behind gets what it has missed as one step when it can take one: the same
  // events and the same `through`, without a message and a shared block for every step.
  void Live(const Shared& bytes, const wire::Step& step, uint64_t previous) override {
    if (state_ != State::Greeting && state_ != State::Seated) return;
    if (out_.empty() && !writing_) return Queue(bytes, true);
    if (out_.empty() || !out_.back().merged) {
      Push({.bytes = nullptr, .held = sizeof(Out), .merged = true});
      behind_.events.clear();
      behindFrom_ = previous;
    }
    const size_t before = behind_.events.capacity();
    behind_.through = step.through;
    behind_.events.insert(behind_.events.end(), step.events.begin(), step.events.end());
    const size_t grown = (behind_.events.capacity() - before) * sizeof(wire::Event);
    out_.back().held += grown;
    Hold(ptrdiff_t(grown));
    if (TooMuch()) return;
    Write();
  }

  size_t Queued() const override { return held_; }

  void Removed(wire::Refusal why) override {
    seat_ = {};
    entry_ = 0;
    End(why, CloseText(why));
  }

  void Stop() override {
    if (state_ == State::Accepting) return Kill();
    // A seated peer has had its refusal from its room.
    End(server_.Leaving(), CloseText(server_.Leaving()));
  }

  void Kill() override {
    Finish();
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    // Whatever the kernel still holds for the peer goes at once, not when it is read.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

 private:
  enum class State { Accepting, Greeting, Seated, Ending, Gone };

  void Greet() {
    if (state_ != State::Accepting) return;
    state_ = State::Greeting;
    hello_.expires_after(kHelloWithin);
    hello_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->state_ == State::Greeting)
        self->End(wire::Refusal::Malformed, "no hello in time");
    });
    if (server_.stopping) End(wire::Refusal::Closing, CloseText(wire::Refusal::Closing));
    Read();
  }

  void Read() {
    ws_.async_read(
        in_, [self = shared_from_this()](beast::error_code ec, size_t) { self->Received(ec); });
  }

  void Received(beast::error_code ec) {
    if (ec) return Finish();
    // While closing, whatever still comes is read only to reach the peer's close.
    if (state_ == State::Greeting || state_ == State::Seated) {
      const auto data = in_.cdata();
      if (!ws_.got_binary()) {
        End(wire::Refusal::Malformed, "text message");
      } else if (flooded_) {
        End(wire::Refusal::Flood, CloseText(wire::Refusal::Flood));
      } else {
        Handle({static_cast<const uint8_t*>(data.data()), data.size()}, server_.Now());
      }
    }
    in_.clear();
    if (state_ != State::Gone) Read();
  }

  void Handle(std::span<const uint8_t> bytes, Clock::time_point now) {
    const auto message = wire::DecodeClient(bytes);
    if (!message) return End(wire::Refusal::Malformed, CloseText(wire::Refusal::Malformed));
    if (const auto* hello = std::get_if<wire::Hello>(&*message)) {
      if (state_ != State::Greeting || entry_) return End(wire::Refusal::Malformed, "hello twice");
      if (hello->version != wire::kVersion)
        return End(wire::Refusal::Version, CloseText(wire::Refusal::Version));
      if (hello->tables != server_.tables)
        return End(wire::Refusal::Tables, CloseText(wire::Refusal::Tables));
      hello_.cancel();
      if (server_.cluster) {
        entry_ = server_.cluster->Enter(*hello, *this, slot_.Key(),
                                        [weak = weak_from_this()](auto result) {
                                          if (auto self = weak.lock()) self->Entered(result);
                                        });
        return;
      }
      const auto entered = server_.lobby.Enter(*hello, *this, now, slot_.Key());
      if (const auto* refuse = std::get_if<wire::Refuse>(&entered))
        return End(*refuse, CloseText(refuse->reason));
      seat_ = std::get<Seat>(entered);
      state_ = State::Seated;
      return;
    }
    if (entry_) return server_.cluster->Up(entry_, bytes);
    if (state_ != State::Seated) return End(wire::Refusal::Malformed, "hello first");
    if (const auto* input = std::get_if<wire::InputMessage>(&*message)) {
      server_.lobby.Input(seat_, *input, now);
    } else if (const auto refusal =
                   server_.lobby.Digest(seat_, std::get<wire::DigestMessage>(*message), now)) {
      End(*refusal, "digest of a time not yet confirmed");
    }
  }

  void Entered(const std::variant<Seat, Pipe, wire::Refuse>& result) {
    if (state_ != State::Greeting) return;
    if (const auto* refuse = std::get_if<wire::Refuse>(&result)) {
      entry_ = 0;
      return End(*refuse, CloseText(refuse->reason));
    }
    if (const auto* seat = std::get_if<Seat>(&result)) {
      entry_ = 0;
      seat_ = *seat;
    }
    state_ = State::Seated;
  }

  // The peer gets its refusal, then the close; the room goes on without it. What was still to
  // be sent is of no use to it any more, and a peer that takes nothing is closed all the same.
  void End(wire::Refusal why, const char* text) { End(wire::Refuse{why}, text); }
  void End(const wire::Refuse& refuse, const char* text) {
    if (state_ == State::Ending || state_ == State::Gone) return;
    LeaveRoom();
    state_ = State::Ending;
    while (out_.size() > (writing_ ? 1u : 0u)) Pop(out_.back());
    behind_.events = {};
    hello_.cancel();
    hello_.expires_after(kEndWithin);
    hello_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->state_ == State::Ending) self->Kill();
    });
    close_ = websocket::close_reason(CloseCode(refuse.reason), text);
    Queue(std::make_shared<const wire::Bytes>(wire::Encode(refuse)), false);
  }

  void Finish() {
    LeaveRoom();
    hello_.cancel();
    stall_.cancel();
    state_ = State::Gone;
  }

  void LeaveRoom() {
    if (entry_) server_.cluster->Cancel(std::exchange(entry_, 0));
    if (!seat_.room) return;
    const Seat seat = seat_;
    seat_ = {};
    server_.lobby.Leave(seat, server_.Now());
  }

  // A history chunk is the room's, which counts it; the peer holds only its place in the queue.
  void Queue(const Shared& bytes, bool own) {
    Push({.bytes = bytes, .held = sizeof(Out) + (own ? Held(bytes) : 0), .merged = false});
    if (TooMuch()) return;
    Write();
  }

  struct Out {
    Shared bytes;  // null while it is the steps merged in behind_
    size_t held;
    bool merged;
  };

  void Hold(ptrdiff_t bytes) {
    held_ += size_t(bytes);
    server_.lobby.queued += size_t(bytes);
  }
  void Push(Out out) {
    Hold(ptrdiff_t(out.held));
    out_.push_back(std::move(out));
  }
  void Pop(const Out& out) {
    Hold(-ptrdiff_t(out.held));
    if (&out == &out_.front()) {
      out_.pop_front();
    } else {
      out_.pop_back();
    }
  }

  // A peer that lets more wait than it may is dropped without a word: it would not read one.
  bool TooMuch() {
    if (held_ <= server_.settings.maxQueueKib * 1024 || state_ == State::Gone) return false;
    Drop("holds too much unsent");
    return true;
  }
  void Drop(const char* why) {
    // Within its address's share of the log: one address could have many peers dropped.
    server_.log.From(slot_.Key(), server_.lobby.About(seat_, std::string("dropped: ") + why),
                     Clock::now());
    // Not from inside the lobby's step: the room is being walked through.
    state_ = State::Gone;
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Kill(); });
  }

  // A write that takes nothing for the setting's time drops the peer; each byte the
  // connection takes puts that off.
  void WatchWrite() {
    if (watching_) return;
    watching_ = true;
    stall_.expires_at(ws_.next_layer().wrote + std::chrono::seconds(server_.settings.writeStallS));
    stall_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->watching_ = false;
      if (ec || self->state_ == State::Gone || !(self->writing_ || self->closing_)) return;
      if (Clock::now() - self->ws_.next_layer().wrote >=
          std::chrono::seconds(self->server_.settings.writeStallS)) {
        if (self->state_ == State::Ending) return self->Kill();
        return self->Drop("takes nothing written to it");
      }
      self->WatchWrite();
    });
  }

  void Write() {
    if (writing_ || state_ == State::Gone) return;
    if (out_.empty()) {
      if (state_ == State::Ending && !closing_) {
        closing_ = true;
        // The pending read ends the connection when the peer's close arrives.
        ws_.async_close(close_, [self = shared_from_this()](beast::error_code) {});
      }
      return;
    }
    Out& front = out_.front();
    if (front.merged) {
      front.bytes = std::make_shared<const wire::Bytes>(wire::Encode(behind_, behindFrom_));
      front.merged = false;
      std::vector<wire::Event>().swap(behind_.events);
      const size_t held = sizeof(Out) + Held(front.bytes);
      Hold(ptrdiff_t(held) - ptrdiff_t(front.held));
      front.held = held;
    }
    writing_ = true;
    if (!watching_) ws_.next_layer().wrote = Clock::now();
    WatchWrite();
    ws_.async_write(asio::buffer(*front.bytes),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec) return self->Kill();
                      self->Pop(self->out_.front());
                      self->Write();
                    });
  }

  websocket::stream<Scanned> ws_;
  Slot slot_;  // the client's address, counted while the peer lives
  Server& server_;
  asio::steady_timer hello_;  // the Hello's time, then the end's
  asio::steady_timer stall_;
  Bucket bucket_;
  State state_ = State::Accepting;
  Seat seat_;
  // In a cluster: the peer's way into its room, while it is found, and its pipe to another
  // server that holds it.
  uint64_t entry_ = 0;
  beast::flat_buffer in_;
  std::deque<Out> out_;
  size_t held_ = 0;    // what out_ holds, as counted in the lobby's `queued`
  wire::Step behind_;  // live steps not yet sent, merged, after the step through behindFrom_
  uint64_t behindFrom_ = 0;
  bool writing_ = false;
  bool watching_ = false;  // the stall timer runs
  bool closing_ = false;
  bool flooded_ = false;  // a frame went over the rate; the refusal is on its way
  websocket::close_reason close_;
};

// An HTTP connection: the page at /, the upgrade to a peer at /room, nothing else.
class HttpSession : public std::enable_shared_from_this<HttpSession>, public Connection {
 public:
  // `slot` counts a direct client's connection; a trusted proxy's requests name their client.
  HttpSession(tcp::socket socket, Server& server, Slot slot, std::string proxy)
      : stream_(std::move(socket), server.tls),
        server_(server),
        slot_(std::move(slot)),
        proxy_(std::move(proxy)) {
    server_.Track(this);
  }
  ~HttpSession() override { server_.Untrack(this); }

  // Over TLS, the handshake first, within the time a request has. What is plain HTTP is told
  // where it is in plain HTTP, which any client shows.
  void Start() {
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

  void Read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kHttpWithin);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Unread(ec);
                       self->Route(self->parser_->release());
                     });
  }

  void Stop() override { Kill(); }
  void Kill() override {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  // A handshake that failed or did not end in time. A connection that sent nothing is not worth
  // a line, as for plain HTTP.
  void Unshaken(beast::error_code ec) {
    if (!server_.stopping && !(ec == beast::error::timeout && buffer_.size() == 0) &&
        ec != asio::error::eof)
      server_.log.From(Key(nullptr), "TLS handshake failed: " + ec.message(), Clock::now());
    Kill();
  }

  void PlainOnTls() {
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 400 Bad Request\r\n"
        "Content-Type: text/plain\r\n"
        "Content-Length: 31\r\n"
        "Connection: close\r\n"
        "\r\n"
        "This server speaks HTTPS only.\n";
    static_assert(kAnswer.size() - kAnswer.find("\r\n\r\n") - 4 == 31);
    server_.log.From(Key(nullptr), "plain HTTP on the TLS port: 400", Clock::now());
    asio::async_write(stream_.next_layer(), asio::buffer(kAnswer),
                      [self = shared_from_this()](beast::error_code, size_t) { self->Kill(); });
  }

  void Route(Request request) {
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const bool get = request.method() == http::verb::get;
    const bool head = request.method() == http::verb::head;
    if (path == "/room" && websocket::is_upgrade(request) && !server_.stopping) {
      if (!OriginAllowed(request))
        return Respond(request, http::status::forbidden, "origin not allowed\n", head);
      if (!proxy_.empty()) {
        const std::string from = Forwarded(request);
        if (from.empty())
          return Respond(request, http::status::bad_request, "bad X-Forwarded-For\n", head);
        if (!server_.lobby.addresses.Connect(from))
          return Respond(request, http::status::too_many_requests,
                         "too many connections from one address\n", head);
        slot_ = Slot(server_.lobby.addresses, from);
      }
      stream_.expires_never();
      std::make_shared<Peer>(std::move(stream_), server_, std::move(slot_))
          ->Accept(std::move(request));
      return;
    }
    if (path == "/") {
      if (get || head) return ServePage(request, head);
      return Respond(request, http::status::method_not_allowed, "only GET and HEAD\n", head);
    }
    if (path == "/invite") {
      if (!get && !head)
        return Respond(request, http::status::method_not_allowed, "only GET and HEAD\n", head);
      body_ = "{\"url\":\"" + InviteUrl(request) + "\"}\n";
      return Respond(request, http::status::ok, body_, head, "application/json");
    }
    if (path == "/room")
      return Respond(request, http::status::upgrade_required, "WebSocket only\n", head);
    if (path == "/test/clock" && server_.settings.manualClock) return MoveClock(request, target);
    Respond(request, http::status::not_found, "not found\n", head);
  }

  // Another site's page must not open rooms from its visitors' browsers. A client that is no
  // browser sends no Origin; the server's own page comes from the host it asked for.
  bool OriginAllowed(const Request& request) const {
    const size_t origins = request.count(http::field::origin);
    if (origins == 0) return true;
    if (origins > 1) return false;
    const auto lower = [](std::string_view text) {
      std::string out(text);
      std::transform(out.begin(), out.end(), out.begin(),
                     [](unsigned char c) { return char(std::tolower(c)); });
      return out;
    };
    const std::string origin = lower(request[http::field::origin]);
    const auto& allowed = server_.settings.allowOrigin;
    if (std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) return true;
    // Without TLS of its own, the page may still come by https:// through a proxy.
    const std::string host = lower(request[http::field::host]);
    return !host.empty() &&
           ((origin == "http://" + host && !server_.tls) || origin == "https://" + host);
  }

  // Where friends open the page, for a room's link. Only a trusted proxy says it speaks TLS.
  std::string InviteUrl(const Request& request) const {
    InviteFacts facts;
    facts.publicUrl = server_.settings.publicUrl;
    facts.scheme = server_.tls || (!proxy_.empty() && request.count("X-Forwarded-Proto") == 1 &&
                                   request["X-Forwarded-Proto"] == "https")
                       ? "https"
                       : "http";
    if (request.count(http::field::host) == 1)
      facts.host = CheckedHost(request[http::field::host]).value_or("");
    facts.listen = server_.settings.address;
    facts.port = server_.Endpoint().port();
    beast::error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    facts.fromLoopback = !ec && proxy_.empty() && LoopbackHost(remote.address().to_string());
    if (facts.publicUrl.empty() && facts.fromLoopback) facts.interfaces = MachineAddresses();
    return InviteBase(facts);
  }

  // The client a trusted proxy speaks for: the last address of X-Forwarded-For, the one the
  // proxy itself added (those before it are the client's to make up); the proxy's own address
  // when there is none. Empty when the header names no address.
  std::string Forwarded(const Request& request) const {
    std::string list;
    const auto [first, last] = request.equal_range("X-Forwarded-For");
    for (auto it = first; it != last; ++it) list += "," + std::string(it->value());
    if (list.empty()) return AddressKey(proxy_);
    std::string client = list.substr(list.rfind(',') + 1);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!client.empty() && blank(client.back())) client.pop_back();
    while (!client.empty() && blank(client.front())) client.erase(client.begin());
    return AddressKey(client);
  }

  // The connection ended without a whole request. Worth a line when the client sent what is no
  // request, or began one and did not finish it in time; not for an idle connection's end.
  void Unread(beast::error_code ec) {
    const bool garbled =
        ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message;
    const bool slow = ec == beast::error::timeout && parser_->got_some();
    if (server_.stopping || !(garbled || slow)) return Kill();
    server_.log.From(
        Key(nullptr),
        slow ? "request not complete within " + std::to_string(kHttpWithin.count()) + " s"
             : "unreadable request: " + ec.message(),
        Clock::now());
    // A client that timed out has lost its connection already; another is told why it ends.
    if (slow) return Kill();
    Request unread;
    unread.keep_alive(false);
    Answer(unread, http::status::bad_request, "malformed request\n", false);
  }

  // Whom a line about this connection names: its client's address key, which for a trusted
  // proxy's connection the request may give.
  std::string Key(const Request* request) const {
    if (proxy_.empty()) return slot_.Key();
    if (request)
      if (std::string from = Forwarded(*request); !from.empty()) return from;
    return AddressKey(proxy_);
  }

  // A request's target for the log: printable, without its query, and short.
  static std::string Printable(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::string out;
    for (const char c : target.substr(0, 100)) out += c > 0x20 && c < 0x7f ? c : '?';
    if (target.size() > 100) out += "...";
    return out;
  }

  static std::string Joined(const Request& request, http::field field) {
    std::string joined;
    for (auto [it, end] = request.equal_range(field); it != end; ++it) {
      if (!joined.empty()) joined += ", ";
      joined += it->value();
    }
    return joined;
  }

  // POST /test/clock?advance=MS moves the test clock; GET reads it.
  void MoveClock(const Request& request, std::string_view target) {
    uint64_t ms = 0;
    if (request.method() == http::verb::post) {
      constexpr std::string_view kKey = "?advance=";
      const size_t at = target.find(kKey);
      const std::string_view value =
          at == std::string_view::npos ? std::string_view() : target.substr(at + kKey.size());
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
          ms > kMaxClockMove)
        return Respond(request, http::status::bad_request, "advance=MS, at most 3600000\n", false);
    } else if (request.method() != http::verb::get) {
      allow_ = "GET, POST";
      return Respond(request, http::status::method_not_allowed, "only GET and POST\n", false);
    }
    body_ = server_.MoveClock(ms);
    Respond(request, http::status::ok, body_, false, "application/json");
  }

  // The page in the coding the browser takes best, or 304 when its copy is still the page.
  // Cache-Control: no-cache has the browser ask each time, so a new page is never missed.
  void ServePage(const Request& request, bool head) {
    const Page& page = server_.page;
    const bool gzip =
        !page.gzip.empty() && AcceptsGzip(Joined(request, http::field::accept_encoding));
    const std::string& tag = gzip ? page.gzipTag : page.identityTag;
    const bool kept = TagListed(Joined(request, http::field::if_none_match), tag);
    Begin(request, kept ? http::status::not_modified : http::status::ok);
    response_.set("Content-Security-Policy", page.policy);
    response_.set(http::field::etag, tag);
    response_.set(http::field::vary, "Accept-Encoding");
    // A 304 has no body and no length of its own.
    if (kept) return Write();
    response_.set(http::field::content_type, "text/html; charset=utf-8");
    if (gzip) response_.set(http::field::content_encoding, "gzip");
    Body(gzip ? page.gzip : page.identity, head);
  }

  void Respond(const Request& request, http::status status, std::string_view body, bool head,
               const char* type = "text/plain") {
    // A refusal says something about the client; a missing path says little, and every
    // browser asks for a missing /favicon.ico.
    if (int(status) >= 400 && status != http::status::not_found) {
      std::string_view text = body;
      if (text.ends_with('\n')) text.remove_suffix(1);
      server_.log.From(Key(&request),
                       std::string(request.method_string()) + " " + Printable(request.target()) +
                           ": " + std::to_string(int(status)) + " " + std::string(text),
                       Clock::now());
    }
    Answer(request, status, body, head, type);
  }

  void Answer(const Request& request, http::status status, std::string_view body, bool head,
              const char* type = "text/plain") {
    Begin(request, status);
    response_.set(http::field::content_type, type);
    if (status == http::status::method_not_allowed) response_.set(http::field::allow, allow_);
    if (status == http::status::upgrade_required) {
      response_.set(http::field::upgrade, "websocket");
      response_.set(http::field::connection, "Upgrade");
    }
    Body(body, head);
  }

  // What every answer carries: nothing of it is to be framed, sniffed, run or referred from.
  void Begin(const Request& request, http::status status) {
    response_ = {};
    response_.result(status);
    response_.version(request.version());
    response_.keep_alive(request.keep_alive() && !server_.stopping);
    response_.set(http::field::cache_control, "no-cache");
    response_.set("X-Content-Type-Options", "nosniff");
    response_.set("Referrer-Policy", "no-referrer");
    response_.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  }

  // HEAD has the length of what GET would send.
  void Body(std::string_view body, bool head) {
    if (head) {
      response_.content_length(body.size());
    } else {
      response_.body() = {body.data(), body.size()};
      response_.prepare_payload();
    }
    Write();
  }

  void Write() {
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec || !self->response_.keep_alive()) return self->Kill();
                        self->Read();
                      });
  }

  Link stream_;
  Server& server_;
  Slot slot_;
  const std::string proxy_;  // the trusted proxy this connection comes from, if it does
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::span_body<const char>> response_;
  std::string body_;  // an answer made for this request, which the response points into
  const char* allow_ = "GET, HEAD";
};

void Server::Accept() {
  acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      // Out of descriptors, most likely: wait for some to be freed instead of spinning.
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([this](beast::error_code ec) {
        if (!ec && !stopping) Accept();
      });
      return;
    }
    beast::error_code failed;
    const auto remote = socket.remote_endpoint(failed);
    if (!Full() && !failed) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // steps are small and late ones hurt
      const std::string address = PlainAddress(remote.address().to_string());
      if (Trusted(address)) {
        std::make_shared<HttpSession>(std::move(socket), *this, Slot(), address)->Start();
      } else if (const std::string key = AddressKey(address); lobby.addresses.Connect(key)) {
        // Over its address's limit, a connection is closed before it costs anything more.
        std::make_shared<HttpSession>(std::move(socket), *this, Slot(lobby.addresses, key), "")
            ->Start();
      }
    }
    Accept();
  });
}

}  // namespace

int Serve(const Settings& settings, Page page, std::ostream& out, std::ostream& log) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(settings.address, ec);
  if (ec) {
    log << "tekervo-server: --address must be an IP address, not '" << settings.address << "'\n";
    return 2;
  }
  // Anyone who can reach the server could move a manual clock.
  if (settings.manualClock && !address.is_loopback()) {
    log << "tekervo-server: --clock manual serves a loopback address only, not " << settings.address
        << "\n";
    return 2;
  }
  std::shared_ptr<ssl::context> tls;
  if (!settings.tlsCert.empty()) {
    std::string error;
    tls = LoadTls(settings.tlsCert, settings.tlsKey, error);
    if (!tls) {
      log << "tekervo-server: " << error << "\n";
      return 2;
    }
  }
  asio::io_context io(1);
  // Made before the server and ended after it, so that its last lines are written too.
  Log lines(log, settings.logLinesPerMinute);
  Server server(io, settings, std::move(page), lines, tls);
  if (const std::string error = server.Listen({address, settings.port}); !error.empty()) {
    lines.Line("tekervo-server: cannot listen on " + settings.address + " port " +
               std::to_string(settings.port) + ": " + error);
    return 1;
  }
  const tcp::endpoint bound = server.Endpoint();
  const std::string host =
      address.is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  out << "tekervo-server: serving " << (tls ? "https" : "http") << "://" << host << ":"
      << bound.port() << "/" << std::endl;

  if (std::string error; !server.Join(error)) {
    lines.Line("tekervo-server: " + error);
    return 2;
  }
  server.Start();
  io.run();
  // Whatever outlived the stop deadline is ended by force and its handlers run out, so that no
  // connection outlives the server it points to.
  for (int round = 0; round < 3 && !server.Drained(); ++round) {
    server.Drain();
    io.restart();
    io.run_for(200ms);
  }
  if (!server.Drained()) {
    // Never seen; leaving without tearing down beats tearing down what is still in use.
    out.flush();
    lines.Close();
    std::_Exit(0);
  }
  return 0;
}

}  // namespace tekervo::server
