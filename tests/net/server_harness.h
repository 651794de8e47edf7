// What the server's end-to-end tests drive it with: the real binary started on a free loopback
// port and stopped again, and small WebSocket and HTTP clients whose every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Boost 1.74's Asio uses std::exchange without its header under C++20.
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "wire.h"

namespace tekervo::test {

using namespace std::chrono_literals;

// A page to serve: a few bytes are enough to know them again.
std::string WritePage();

class ServerProcess {
 public:
  // Starts tekervo-server on port 0 with the page and these options; fails the test unless it
  // says where it serves. With `logFd` its stderr goes there instead of to Log().
  explicit ServerProcess(std::vector<std::string> options = {}, const std::string& address = "",
                         int logFd = -1);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const std::string& Line() const { return line_; }
  // SIGTERM, then the exit code; -1 when it had to be killed.
  int Stop();
  // SIGKILL: gone at once, as a machine that dies.
  void Kill();
  // Everything the server has logged so far.
  std::string Log() const;
  // Waits until the log holds `text`. The log reaches the file through a thread of the
  // server's own, later than the event on a busy machine.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds within = 30s) const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string logPath_;
  std::string line_;
  uint16_t port_ = 0;
};

// Starts a program with these arguments, its stderr to `errPath`; -1 when it cannot.
pid_t Start(const std::vector<std::string>& args, const std::string& errPath);
// Waits for a child with a bound: its exit code, 128 + its signal, or nullopt while it runs.
std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds within);
// A file of its own in the tests' temporary folder.
std::string TempPath(const char* stem);

// Runs the program to its end with these arguments: its exit code and what it wrote to stderr.
struct Ran {
  int code = -1;
  std::string err;
};
Ran RunServer(const std::vector<std::string>& args);

struct Closed {
  int code = 0;
  std::string reason;
};
struct Undecodable {};
struct TimedOut {};
using Got = std::variant<wire::Welcome, wire::Step, wire::Refuse, wire::Ticket, Closed, Undecodable,
                         TimedOut>;
std::string Describe(const Got& got);

using Headers = std::vector<std::pair<std::string, std::string>>;

// How a client reaches the server: from which loopback address, with which extra headers.
struct Dial {
  std::string from;  // the client's own address; any when empty
  Headers headers;
  int receiveBuffer = 0;  // the socket's SO_RCVBUF, when not 0
};
inline Dial From(const std::string& address) {
  return {.from = address, .headers = {}};
}

// A peer on /room. Steps are decoded against the last one, as a client must.
class Client {
 public:
  explicit Client(uint16_t port, const std::string& host = "127.0.0.1");
  // A client the server may turn away: no test failure when it does, Answer() says how.
  Client(uint16_t port, const Dial& dial);
  // Closes as a client that is done with the room: it has left.
  ~Client();
  // The connection ends without a goodbye, as a lost network's: the peer is only away.
  void Drop();
  bool Connected() const { return connected_; }
  // The HTTP status of the answer to the upgrade (101 when it was taken); 0 when the server
  // closed the connection without an answer.
  int Answer() const { return answer_; }
  void Send(const wire::Bytes& bytes);
  void SendText(const std::string& text);
  // A binary message in frames of these bytes each, the first frame and then continuations;
  // without `end` the last frame does not end the message.
  void SendFrames(const std::vector<wire::Bytes>& frames, bool end = true);
  void Ping();
  Got Next(std::chrono::milliseconds within = 5s);
  uint64_t Confirmed() const { return confirmed_; }

 private:
  template <typename Op>
  boost::beast::error_code Await(Op op, std::chrono::milliseconds within);
  boost::beast::error_code Open(uint16_t port, const std::string& host, const Dial& dial);

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer in_;
  bool connected_ = false;
  bool closed_ = false;
  uint64_t confirmed_ = 0;
  int answer_ = 0;
};

// The test clock's answer (GET /test/clock), and one top-level number of it.
std::string ReadClock(uint16_t port);
uint64_t ClockField(const std::string& json, const std::string& name);

// One HTTP request on a connection of its own, from the loopback address `from` (any when empty).
boost::beast::http::response<boost::beast::http::string_body> Http(uint16_t port,
                                                                   boost::beast::http::verb method,
                                                                   const std::string& target,
                                                                   const Headers& headers = {},
                                                                   const std::string& from = "");
// Bytes that need not be HTTP, on a connection of their own; what came back until the server
// closed it or 5 s passed.
std::string Raw(uint16_t port, const std::string& bytes, const std::string& from = "");

// The Hello of a client that steers as the server expects.
wire::Hello MakeHello(int width = 1024, int height = 768);
wire::Hello JoinHello(const std::string& code);
wire::Hello ResumeHello(const std::string& code, uint32_t peer, uint64_t ticket);

// A welcomed peer: its Welcome, and the history steps up to the first live one.
struct Entered {
  wire::Welcome welcome;
  uint64_t ticket = 0;
  std::vector<wire::Step> history;
  wire::Step firstLive;
};
// Sends the Hello and reads its Welcome, Ticket and the history until the first live step;
// nullopt (with a test failure) otherwise. `then` goes right behind the Hello: with the test
// clock, input is what brings a resumed peer its first live step.
std::optional<Entered> Enter(Client& client, const wire::Hello& hello,
                             const wire::Bytes& then = {});

// Reads live steps until one holds an event matching `match`; the steps read are appended to
// `seen`. Fails the test after `within`.
template <typename Match>
bool ReadUntil(Client& client, std::vector<wire::Step>& seen, Match match,
               std::chrono::milliseconds within = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    Got got = client.Next(std::max(left, std::chrono::milliseconds(1)));
    const auto* step = std::get_if<wire::Step>(&got);
    if (!step) {
      ADD_FAILURE() << "expected a step, got " << Describe(got);
      return false;
    }
    seen.push_back(*step);
    for (const wire::Event& e : step->events)
      if (match(e)) return true;
  }
  ADD_FAILURE() << "the awaited event did not come within " << within.count() << " ms";
  return false;
}

}  // namespace tekervo::test
