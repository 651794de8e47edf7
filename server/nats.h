// NATS's C client on the server's one Asio thread, knowing nothing of rooms. Its callbacks only
// copy what arrived and post it to the thread. Writes to JetStream go as plain publishes with a
// reply subject of this client's, so that none of them blocks the thread; the calls that block
// (making streams, reading one, purging) run one after another on a worker of their own and post
// their results back.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "wire.h"

struct __natsConnection;
struct __jsCtx;
struct __natsSubscription;
struct __natsMsg;

namespace tekervo::server {

class Nats {
 public:
  // A message as it arrived on a subscription.
  struct Received {
    std::string subject, reply;
    wire::Bytes data;
    bool noResponders = false;  // the answer to a request nobody listens to
  };
  using OnMessage = std::function<void(const Received&)>;

  // What a request was answered: for a write to JetStream, the sequence it was stored at or why
  // it was refused.
  struct Answer {
    bool answered = false;      // false: no answer in time, or NATS unreachable
    bool noResponders = false;  // a request nobody listens to
    uint64_t seq = 0;
    int error = 0;           // JetStream's error code, -1 when it gave none
    bool wrongLast = false;  // refused for the expected last sequence...
    uint64_t last = 0;       // ...which is this one, when JetStream says
    wire::Bytes data;
  };
  using Then = std::function<void(Answer)>;

  // A stream: its subjects, where it is kept and for how long; -1 for no limit.
  struct Stream {
    const char* name;
    std::string subjects;
    bool inMemory = false;
    int64_t perSubject = -1;
    std::chrono::nanoseconds age{};
    int64_t maxBytes = -1;
    int replicas = 1;
  };
  // A stream's message, as read from it.
  struct Record {
    uint64_t seq = 0;
    wire::Bytes data;
  };
  // A subject's messages in a stream, first to last.
  struct Records {
    bool found = false;  // the subject has any
    bool whole = false;  // all of them, through the last there was when asked
    uint64_t last = 0;   // the sequence of that last one
    std::vector<wire::Bytes> data;
  };

  // `name` names the connection to NATS and this client's reply subjects.
  Nats(boost::asio::io_context& io, Log& log, std::string name);
  ~Nats();
  Nats(const Nats&) = delete;
  Nats& operator=(const Nats&) = delete;

  // Connects to any of `urls` (separated by commas), going on trying in the background while
  // NATS is unreachable; an address it cannot use at all is an error.
  bool Connect(const std::string& urls, std::string& error);
  // Called on the thread when NATS becomes unreachable, and again when it is back.
  std::function<void(bool reachable)> onReachable = [](bool) {};

  // The subscription's messages go to `f`, on the thread, until Unsubscribe; 0 when NATS would
  // not take it.
  uint64_t Subscribe(const std::string& subject, OnMessage f);
  void Unsubscribe(uint64_t subscription);

  void Publish(const std::string& subject, std::span<const uint8_t> data);
  // Publishes with a reply subject of this client's; `then` gets the answer, or none in time.
  void Ask(const std::string& subject, std::span<const uint8_t> data, Then then);
  // A write to a stream, refused unless the subject's last sequence is `last` (0: none yet);
  // with an `id`, a copy written again within the stream's window is stored once.
  void Write(const std::string& subject, std::span<const uint8_t> data, uint64_t last,
             const std::string& id, Then then);

  // The blocking calls, on the worker; their results come back on the thread.
  // Makes (or updates) the streams once NATS is there, trying on until they are made.
  void MakeStreams(std::vector<Stream> streams, std::function<void()> made);
  void ReadLast(const char* stream, const std::string& subject,
                std::function<void(std::optional<Record>)> then);
  void ReadAll(const char* stream, const std::string& subject, std::function<void(Records)> then);
  void Purge(const char* stream, const std::string& subject);
  // Purges at once, blocking the thread for at most `waitMs`: for stopping.
  void PurgeNow(const char* stream, const std::string& subject, int waitMs);

  // Runs `f` on the thread, soon or after `wait`, unless the client has stopped meanwhile.
  template <typename F>
  void Post(F f) {
    boost::asio::post(io_, [a = alive_, f = std::move(f)]() mutable {
      if (*a) f();
    });
  }
  template <typename F>
  void After(std::chrono::milliseconds wait, F f) {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, wait);
    timer->async_wait([timer, a = alive_, f = std::move(f)](boost::system::error_code ec) mutable {
      if (!ec && *a) f();
    });
  }
  // A line of the server's log about NATS.
  void Line(const std::string& what);

  // Sends what is on its way, then ends the worker and every callback still to come.
  void EndJobs();
  // Lets go of every subscription and the connection.
  void Close();

 private:
  static void OnMessageThread(__natsConnection*, __natsSubscription* sub, __natsMsg* msg,
                              void* closure);
  static void OnDisconnected(__natsConnection*, void* closure);
  static void OnReconnected(__natsConnection*, void* closure);
  void Reachable(bool reachable);
  void Arrived(uint64_t subscription, Received message);
  void Answered(const Received& message);
  void Ask(const std::string& subject, std::span<const uint8_t> data,
           const std::vector<std::pair<const char*, std::string>>& headers, Then then);
  void Expire();
  void Job(std::function<void()> f);
  void Work();
  bool MakeStream(const Stream& s, std::string& error);
  std::optional<Record> Last(const char* stream, const std::string& subject);

  boost::asio::io_context& io_;
  Log& log_;
  const std::string name_, inbox_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  __natsConnection* nc_ = nullptr;
  __jsCtx* js_ = nullptr;
  bool unreachable_ = false;  // NATS is, as far as we know

  // Subscriptions: their callbacks on the thread, and which is which to NATS's threads.
  uint64_t subscribed_ = 0;
  struct Subscription {
    __natsSubscription* sub;
    std::shared_ptr<const OnMessage> f;  // shared: a callback may end its own subscription
  };
  std::map<uint64_t, Subscription> subscriptions_;
  std::mutex routesMutex_;
  std::map<__natsSubscription*, uint64_t> routes_;

  struct Asking {
    std::chrono::steady_clock::time_point until;
    Then then;
  };
  uint64_t asked_ = 0;
  std::map<uint64_t, Asking> asking_;
  boost::asio::steady_timer expiry_;

  std::thread worker_;
  std::deque<std::function<void()>> jobs_;
  std::mutex jobsMutex_;
  std::condition_variable jobsReady_;
  bool jobsEnd_ = false;
  bool closed_ = false;
};

}  // namespace tekervo::server
