// The server tests' harness: the real tekervo-server as a child process on the loopback, and
// clients that run their own io_context for a bounded time on every wait.
#include "server_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "trig_tables.h"

extern char** environ;

namespace tekervo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

std::string TempPath(const char* stem) {
  std::string path = ::testing::TempDir() + stem + "XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds within) {
  const auto deadline = Steady::now() + within;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 || Steady::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

namespace {

pid_t Spawn(const std::vector<std::string>& args, int outFd, const std::string& errPath,
            int errFd = -1) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  if (errFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

pid_t Start(const std::vector<std::string>& args, const std::string& errPath) {
  return Spawn(args, -1, errPath);
}

std::string WritePage() {
  static const std::string path = [] {
    const std::string p = TempPath("page");
    std::ofstream page(p, std::ios::binary);
    // The policy as the page maker writes it; enough text that gzip makes it smaller.
    page << "<!doctype html>\n<meta http-equiv=\"Content-Security-Policy\" "
            "content=\"default-src 'none'; script-src 'none'\">\n<title>Tekervo</title>\n";
    for (int i = 0; i < 40; ++i) page << "<p>Kanyar - L\xc3\xb6v\xc3\xa9s " << i << "</p>\n";
    return p;
  }();
  return path;
}

ServerProcess::ServerProcess(std::vector<std::string> options, const std::string& address,
                             int logFd) {
  logPath_ = TempPath("server-log");
  std::vector<std::string> args = {TEKERVO_SERVER,
                                   "--page",
                                   WritePage(),
                                   "--port",
                                   "0",
                                   "--address",
                                   address.empty() ? "127.0.0.1" : address};
  args.insert(args.end(), options.begin(), options.end());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return;
  }
  pid_ = Spawn(args, fds[1], logPath_, logFd);
  close(fds[1]);
  out_ = fds[0];
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot start " << TEKERVO_SERVER;
    return;
  }
  // The first line says where it serves.
  const auto deadline = Steady::now() + 10s;
  while (line_.find('\n') == std::string::npos && Steady::now() < deadline) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) break;
    line_.append(buf, size_t(n));
  }
  const size_t colon = line_.rfind(':');
  if (line_.rfind("tekervo-server: serving http", 0) != 0 || colon == std::string::npos) {
    ADD_FAILURE() << "expected the serving line, got '" << line_ << "'; log: " << Log();
    return;
  }
  port_ = uint16_t(std::atoi(line_.c_str() + colon + 1));
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitFor(pid_, 5s);
  }
  if (out_ >= 0) close(out_);
  std::remove(logPath_.c_str());
}

int ServerProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  auto code = WaitFor(pid_, 10s);
  if (!code) {
    kill(pid_, SIGKILL);
    WaitFor(pid_, 5s);
  }
  pid_ = -1;
  return code.value_or(-1);
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  WaitFor(pid_, 5s);
  pid_ = -1;
}

std::string ServerProcess::Log() const {
  return ReadFile(logPath_);
}

bool ServerProcess::WaitForLog(const std::string& text, std::chrono::milliseconds within) const {
  const auto deadline = Steady::now() + within;
  while (Log().find(text) == std::string::npos) {
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Ran RunServer(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TEKERVO_SERVER};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string errPath = TempPath("server-err");
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  Ran ran;
  const pid_t pid = Spawn(argv, devnull, errPath);
  close(devnull);
  if (pid > 0) {
    const auto code = WaitFor(pid, 10s);
    if (!code) kill(pid, SIGKILL), WaitFor(pid, 5s);
    ran.code = code.value_or(-1);
  }
  ran.err = ReadFile(errPath);
  std::remove(errPath.c_str());
  return ran;
}

std::string Describe(const Got& got) {
  std::ostringstream s;
  if (const auto* w = std::get_if<wire::Welcome>(&got)) {
    s << "Welcome{" << w->code << ", peer " << w->peer << "}";
  } else if (const auto* st = std::get_if<wire::Step>(&got)) {
    s << (st->history ? "history " : "") << "Step{through " << st->through << ", "
      << st->events.size() << " events}";
  } else if (const auto* r = std::get_if<wire::Refuse>(&got)) {
    s << "Refuse{" << int(r->reason) << "}";
  } else if (std::holds_alternative<wire::Ticket>(got)) {
    s << "Ticket";
  } else if (const auto* c = std::get_if<Closed>(&got)) {
    s << "close " << c->code << " '" << c->reason << "'";
  } else if (std::holds_alternative<Undecodable>(got)) {
    s << "a message that does not decode";
  } else {
    s << "nothing in time";
  }
  return s.str();
}

template <typename Op>
beast::error_code Client::Await(Op op, std::chrono::milliseconds within) {
  std::optional<beast::error_code> result;
  op([&result](beast::error_code ec, auto&&...) { result = ec; });
  io_.restart();
  const auto deadline = Steady::now() + within;
  while (!result && Steady::now() < deadline) io_.run_one_until(deadline);
  if (!result) {
    // Whatever was under way ends with the socket; its handler then runs.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    io_.restart();
    io_.run_for(1s);
    closed_ = true;
    return beast::error::timeout;
  }
  return *result;
}

Client::Client(uint16_t port, const std::string& host) : ws_(io_) {
  if (const auto ec = Open(port, host, {}))
    ADD_FAILURE() << "cannot open /room on port " << port << ": " << ec.message();
}

Client::Client(uint16_t port, const Dial& dial) : ws_(io_) {
  Open(port, "127.0.0.1", dial);
}

beast::error_code Client::Open(uint16_t port, const std::string& host, const Dial& dial) {
  const tcp::endpoint to(asio::ip::make_address(host), port);
  auto& socket = beast::get_lowest_layer(ws_).socket();
  beast::error_code ec;
  if (!dial.from.empty() || dial.receiveBuffer) {
    socket.open(to.protocol(), ec);
    if (!ec && !dial.from.empty()) socket.bind({asio::ip::make_address(dial.from), 0}, ec);
    if (!ec && dial.receiveBuffer)
      socket.set_option(asio::socket_base::receive_buffer_size(dial.receiveBuffer), ec);
    if (ec) return ec;
  }
  ec = Await(
      [&](auto handler) { beast::get_lowest_layer(ws_).async_connect(to, std::move(handler)); },
      5s);
  ws_.set_option(websocket::stream_base::decorator([headers = dial.headers](auto& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  websocket::response_type response;
  if (!ec) {
    ec = Await(
        [&](auto handler) { ws_.async_handshake(response, host, "/room", std::move(handler)); },
        5s);
  }
  answer_ = !ec ? 101 : ec == websocket::error::upgrade_declined ? int(response.result_int()) : 0;
  if (ec) {
    closed_ = true;
    return ec;
  }
  ws_.binary(true);
  connected_ = true;
  return ec;
}

Client::~Client() {
  if (!connected_ || closed_) return;
  Await([this](auto done) { ws_.async_close(beast::websocket::close_code::normal, done); }, 2s);
}

void Client::Drop() {
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  closed_ = true;
}

void Client::Send(const wire::Bytes& bytes) {
  if (closed_) return;
  ws_.binary(true);
  // The server may already have closed; what it said is read by Next.
  Await([&](auto handler) { ws_.async_write(asio::buffer(bytes), std::move(handler)); }, 5s);
}

void Client::SendText(const std::string& text) {
  if (closed_) return;
  ws_.text(true);
  Await([&](auto handler) { ws_.async_write(asio::buffer(text), std::move(handler)); }, 5s);
  ws_.binary(true);
}

void Client::SendFrames(const std::vector<wire::Bytes>& frames, bool end) {
  ws_.binary(true);
  for (size_t i = 0; i < frames.size() && !closed_; ++i) {
    const bool last = end && i + 1 == frames.size();
    Await(
        [&](auto handler) {
          ws_.async_write_some(last, asio::buffer(frames[i]), std::move(handler));
        },
        5s);
  }
}

void Client::Ping() {
  if (closed_) return;
  Await([&](auto handler) { ws_.async_ping({}, std::move(handler)); }, 5s);
}

Got Client::Next(std::chrono::milliseconds within) {
  if (closed_) return Closed{int(ws_.reason().code), std::string(ws_.reason().reason.c_str())};
  in_.clear();
  const auto ec = Await([&](auto handler) { ws_.async_read(in_, std::move(handler)); }, within);
  if (ec == beast::error::timeout) return TimedOut{};
  if (ec) {
    closed_ = true;
    return Closed{int(ws_.reason().code), std::string(ws_.reason().reason.c_str())};
  }
  const auto data = in_.cdata();
  const auto m =
      wire::DecodeServer({static_cast<const uint8_t*>(data.data()), data.size()}, confirmed_);
  if (!m) return Undecodable{};
  if (const auto* step = std::get_if<wire::Step>(&*m)) confirmed_ = step->through;
  return std::visit([](const auto& v) -> Got { return v; }, *m);
}

namespace {

// A connection's socket bound to `from` before it connects.
beast::error_code Bind(beast::tcp_stream& stream, const std::string& from) {
  beast::error_code ec;
  if (from.empty()) return ec;
  stream.socket().open(tcp::v4(), ec);
  if (!ec) stream.socket().bind({asio::ip::make_address(from), 0}, ec);
  return ec;
}

}  // namespace

http::response<http::string_body> Http(uint16_t port, http::verb method, const std::string& target,
                                       const Headers& headers, const std::string& from) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::empty_body> request(method, target, 11);
  request.set(http::field::host, "127.0.0.1");
  // A header named twice is sent twice; the first of a name replaces the default.
  for (auto h = headers.begin(); h != headers.end(); ++h) {
    const bool again = std::any_of(
        headers.begin(), h, [&](const auto& e) { return beast::iequals(e.first, h->first); });
    if (again)
      request.insert(h->first, h->second);
    else
      request.set(h->first, h->second);
  }
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);
  // A gzip body is compared as it came.
  parser.body_limit(64 << 20);
  beast::flat_buffer buffer;
  beast::error_code failed = Bind(stream, from);
  EXPECT_FALSE(failed) << "cannot bind to " << from << ": " << failed.message();
  if (failed) return {};
  stream.expires_after(5s);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                       [&](beast::error_code ec) {
                         if (ec) return void(failed = ec);
                         http::async_write(stream, request, [&](beast::error_code ec, size_t) {
                           if (ec) return void(failed = ec);
                           http::async_read(stream, buffer, parser,
                                            [&](beast::error_code ec, size_t) { failed = ec; });
                         });
                       });
  io.run();
  EXPECT_FALSE(failed) << method << " " << target << ": " << failed.message();
  return parser.release();
}

std::string Raw(uint16_t port, const std::string& bytes, const std::string& from) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  std::string got;
  std::array<char, 4096> chunk;
  std::function<void(beast::error_code, size_t)> read = [&](beast::error_code ec, size_t n) {
    got.append(chunk.data(), n);
    if (!ec) stream.async_read_some(asio::buffer(chunk), read);
  };
  beast::error_code failed = Bind(stream, from);
  EXPECT_FALSE(failed) << "cannot bind to " << from << ": " << failed.message();
  if (failed) return got;
  stream.expires_after(5s);
  stream.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
        if (ec) return void(failed = ec);
        asio::async_write(stream, asio::buffer(bytes), [&](beast::error_code ec, size_t) {
          if (ec) return void(failed = ec);
          read({}, 0);
        });
      });
  io.run();
  EXPECT_FALSE(failed) << "raw bytes to port " << port << ": " << failed.message();
  return got;
}

std::string ReadClock(uint16_t port) {
  const auto answer = Http(port, http::verb::get, "/test/clock");
  EXPECT_EQ(answer.result(), http::status::ok) << answer.body();
  return answer.body();
}

uint64_t ClockField(const std::string& json, const std::string& name) {
  // The top-level fields come after the rooms' list.
  const size_t rooms = json.rfind(']');
  const std::string key = "\"" + name + "\":";
  const size_t at = json.find(key, rooms == std::string::npos ? 0 : rooms);
  EXPECT_NE(at, std::string::npos) << name << " in " << json;
  return at == std::string::npos ? 0 : std::stoull(json.substr(at + key.size()));
}

wire::Hello MakeHello(int width, int height) {
  wire::Hello hello;
  hello.tables = wire::TablesDigest(kSinDegrees, kCosDegrees);
  hello.make = true;
  hello.screenWidth = width;
  hello.screenHeight = height;
  return hello;
}

wire::Hello JoinHello(const std::string& code) {
  wire::Hello hello;
  hello.tables = wire::TablesDigest(kSinDegrees, kCosDegrees);
  hello.code = code;
  return hello;
}

wire::Hello ResumeHello(const std::string& code, uint32_t peer, uint64_t ticket) {
  wire::Hello hello = JoinHello(code);
  hello.resume = true;
  hello.peer = peer;
  hello.ticket = ticket;
  return hello;
}

std::optional<Entered> Enter(Client& client, const wire::Hello& hello, const wire::Bytes& then) {
  client.Send(wire::Encode(hello));
  if (!then.empty()) client.Send(then);
  Entered entered;
  Got got = client.Next();
  if (const auto* w = std::get_if<wire::Welcome>(&got)) {
    entered.welcome = *w;
  } else {
    ADD_FAILURE() << "expected a Welcome, got " << Describe(got);
    return std::nullopt;
  }
  got = client.Next();
  if (const auto* t = std::get_if<wire::Ticket>(&got)) {
    entered.ticket = t->ticket;
  } else {
    ADD_FAILURE() << "expected a Ticket, got " << Describe(got);
    return std::nullopt;
  }
  for (int i = 0; i < 100'000; ++i) {
    got = client.Next();
    const auto* step = std::get_if<wire::Step>(&got);
    if (!step) {
      ADD_FAILURE() << "expected the history and a live step, got " << Describe(got);
      return std::nullopt;
    }
    if (!step->history) {
      entered.firstLive = *step;
      return entered;
    }
    entered.history.push_back(*step);
  }
  ADD_FAILURE() << "the history did not end";
  return std::nullopt;
}

}  // namespace tekervo::test
