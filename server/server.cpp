// The room server: it accepts connections, gives each the context of its kind, steps the rooms
// on one timer, reads its certificate again on SIGHUP and stops on SIGTERM; one thread.
#include "server.h"

// Boost 1.74's Asio uses std::exchange without its header under C++20.
#include <utility>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "addresses.h"
#include "cluster.h"
#include "connection.h"
#include "http.h"
#include "http_session.h"
#include "lobby.h"
#include "log.h"
#include "page.h"
#include "tls.h"
#include "trig_tables.h"

namespace tekervo::server {

namespace {

using namespace std::chrono_literals;

// Stopping waits this long for the peers to take their Refuse and close.
constexpr auto kStopWithin = 2s;
// After a failed accept (out of descriptors), before trying again.
constexpr auto kAcceptRetry = 100ms;

class Server : public PeerContext, public HttpContext {
 public:
  Server(asio::io_context& io, const Settings& settings, Page page, Log& log,
         std::shared_ptr<ssl::context> tls)
      : settings_(settings),
        page_(std::move(page)),
        tls_(std::move(tls)),
        tables_(wire::TablesDigest(kSinDegrees, kCosDegrees)),
        log_(log),
        lobby_(settings, log.Stream()),
        io_(io),
        acceptor_(io),
        step_(io),
        retry_(io),
        deadline_(io),
        signals_(io, SIGINT, SIGTERM),
        hangup_(io, SIGHUP) {
    // Input goes out at once, in one step for whatever arrived together.
    lobby_.onNews = [this] {
      asio::post(io_, [this] {
        if (!stopping_) lobby_.Flush();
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

  // One of a cluster: its rooms' logs kept in JetStream, its peers' rooms wherever they are.
  bool Join(std::string& error) {
    if (settings_.nats.empty()) return true;
    cluster_ = std::make_unique<Cluster>(io_, settings_, lobby_, log_, [this] { return Now(); });
    lobby_.SetStore(cluster_.get());
    return cluster_->Start(error);
  }

  void Start() {
    signals_.async_wait([this](beast::error_code ec, int) {
      if (!ec) Stop();
    });
    Hangup();
    Accept();
    nextStep_ = Clock::now();
    if (!settings_.manualClock) lobby_.SetGrid(nextStep_);
    Tick();
  }

  // Connections that are left when the loop has ended are ended by force, so that their
  // handlers can run and free them before the server goes.
  void Drain() {
    auto left = connections_;
    for (Connection* c : left) c->Kill();
  }
  bool Drained() const { return connections_.empty(); }

  // Context.
  const Settings& settings() const override { return settings_; }
  Log& log() override { return log_; }
  bool Stopping() const override { return stopping_; }
  void Opened(Connection& c) override { connections_.insert(&c); }
  void Ended(Connection& c) override {
    connections_.erase(&c);
    if (stopping_ && connections_.empty()) deadline_.cancel();
  }

  // PeerContext.
  Lobby& lobby() override { return lobby_; }
  Cluster* cluster() override { return cluster_.get(); }
  // What the rooms' clocks read: the steady clock, or the test's.
  Clock::time_point Now() const override {
    return settings_.manualClock ? started_ + std::chrono::milliseconds(manualMs_) : Clock::now();
  }
  uint64_t Tables() const override { return tables_; }
  // In a cluster, peers are sent to come back to another server.
  wire::Refusal Leaving() const override {
    return cluster_ ? wire::Refusal::Moved : wire::Refusal::Closing;
  }
  void Count(int peers, ptrdiff_t queued) override {
    peers_ += size_t(peers);
    lobby_.CountQueued(queued);
  }

  // HttpContext.
  const Page& page() const override { return page_; }
  std::shared_ptr<ssl::context> Tls() const override { return tls_; }
  unsigned Port() const override { return Endpoint().port(); }
  Addresses& addresses() override { return lobby_.addresses; }
  PeerContext& peers() override { return *this; }
  // Every room confirms its log up to the new time at once.
  std::string MoveClock(uint64_t ms) override {
    manualMs_ += ms;
    lobby_.Step(Now());
    return ClockAnswer(manualMs_, lobby_.States(), lobby_.HistoryBytes(), lobby_.Queued(), peers_);
  }

 private:
  void Accept();

  bool Full() const {
    return connections_.size() >= settings_.maxRooms * settings_.maxPeers + 1024;
  }
  bool Trusted(const std::string& address) const {
    return std::any_of(settings_.trustProxy.begin(), settings_.trustProxy.end(),
                       [&](const std::string& proxy) { return PlainAddress(proxy) == address; });
  }

  // A step for every room whose time has moved, on the grid the rooms' clocks start on: each
  // one's `through` a whole number of steps in the room's time.
  void Tick() {
    const auto step = std::chrono::milliseconds(settings_.stepMs);
    nextStep_ += step;
    const auto now = Clock::now();
    // Late by more than a step (a stalled machine): the next one is the grid's next.
    if (nextStep_ < now) nextStep_ += (now - nextStep_) / step * step + step;
    step_.expires_at(nextStep_);
    step_.async_wait([this](beast::error_code ec) {
      if (ec || stopping_) return;
      lobby_.Step(settings_.manualClock ? Now() : nextStep_);
      Tick();
    });
  }

  // SIGHUP reads the certificate and key again, for the connections still to come: those open
  // keep theirs. A pair that does not do keeps the one before.
  void Hangup() {
    hangup_.async_wait([this](beast::error_code ec, int) {
      if (ec || stopping_) return;
      if (!tls_) {
        log_.Line("tekervo-server: SIGHUP: no certificate to read again");
      } else if (std::string error;
                 auto fresh = LoadTls(settings_.tlsCert, settings_.tlsKey, error)) {
        tls_ = std::move(fresh);
        log_.Line("tekervo-server: SIGHUP: certificate read again from " + settings_.tlsCert);
      } else {
        log_.Line("tekervo-server: SIGHUP: " + error + "; serving on with the one read before");
      }
      Hangup();
    });
  }

  void Stop() {
    if (stopping_) return;
    stopping_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    hangup_.cancel();
    step_.cancel();
    retry_.cancel();
    lobby_.CloseAll(Leaving());
    auto left = connections_;
    for (Connection* c : left) c->Stop();
    if (cluster_) cluster_->Stop();
    if (connections_.empty()) return;
    deadline_.expires_after(kStopWithin);
    deadline_.async_wait([this](beast::error_code ec) {
      if (!ec) Drain();
    });
  }

  const Settings& settings_;
  const Page page_;
  // What new connections shake hands with; null without TLS.
  std::shared_ptr<ssl::context> tls_;
  const uint64_t tables_;
  Log& log_;
  Lobby lobby_;
  std::unique_ptr<Cluster> cluster_;
  bool stopping_ = false;
  size_t peers_ = 0;  // Peer objects alive, their connections open or not yet freed
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer step_, retry_, deadline_;
  asio::signal_set signals_, hangup_;
  Clock::time_point nextStep_;
  std::unordered_set<Connection*> connections_;
  const Clock::time_point started_ = Clock::now();
  uint64_t manualMs_ = 0;  // the test clock, from the start
};

void Server::Accept() {
  acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
    if (stopping_) return;
    if (ec) {
      // Out of descriptors, most likely: wait for some to be freed instead of spinning.
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([this](beast::error_code ec) {
        if (!ec && !stopping_) Accept();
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
      } else if (const std::string key = AddressKey(address); lobby_.addresses.Connect(key)) {
        // Over its address's limit, a connection is closed before it costs anything more.
        std::make_shared<HttpSession>(std::move(socket), *this, Slot(lobby_.addresses, key), "")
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
