// tekervo-server end to end on the loopback: the page, rooms made and joined, the same steps for
// every peer, the history of a late joiner, refusals of bad input, digests, limits and stopping.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "server_harness.h"

namespace tekervo::test {
namespace {

namespace http = boost::beast::http;
using wire::Event;
using wire::Input;
using wire::Refusal;

// What a peer is told when it is refused: the refusal (with the wait it names, when `waitS` is
// not -1), then the close with its code.
void ExpectRefused(Client& client, Refusal reason, int closeCode, const std::string& what,
                   int64_t waitS = -1) {
  for (int i = 0; i < 100'000; ++i) {
    Got got = client.Next();
    // A welcomed peer may still have steps on their way.
    if (std::holds_alternative<wire::Step>(got) || std::holds_alternative<wire::Welcome>(got) ||
        std::holds_alternative<wire::Ticket>(got))
      continue;
    const auto* refuse = std::get_if<wire::Refuse>(&got);
    ASSERT_TRUE(refuse) << what << ": expected Refuse{" << int(reason) << "}, got "
                        << Describe(got);
    EXPECT_EQ(int(refuse->reason), int(reason)) << what;
    if (waitS >= 0) {
      EXPECT_EQ(refuse->waitS, waitS) << what << ": the wait";
    }
    got = client.Next();
    const auto* closed = std::get_if<Closed>(&got);
    ASSERT_TRUE(closed) << what << ": expected the close, got " << Describe(got);
    EXPECT_EQ(closed->code, closeCode) << what << " (reason '" << closed->reason << "')";
    EXPECT_FALSE(closed->reason.empty()) << what;
    return;
  }
  FAIL() << what << ": no refusal";
}

// Every event of the live steps, in the order received; each step's events lie after the
// step before it and no later than its own `through`.
std::vector<Event> EventsOf(const std::vector<wire::Step>& steps, uint64_t after) {
  std::vector<Event> events;
  uint64_t previous = after;
  for (const wire::Step& s : steps) {
    EXPECT_GE(s.through, previous);
    for (const Event& e : s.events) {
      EXPECT_GT(e.time, previous);
      EXPECT_LE(e.time, s.through);
      if (!events.empty()) {
        EXPECT_GE(e.time, events.back().time);
      }
      events.push_back(e);
    }
    previous = s.through;
  }
  return events;
}

bool IsKey(const Event& e, uint32_t peer, uint8_t key) {
  return e.peer == peer && e.kind == Input::KeyDown && e.arg == key;
}

wire::Bytes Key(uint8_t key) {
  return wire::Encode(wire::InputMessage{Input::KeyDown, key});
}

bool HasIpv6Loopback() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(boost::asio::ip::tcp::v6(), ec);
  if (!ec) probe.bind({boost::asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

std::string MoveClock(uint16_t port, int ms) {
  const auto moved = Http(port, http::verb::post, "/test/clock?advance=" + std::to_string(ms));
  EXPECT_EQ(moved.result(), http::status::ok) << moved.body();
  return moved.body();
}

// Waits until the test clock says `field` is `value`; the last value seen.
uint64_t AwaitClockField(uint16_t port, const std::string& field, uint64_t value) {
  uint64_t seen = 0;
  for (int i = 0; i < 1000; ++i) {
    seen = ClockField(ReadClock(port), field);
    if (seen == value) break;
    std::this_thread::sleep_for(10ms);
  }
  return seen;
}

TEST(Page, ServedAtTheRootOnly) {
  ServerProcess server;
  std::ifstream in(WritePage(), std::ios::binary);
  const std::string page{std::istreambuf_iterator<char>(in), {}};

  const auto get = Http(server.Port(), http::verb::get, "/");
  EXPECT_EQ(get.result(), http::status::ok);
  EXPECT_EQ(get.body(), page);
  EXPECT_EQ(get[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(get[http::field::cache_control], "no-cache");
  EXPECT_EQ(get["X-Content-Type-Options"], "nosniff");

  const auto head = Http(server.Port(), http::verb::head, "/?seed=3");
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head[http::field::content_length], std::to_string(page.size()));
  EXPECT_TRUE(head.body().empty());

  struct Case {
    http::verb method;
    const char* target;
    http::status status;
  };
  for (const Case& c :
       {Case{http::verb::get, "/tekervo.html", http::status::not_found},
        Case{http::verb::get, "/../etc/passwd", http::status::not_found},
        Case{http::verb::post, "/", http::status::method_not_allowed},
        Case{http::verb::delete_, "/", http::status::method_not_allowed},
        Case{http::verb::get, "/room", http::status::upgrade_required},
        Case{http::verb::post, "/test/clock?advance=10", http::status::not_found}}) {
    EXPECT_EQ(Http(server.Port(), c.method, c.target).result(), c.status)
        << c.method << " " << c.target;
  }
  // A WebSocket anywhere but /room is refused as a plain request.
  const auto elsewhere = Http(server.Port(), http::verb::get, "/socket",
                              {{"Connection", "Upgrade"},
                               {"Upgrade", "websocket"},
                               {"Sec-WebSocket-Version", "13"},
                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(elsewhere.result(), http::status::not_found);
  EXPECT_EQ(server.Stop(), 0);
}

std::string PageFile() {
  std::ifstream in(WritePage(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string Gunzip(const std::string& bytes) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "(no inflate)";
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = uInt(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int result = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return result == Z_STREAM_END ? out : "(not gzip: " + std::to_string(result) + ")";
}

// Every answer may not be framed, sniffed or referred from; the page runs under its own policy.
TEST(Page, EveryAnswerCarriesItsPolicy) {
  ServerProcess server;
  const std::string none = "default-src 'none'; frame-ancestors 'none'";
  struct Case {
    const char* target;
    http::status status;
    std::string policy;
  };
  for (const http::verb method : {http::verb::get, http::verb::head}) {
    for (const Case& c : {Case{"/", http::status::ok,
                               "default-src 'none'; script-src 'none'; frame-ancestors 'none'"},
                          Case{"/nothing", http::status::not_found, none},
                          Case{"/room", http::status::upgrade_required, none}}) {
      const auto r = Http(server.Port(), method, c.target);
      const std::string what = std::string(http::to_string(method)) + " " + c.target;
      EXPECT_EQ(r.result(), c.status) << what;
      EXPECT_EQ(r["Content-Security-Policy"], c.policy) << what;
      EXPECT_EQ(r["Referrer-Policy"], "no-referrer") << what;
      EXPECT_EQ(r["X-Content-Type-Options"], "nosniff") << what;
      EXPECT_EQ(r[http::field::cache_control], "no-cache") << what;
    }
  }
  EXPECT_EQ(server.Stop(), 0);
}

// gzip when the browser takes it, by the weights it gives; HEAD says what GET would send.
TEST(Page, CompressedWhenAccepted) {
  ServerProcess server;
  const std::string page = PageFile();
  struct Case {
    Headers accept;
    bool gzip;
  };
  const auto accept = [](const char* value) { return Headers{{"Accept-Encoding", value}}; };
  const Case cases[] = {
      {{}, false},
      {accept("gzip"), true},
      {accept("gzip, deflate, br"), true},
      {accept("deflate, GZIP;q=0.5"), true},
      {accept("x-gzip"), true},
      {accept("*"), true},
      {{{"Accept-Encoding", "br"}, {"Accept-Encoding", "gzip"}}, true},
      {accept("identity"), false},
      {accept("br, deflate"), false},
      {accept("gzip;q=0"), false},
      {accept("gzip ; Q=0.000, br"), false},
      {accept("*;q=0"), false},
      {accept("*, gzip;q=0"), false},
      {accept("gzip;q=0, *"), false},
      {accept("gzip;q=high"), false},
  };
  std::map<bool, std::set<std::string>> tags;
  for (const Case& c : cases) {
    const std::string what = c.accept.empty() ? "no Accept-Encoding" : c.accept.back().second;
    const auto get = Http(server.Port(), http::verb::get, "/", c.accept);
    const auto head = Http(server.Port(), http::verb::head, "/", c.accept);
    EXPECT_EQ(get[http::field::content_encoding], c.gzip ? "gzip" : "") << what;
    if (c.gzip) {
      EXPECT_LT(get.body().size(), page.size()) << what;
      EXPECT_EQ(Gunzip(get.body()), page) << what;
    } else {
      EXPECT_EQ(get.body(), page) << what;
    }
    EXPECT_EQ(get[http::field::vary], "Accept-Encoding") << what;
    for (const auto field : {http::field::content_encoding, http::field::etag, http::field::vary,
                             http::field::content_type})
      EXPECT_EQ(head[field], get[field]) << what << ": " << field;
    EXPECT_EQ(head["Content-Security-Policy"], get["Content-Security-Policy"]) << what;
    EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size())) << what;
    EXPECT_TRUE(head.body().empty()) << what;
    tags[c.gzip].insert(std::string(get[http::field::etag]));
  }
  // One strong tag for each coding, never the same.
  ASSERT_EQ(tags[false].size(), 1u);
  ASSERT_EQ(tags[true].size(), 1u);
  for (const auto& [gzip, tag] : tags) {
    EXPECT_TRUE(tag.begin()->starts_with('"') && tag.begin()->ends_with('"')) << *tag.begin();
  }
  EXPECT_NE(*tags[false].begin(), *tags[true].begin());
  EXPECT_EQ(server.Stop(), 0);
}

// A browser that has the page asks with its tag and gets 304 without a body while the page is
// the same; another coding's tag, or another page's, gets the page.
TEST(Page, NotModifiedWhileTheCopyIsCurrent) {
  ServerProcess server;
  const Headers gzip = {{"Accept-Encoding", "gzip"}};
  const std::string plainTag(Http(server.Port(), http::verb::get, "/")[http::field::etag]);
  const std::string gzipTag(Http(server.Port(), http::verb::get, "/", gzip)[http::field::etag]);
  ASSERT_FALSE(plainTag.empty());
  ASSERT_FALSE(gzipTag.empty());
  struct Case {
    bool gzip;
    std::vector<std::string> ifNoneMatch;  // each a header of its own
    bool kept;
  };
  const Case cases[] = {
      {false, {plainTag}, true},
      {true, {gzipTag}, true},
      {false, {gzipTag}, false},
      {true, {plainTag}, false},
      {false, {"\"older\", " + plainTag}, true},
      {false, {"\"older\"", plainTag}, true},
      {true, {"W/" + gzipTag}, true},
      {false, {"*"}, true},
      {false, {"\"older\""}, false},
      {false, {plainTag.substr(0, plainTag.size() - 2) + "\""}, false},
  };
  for (const Case& c : cases) {
    Headers headers = c.gzip ? gzip : Headers{};
    std::string what = c.gzip ? "gzip," : "identity,";
    for (const std::string& tag : c.ifNoneMatch) {
      headers.emplace_back("If-None-Match", tag);
      what += " If-None-Match: " + tag;
    }
    for (const http::verb method : {http::verb::get, http::verb::head}) {
      const auto r = Http(server.Port(), method, "/", headers);
      const std::string tag = c.gzip ? gzipTag : plainTag;
      EXPECT_EQ(r.result(), c.kept ? http::status::not_modified : http::status::ok)
          << method << " " << what;
      EXPECT_EQ(r[http::field::etag], tag) << method << " " << what;
      EXPECT_EQ(r[http::field::vary], "Accept-Encoding") << method << " " << what;
      EXPECT_EQ(r[http::field::cache_control], "no-cache") << method << " " << what;
      if (c.kept) {
        EXPECT_TRUE(r.body().empty()) << method << " " << what;
        EXPECT_EQ(r.count(http::field::content_length), 0u) << method << " " << what;
      }
    }
  }
  EXPECT_EQ(server.Stop(), 0);
}

TEST(Rooms, EveryPeerGetsTheSameLiveSteps) {
  ServerProcess server({"--seed", "1234"});
  Client a(server.Port()), b(server.Port()), c(server.Port());
  const auto made = Enter(a, MakeHello(1800, 1080));
  ASSERT_TRUE(made);
  const wire::Welcome& w = made->welcome;
  EXPECT_TRUE(wire::ValidCode(w.code)) << w.code;
  EXPECT_EQ(w.peer, 1u);
  EXPECT_EQ(w.seed, 1234u);
  EXPECT_EQ(w.screenWidth, 1800);
  EXPECT_EQ(w.screenHeight, 1080);
  EXPECT_EQ(w.stepMs, 24);
  // A new room's log is empty: one history step, nothing in it.
  ASSERT_EQ(made->history.size(), 1u);
  EXPECT_TRUE(made->history[0].events.empty());
  EXPECT_TRUE(server.WaitForLog("room 1: made for a 1800x1080 screen"));

  const auto joinedB = Enter(b, JoinHello(w.code));
  const auto joinedC = Enter(c, JoinHello(w.code));
  ASSERT_TRUE(joinedB && joinedC);
  EXPECT_EQ(joinedB->welcome.peer, 2u);
  EXPECT_EQ(joinedC->welcome.peer, 3u);
  EXPECT_EQ(joinedC->welcome.screenWidth, 1800);
  EXPECT_TRUE(server.WaitForLog("room 1: peer 3 joined, 3 peers"));

  // Keys from every peer, interleaved; each peer reads until it has seen the last of them.
  for (uint8_t k = 'A'; k < 'A' + 10; ++k) {
    (k % 3 == 0 ? a : k % 3 == 1 ? b : c).Send(Key(k));
  }
  a.Send(wire::Encode(wire::InputMessage{Input::MouseDown, 2}));
  std::map<char, std::vector<wire::Step>> seen;
  seen['a'].push_back(made->firstLive);
  seen['b'].push_back(joinedB->firstLive);
  seen['c'].push_back(joinedC->firstLive);
  for (auto& [name, client] : {std::pair<char, Client*>{'a', &a}, {'b', &b}, {'c', &c}}) {
    ASSERT_TRUE(ReadUntil(*client, seen[name],
                          [](const Event& e) { return e.peer == 1 && e.kind == Input::MouseDown; }))
        << "peer " << name;
  }

  // From C's first live step on, all three were told the same log: the server may merge the
  // steps of a peer that fell behind (a write still under way), never change what they say.
  const uint64_t from = joinedC->firstLive.through;
  uint64_t end = UINT64_MAX;
  for (const auto& [name, steps] : seen) end = std::min(end, steps.back().through);
  auto since = [&](char name) {
    std::vector<Event> events;
    for (const wire::Step& step : seen[name])
      for (const Event& e : step.events)
        if (e.time > from && e.time <= end) events.push_back(e);
    return events;
  };
  ASSERT_FALSE(since('c').empty());
  for (char name : {'a', 'b'})
    EXPECT_EQ(since(name), since('c')) << "peer " << name << " was told another log than peer c";

  // Each key once, as the peer that pressed it, in the order each peer sent them.
  const auto events = EventsOf(seen['a'], made->history.back().through);
  for (uint8_t k = 'A'; k < 'A' + 10; ++k) {
    const uint32_t peer = k % 3 == 0 ? 1 : k % 3 == 1 ? 2 : 3;
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const Event& e) { return IsKey(e, peer, k); }),
              1)
        << "key " << k;
  }
  for (uint32_t peer : {1u, 2u, 3u}) {
    std::vector<uint8_t> keys;
    for (const Event& e : events)
      if (e.peer == peer && e.kind == Input::KeyDown) keys.push_back(e.arg);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "peer " << peer << "'s keys";
    if (peer == 1) continue;
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(),
                      [&](const Event& e) { return e.kind == Input::Join && e.peer == peer; }),
        1)
        << "join of peer " << peer;
  }
  EXPECT_EQ(server.Stop(), 0);
}

TEST(Rooms, LateJoinerGetsTheHistoryTheOthersSaw) {
  // Enough events for the history to come in several steps.
  ServerProcess server({"--max-rate", "10000"});
  Client a(server.Port());
  const auto made = Enter(a, MakeHello());
  ASSERT_TRUE(made);
  const std::string code = made->welcome.code;
  std::vector<wire::Step> seenA{made->firstLive};
  {
    Client gone(server.Port());
    ASSERT_TRUE(Enter(gone, JoinHello(code)));
  }  // its connection ends: a Leave is logged for it

  // In batches, each confirmed before the next: a history step is cut only where the time
  // changes, and the batches make sure it does.
  for (int batch = 0; batch < 3; ++batch) {
    for (int i = 0; i < 3000; ++i) a.Send(Key(uint8_t(1 + i % 200)));
    const uint8_t last = uint8_t(250 + batch);
    a.Send(Key(last));
    ASSERT_TRUE(ReadUntil(
        a, seenA, [last](const Event& e) { return IsKey(e, 1, last); }, 20s));
  }

  // Connected only now: a connection must say Hello within its time, which the batches may
  // outlast on a slow machine.
  Client b(server.Port());
  const auto late = Enter(b, JoinHello(code));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->welcome.peer, 3u);
  ASSERT_GE(late->history.size(), 2u);
  std::vector<Event> history;
  for (size_t i = 0; i < late->history.size(); ++i) {
    const wire::Step& s = late->history[i];
    if (i + 1 < late->history.size()) {
      // Cut at the first change of time after 4096 events.
      ASSERT_FALSE(s.events.empty());
      EXPECT_EQ(s.through, s.events.back().time) << "history step " << i;
      const auto before = std::count_if(s.events.begin(), s.events.end(),
                                        [&](const Event& e) { return e.time < s.through; });
      EXPECT_GE(s.events.size(), 4096u) << "history step " << i;
      EXPECT_LT(before, 4096) << "history step " << i;
    }
    history.insert(history.end(), s.events.begin(), s.events.end());
  }
  // A reads on until its live steps reach where the history ends; the two must match there.
  const uint64_t end = late->history.back().through;
  for (int i = 0; i < 10'000 && seenA.back().through < end; ++i) {
    const Got got = a.Next();
    ASSERT_TRUE(std::holds_alternative<wire::Step>(got)) << Describe(got);
    seenA.push_back(std::get<wire::Step>(got));
  }
  ASSERT_GE(seenA.back().through, end);
  std::vector<Event> before;
  for (const Event& e : EventsOf(seenA, 0))
    if (e.time <= end) before.push_back(e);
  // A's own Join came in its first live step; everything else A saw must be the history.
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().kind, Input::Join);
  EXPECT_EQ(history.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), history.begin()))
      << "the late joiner's history differs from what the maker saw";
  EXPECT_EQ(std::count_if(history.begin(), history.end(),
                          [](const Event& e) { return e.kind == Input::Leave && e.peer == 2; }),
            1);
  EXPECT_TRUE(server.WaitForLog("room 1: peer 2 left, 1 peer"));

  // And it plays on with the others.
  std::vector<wire::Step> seenB{late->firstLive};
  a.Send(Key('Z'));
  EXPECT_TRUE(ReadUntil(b, seenB, [](const Event& e) { return IsKey(e, 1, 'Z'); }));
  EXPECT_EQ(server.Stop(), 0);
}

// A peer whose connection the server still holds comes back on a new one: the old is put out
// with Moved, the new one gets its place and the whole log; a ticket that is spent is Gone.
TEST(Rooms, APeerComesBackAsItself) {
  ServerProcess server;
  Client a(server.Port()), b(server.Port()), again(server.Port()), stale(server.Port());
  const auto made = Enter(a, MakeHello());
  ASSERT_TRUE(made);
  const std::string code = made->welcome.code;
  const auto joined = Enter(b, JoinHello(code));
  ASSERT_TRUE(joined);
  std::vector<wire::Step> seenA{made->firstLive};
  a.Send(Key('Q'));
  ASSERT_TRUE(ReadUntil(a, seenA, [](const Event& e) { return IsKey(e, 1, 'Q'); }));

  const auto back = Enter(again, ResumeHello(code, 2, joined->ticket));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->welcome.peer, 2u);
  EXPECT_NE(back->ticket, joined->ticket);
  std::vector<Event> history;
  for (const wire::Step& s : back->history)
    history.insert(history.end(), s.events.begin(), s.events.end());
  EXPECT_TRUE(
      std::any_of(history.begin(), history.end(), [](const Event& e) { return IsKey(e, 1, 'Q'); }));
  ExpectRefused(b, Refusal::Moved, 1012, "the old connection");

  std::vector<wire::Step> seenAgain{back->firstLive};
  a.Send(Key('W'));
  EXPECT_TRUE(ReadUntil(again, seenAgain, [](const Event& e) { return IsKey(e, 1, 'W'); }));
  stale.Send(wire::Encode(ResumeHello(code, 2, joined->ticket)));
  ExpectRefused(stale, Refusal::Gone, 1000, "a spent ticket");
  // Nothing but its Join in the log for peer 2: it never left.
  a.Send(Key('E'));
  ASSERT_TRUE(ReadUntil(a, seenA, [](const Event& e) { return IsKey(e, 1, 'E'); }));
  const std::vector<Event> log = EventsOf(seenA, 0);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const Event& e) { return e.peer == 2; }), 1);
  EXPECT_TRUE(server.WaitForLog("room 1: peer 2 came back, 2 peers"));
  EXPECT_EQ(server.Log().find("peer 2 left"), std::string::npos) << server.Log();
  EXPECT_EQ(server.Stop(), 0);
}

// A connection that ends without a goodbye leaves the peer away: its keys are let go for
// everybody at once, its place and ticket kept for the away time, in which it comes back as
// itself; only after it is its Leave logged. A peer that closes as one that is done has left.
TEST(Rooms, ADroppedPeerIsAwayForItsTime) {
  ServerProcess server({"--clock", "manual", "--away-s", "60"});
  Client a(server.Port());
  auto b = std::make_unique<Client>(server.Port());
  const auto made = Enter(a, MakeHello());
  ASSERT_TRUE(made);
  const std::string code = made->welcome.code;
  const auto joined = Enter(*b, JoinHello(code));
  ASSERT_TRUE(joined);
  std::vector<wire::Step> seenA{made->firstLive};
  b->Send(Key('K'));
  ASSERT_TRUE(ReadUntil(a, seenA, [](const Event& e) { return IsKey(e, 2, 'K'); }));

  b->Drop();
  ASSERT_TRUE(server.WaitForLog("room 1: peer 2 went away, 1 peer")) << server.Log();
  ASSERT_TRUE(ReadUntil(a, seenA, [](const Event& e) {
    return e.peer == 2 && e.kind == Input::Deactivate;
  })) << "its held key let go in the log";
  MoveClock(server.Port(), 59'000);

  Client again(server.Port());
  const auto back = Enter(again, ResumeHello(code, 2, joined->ticket), Key('R'));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->welcome.peer, 2u);
  ASSERT_TRUE(server.WaitForLog("room 1: peer 2 came back, 2 peers")) << server.Log();
  ASSERT_TRUE(ReadUntil(a, seenA, [](const Event& e) { return IsKey(e, 2, 'R'); }))
      << "the peer back plays as itself";
  const auto leaves = [&] {
    const auto log = EventsOf(seenA, 0);
    return std::count_if(log.begin(), log.end(),
                         [](const Event& e) { return e.peer == 2 && e.kind == Input::Leave; });
  };
  EXPECT_EQ(leaves(), 0);

  // Away again, and not back within the time: it has left.
  const uint64_t before = ClockField(ReadClock(server.Port()), "peers");
  again.Drop();
  ASSERT_EQ(AwaitClockField(server.Port(), "peers", before - 1), before - 1);
  MoveClock(server.Port(), 59'999);
  EXPECT_EQ(server.Log().find("did not come back"), std::string::npos) << server.Log();
  MoveClock(server.Port(), 1);
  ASSERT_TRUE(server.WaitForLog("room 1: peer 2 did not come back, 1 peer")) << server.Log();
  ASSERT_TRUE(
      ReadUntil(a, seenA, [](const Event& e) { return e.peer == 2 && e.kind == Input::Leave; }));
  EXPECT_EQ(leaves(), 1);
  Client late(server.Port());
  late.Send(wire::Encode(ResumeHello(code, 2, back->ticket)));
  ExpectRefused(late, Refusal::Gone, 1000, "a ticket past the away time");

  // One that says goodbye is left at once, its ticket worthless.
  Client c(server.Port());
  const auto third = Enter(c, JoinHello(code));
  ASSERT_TRUE(third);
  {
    Client gone(server.Port());
    ASSERT_TRUE(Enter(gone, JoinHello(code)));
  }
  ASSERT_TRUE(server.WaitForLog("room 1: peer 4 left, 2 peers")) << server.Log();
  ASSERT_TRUE(
      ReadUntil(a, seenA, [](const Event& e) { return e.peer == 4 && e.kind == Input::Leave; }));
  EXPECT_EQ(server.Log().find("peer 4 went away"), std::string::npos) << server.Log();
  EXPECT_EQ(server.Stop(), 0);
}

// A page opened again in the same browser asks for its seat: the server puts in the ticket of
// the seat cookie the upgrade brought for that room, and takes back only a place that is away.
// A missing or spoilt cookie, a place still played, or a seat that names its own ticket is Gone.
TEST(Rooms, ASeatCookieTakesBackOnlyAPlaceThatIsAway) {
  ServerProcess server({"--clock", "manual"});
  Client a(server.Port());
  auto b = std::make_unique<Client>(server.Port());
  const auto made = Enter(a, MakeHello());
  ASSERT_TRUE(made);
  const std::string code = made->welcome.code;
  const auto joined = Enter(*b, JoinHello(code));
  ASSERT_TRUE(joined);
  const auto cookie = [&](const std::string& value) {
    return Dial{.from = "", .headers = {{"Cookie", "theme=dark; seat_" + code + "=" + value}}};
  };
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(joined->ticket));
  wire::Hello seat = JoinHello(code);
  seat.seat = true;
  const auto refused = [&](const Dial& dial, const std::string& what) {
    Client c(server.Port(), dial);
    c.Send(wire::Encode(seat));
    ExpectRefused(c, Refusal::Gone, 1000, what);
  };
  refused(cookie("2." + std::string(hex)), "a place still played");
  b->Drop();
  ASSERT_TRUE(server.WaitForLog("room 1: peer 2 went away, 1 peer")) << server.Log();
  const std::string h = hex;
  for (const std::string& bad :
       std::vector<std::string>{"2." + h.substr(1), "02." + h, "2.0123456789ABCDEF", "2;" + h, ""})
    refused(cookie(bad), "a spoilt cookie: " + bad);
  refused(Dial{}, "no cookie");
  {
    Client own(server.Port());
    wire::Hello named = ResumeHello(code, 2, joined->ticket);
    named.seat = true;
    own.Send(wire::Encode(named));
    ExpectRefused(own, Refusal::Gone, 1000, "a seat with its ticket in the Hello");
  }
  EXPECT_EQ(server.Log().find("peer 3"), std::string::npos) << server.Log();

  Client again(server.Port(), cookie(std::string("2.") + hex));
  const auto back = Enter(again, seat, Key('S'));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->welcome.peer, 2u);
  ASSERT_TRUE(server.WaitForLog("room 1: peer 2 came back, 2 peers")) << server.Log();
  EXPECT_NE(back->ticket, joined->ticket) << "a fresh ticket, for the page to keep";
  EXPECT_EQ(server.Stop(), 0);
}

// A room whose peers are all away is kept while they may come back, even past the time an
// empty room is kept; it closes once the away time is over.
TEST(Rooms, KeptWhileItsPeersAreAway) {
  ServerProcess server(
      {"--clock", "manual", "--away-s", "30", "--idle-room-s", "5", "--abandoned-room-s", "5"});
  Client a(server.Port());
  const auto made = Enter(a, MakeHello());
  ASSERT_TRUE(made);
  a.Drop();
  ASSERT_TRUE(server.WaitForLog("room 1: peer 1 went away, 0 peers")) << server.Log();
  MoveClock(server.Port(), 29'000);
  EXPECT_EQ(server.Log().find("room 1: closed"), std::string::npos) << server.Log();
  Client again(server.Port());
  const auto back = Enter(again, ResumeHello(made->welcome.code, 1, made->ticket));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->welcome.peer, 1u);
  again.Drop();
  ASSERT_EQ(AwaitClockField(server.Port(), "peers", 0), 0u);
  MoveClock(server.Port(), 30'000);
  EXPECT_TRUE(server.WaitForLog("room 1: peer 1 did not come back, 0 peers")) << server.Log();
  MoveClock(server.Port(), 1);
  EXPECT_TRUE(server.WaitForLog("room 1: closed")) << server.Log();
  EXPECT_EQ(server.Stop(), 0);
}

// One peer's bad messages end its own connection with a refusal, nobody else's.
TEST(BadInput, RefusedAndNothingElseHarmed) {
  ServerProcess server;
  Client a(server.Port()), b(server.Port());
  const auto made = Enter(a, MakeHello());
  ASSERT_TRUE(made);
  const std::string code = made->welcome.code;
  const auto joined = Enter(b, JoinHello(code));
  ASSERT_TRUE(joined);
  std::vector<wire::Step> seenB{joined->firstLive};

  wire::Bytes hello = wire::Encode(MakeHello());
  wire::Bytes truncated(hello.begin(), hello.end() - 1);
  wire::Bytes trailing = hello;
  trailing.push_back(0);
  wire::Hello old = MakeHello();
  old.version = wire::kVersion - 1;
  wire::Hello otherTables = MakeHello();
  otherTables.tables ^= 1;

  struct Case {
    const char* name;
    bool welcomed;  // joins the room first
    std::vector<wire::Bytes> messages;
    Refusal reason;
    int close;
    const char* text = nullptr;  // sent as a text message first
    int times = 1;               // each message sent this often
    int pings = 0;               // WebSocket pings sent first
  };
  const Case cases[] = {
      {"garbage", false, {{0x00, 0x17, 0x42}}, Refusal::Malformed, 1002},
      {"empty message", false, {{}}, Refusal::Malformed, 1002},
      {"truncated hello", false, {truncated}, Refusal::Malformed, 1002},
      {"hello with a trailing byte", false, {trailing}, Refusal::Malformed, 1002},
      {"text instead of binary", false, {}, Refusal::Malformed, 1002, "hello"},
      {"input before hello", false, {Key('A')}, Refusal::Malformed, 1002},
      {"digest before hello",
       false,
       {wire::Encode(wire::DigestMessage{0, 1})},
       Refusal::Malformed,
       1002},
      {"a server's message",
       false,
       {wire::Encode(wire::Refuse{Refusal::Closing})},
       Refusal::Malformed,
       1002},
      {"unknown room",
       false,
       {wire::Encode(JoinHello(code == "ABCDEF" ? "ABCDEG" : "ABCDEF"))},
       Refusal::NoRoom,
       1000},
      {"old protocol version", false, {wire::Encode(old)}, Refusal::Version, 1008},
      {"other steering tables", false, {wire::Encode(otherTables)}, Refusal::Tables, 1008},
      {"second hello", true, {wire::Encode(JoinHello(code))}, Refusal::Malformed, 1002},
      {"join stamped by a peer",
       true,
       {{uint8_t(wire::Kind::Input), uint8_t(Input::Join), 0}},
       Refusal::Malformed,
       1002},
      {"digest of a time not yet confirmed",
       true,
       {wire::Encode(wire::DigestMessage{uint64_t(1) << 39, 1})},
       Refusal::Malformed,
       1002},
      {"text after hello", true, {}, Refusal::Malformed, 1002, "{\"key\": 65}"},
      // More than twice the burst, faster than the rate refills it.
      {"flood", true, {Key('F')}, Refusal::Flood, 1008, nullptr, 1000},
      {"flood of pings", false, {}, Refusal::Flood, 1008, nullptr, 1, 1000},
  };
  uint8_t mark = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client bad(server.Port());
    if (c.welcomed) {
      ASSERT_TRUE(Enter(bad, JoinHello(code)));
    }
    if (c.text) bad.SendText(c.text);
    for (int i = 0; i < c.pings; ++i) bad.Ping();
    for (const wire::Bytes& m : c.messages)
      for (int i = 0; i < c.times; ++i) bad.Send(m);
    ExpectRefused(bad, c.reason, c.close, c.name);
    // The room goes on: a key of A's reaches B.
    a.Send(Key(mark));
    const uint8_t key = mark++;
    EXPECT_TRUE(ReadUntil(b, seenB, [key](const Event& e) { return IsKey(e, 1, key); }));
  }

  // An oversized message never reaches the protocol: the WebSocket closes as too big (1009).
  {
    Client big(server.Port());
    big.Send(wire::Bytes(wire::kMaxClientMessage + 1, 0x01));
    const Got got = big.Next();
    const auto* closed = std::get_if<Closed>(&got);
    ASSERT_TRUE(closed) << "oversized: expected the close, got " << Describe(got);
    EXPECT_EQ(closed->code, 1009);
  }
  a.Send(Key('z'));
  EXPECT_TRUE(ReadUntil(b, seenB, [](const Event& e) { return IsKey(e, 1, 'z'); }));

  // The welcomed ones left the room, each once.
  const auto events = EventsOf(seenB, joined->history.back().through);
  for (uint32_t peer = 3; peer <= 7; ++peer) {
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(),
                      [peer](const Event& e) { return e.kind == Input::Leave && e.peer == peer; }),
        1)
        << "peer " << peer;
  }
  EXPECT_EQ(server.Stop(), 0);
}

TEST(BadInput, NoHelloInTime) {
  ServerProcess server;
  Client silent(server.Port());
  const Got got = silent.Next(15s);
  ASSERT_TRUE(std::holds_alternative<wire::Refuse>(got))
      << "expected a refusal 10 s after connecting, got " << Describe(got);
  EXPECT_EQ(std::get<wire::Refuse>(got).reason, Refusal::Malformed);
  const Got closed = silent.Next();
  ASSERT_TRUE(std::holds_alternative<Closed>(closed)) << Describe(closed);
  EXPECT_EQ(std::get<Closed>(closed).reason, "no hello in time");
  EXPECT_EQ(server.Stop(), 0);
}

TEST(Limits, FullRoomAndFullServer) {
  ServerProcess server({"--max-peers", "2", "--max-rooms", "1"});
  Client a(server.Port()), b(server.Port()), c(server.Port()), d(server.Port());
  const auto made = Enter(a, MakeHello());
  ASSERT_TRUE(made);
  const auto joined = Enter(b, JoinHello(made->welcome.code));
  ASSERT_TRUE(joined);
  c.Send(wire::Encode(JoinHello(made->welcome.code)));
  ExpectRefused(c, Refusal::RoomFull, 1000, "a third peer");
  d.Send(wire::Encode(MakeHello()));
  ExpectRefused(d, Refusal::ServerFull, 1013, "a second room");

  std::vector<wire::Step> seenB{joined->firstLive};
  a.Send(Key('Q'));
  EXPECT_TRUE(ReadUntil(b, seenB, [](const Event& e) { return IsKey(e, 1, 'Q'); }));
  EXPECT_EQ(server.Stop(), 0);
}

TEST(Limits, FullLogClosesTheRoom) {
  ServerProcess server({"--max-log-events", "20"});
  Client a(server.Port()), b(server.Port());
  const auto made = Enter(a, MakeHello());
  ASSERT_TRUE(made);
  ASSERT_TRUE(Enter(b, JoinHello(made->welcome.code)));
  for (int i = 0; i < 20; ++i) a.Send(Key('L'));
  ExpectRefused(a, Refusal::LogFull, 1000, "the maker");
  ExpectRefused(b, Refusal::LogFull, 1000, "the joiner");
  EXPECT_TRUE(server.WaitForLog("room 1: closed (log full)"));
  EXPECT_EQ(server.Stop(), 0);
}

TEST(Limits, EmptyRoomClosesWhenIdle) {
  ServerProcess server({"--idle-room-s", "1"});
  std::string code;
  {
    Client a(server.Port());
    const auto made = Enter(a, MakeHello());
    ASSERT_TRUE(made);
    code = made->welcome.code;
  }
  ASSERT_TRUE(server.WaitForLog("room 1: closed (empty)"))
      << "expected the empty room to close; log: " << server.Log();
  Client late(server.Port());
  late.Send(wire::Encode(JoinHello(code)));
  ExpectRefused(late, Refusal::NoRoom, 1000, "joining a closed room");
  EXPECT_EQ(server.Stop(), 0);
}

TEST(Digests, AgreeingGoesOnDisagreeingClosesTheRoom) {
  ServerProcess server;
  Client a(server.Port()), b(server.Port());
  const auto made = Enter(a, MakeHello());
  ASSERT_TRUE(made);
  const std::string code = made->welcome.code;
  const auto joined = Enter(b, JoinHello(code));
  ASSERT_TRUE(joined);
  std::vector<wire::Step> seenA{made->firstLive};
  a.Send(Key('D'));
  ASSERT_TRUE(ReadUntil(a, seenA, [](const Event& e) { return IsKey(e, 1, 'D'); }));
  const uint64_t t = seenA.back().through;

  a.Send(wire::Encode(wire::DigestMessage{t, 0x1234}));
  b.Send(wire::Encode(wire::DigestMessage{t, 0x1234}));
  a.Send(wire::Encode(wire::DigestMessage{t - 1, 7}));
  a.Send(Key('E'));
  ASSERT_TRUE(ReadUntil(a, seenA, [](const Event& e) { return IsKey(e, 1, 'E'); }));

  b.Send(wire::Encode(wire::DigestMessage{t - 1, 8}));
  ExpectRefused(a, Refusal::Disagree, 1000, "the peer that was first");
  ExpectRefused(b, Refusal::Disagree, 1000, "the peer that differed");
  EXPECT_TRUE(server.WaitForLog("room 1: peers disagree at " + std::to_string(t - 1) + " ms"))
      << server.Log();
  Client late(server.Port());
  late.Send(wire::Encode(JoinHello(code)));
  ExpectRefused(late, Refusal::NoRoom, 1000, "joining the closed room");
  EXPECT_EQ(server.Stop(), 0);
}

// Who is dropped when digests differ: whoever contradicts itself or the majority; the room
// closes only when no majority can say which game is right. Each vote but a case's last waits
// until the server has taken it (a key sent after it is logged), so the order is the case's.
TEST(Digests, TheOddOneOutIsDropped) {
  struct Vote {
    size_t peer;  // 0 for peer 1
    uint64_t value;
    bool later = false;  // after the clock has moved the first time out of the window
  };
  struct Case {
    const char* name;
    size_t peers;
    std::vector<Vote> votes;
    std::vector<size_t> dropped;
    bool closed = false;
  };
  const Case cases[] = {
      {"the liar first", 3, {{2, 9}, {0, 1}, {1, 1}}, {2}},
      {"the liar last", 3, {{0, 1}, {1, 1}, {2, 9}}, {2}},
      {"a peer contradicting itself", 3, {{0, 5}, {0, 6}}, {0}},
      {"two against one, the fourth yet to send", 4, {{0, 1}, {3, 2}, {1, 1}}, {}},
      {"two against two", 4, {{0, 1}, {1, 1}, {2, 2}, {3, 2}}, {}, true},
      {"three games among three", 3, {{0, 1}, {1, 2}, {2, 3}}, {}, true},
      {"two against one, the fourth silent until the time is past",
       4,
       {{0, 1}, {1, 1}, {2, 2}, {2, 7, true}},
       {2}},
      {"one against one, the third silent until the time is past",
       3,
       {{0, 1}, {2, 2}, {0, 7, true}},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server({"--clock", "manual"});
    std::vector<std::unique_ptr<Client>> peers;
    std::vector<std::vector<wire::Step>> seen(c.peers);
    std::string code;
    for (size_t i = 0; i < c.peers; ++i) {
      peers.push_back(std::make_unique<Client>(server.Port()));
      const auto entered = Enter(*peers.back(), i == 0 ? MakeHello() : JoinHello(code));
      ASSERT_TRUE(entered);
      code = entered->welcome.code;
      seen[i].push_back(entered->firstLive);
    }
    MoveClock(server.Port(), 1000);
    uint8_t mark = 'a';
    for (size_t v = 0; v < c.votes.size(); ++v) {
      const Vote& vote = c.votes[v];
      uint64_t time = 1000;
      if (vote.later) {
        MoveClock(server.Port(), 31'000);
        time = 32'000;
      }
      Client& peer = *peers[vote.peer];
      peer.Send(wire::Encode(wire::DigestMessage{time, vote.value}));
      if (v + 1 == c.votes.size()) break;
      peer.Send(Key(mark));
      const uint32_t number = uint32_t(vote.peer + 1);
      ASSERT_TRUE(
          ReadUntil(peer, seen[vote.peer], [&](const Event& e) { return IsKey(e, number, mark); }))
          << "vote " << v;
      ++mark;
    }
    if (c.closed) {
      for (size_t i = 0; i < c.peers; ++i)
        ExpectRefused(*peers[i], Refusal::Disagree, 1000, "peer " + std::to_string(i + 1));
      EXPECT_TRUE(server.WaitForLog("room 1: peers disagree at 1000 ms")) << server.Log();
      continue;
    }
    std::vector<size_t> kept;
    for (size_t i = 0; i < c.peers; ++i) {
      if (std::count(c.dropped.begin(), c.dropped.end(), i)) {
        ExpectRefused(*peers[i], Refusal::Differs, 1000, "peer " + std::to_string(i + 1));
      } else {
        kept.push_back(i);
      }
    }
    // The others play on: a key of the first reaches every one of them.
    peers[kept[0]]->Send(Key('Z'));
    const uint32_t first = uint32_t(kept[0] + 1);
    for (size_t i : kept)
      EXPECT_TRUE(
          ReadUntil(*peers[i], seen[i], [&](const Event& e) { return IsKey(e, first, 'Z'); }))
          << "peer " << i + 1;
    EXPECT_EQ(server.Log().find("closed"), std::string::npos) << server.Log();
  }
}

// The test clock: nothing moves the room's time but a request, and events still get their steps.
TEST(TestClock, RoomTimeMovesOnlyWhenMoved) {
  ServerProcess server({"--clock", "manual"});
  Client a(server.Port());
  const auto made = Enter(a, MakeHello());
  ASSERT_TRUE(made);
  std::vector<wire::Step> seen{made->firstLive};
  a.Send(Key('D'));
  ASSERT_TRUE(ReadUntil(a, seen, [](const Event& e) { return IsKey(e, 1, 'D'); }));
  // The join at 1, the key right after it: the clock has not moved.
  EXPECT_EQ(seen.back().through, 2u);

  const auto moved = Http(server.Port(), http::verb::post, "/test/clock?advance=240");
  EXPECT_EQ(moved.result(), http::status::ok);
  EXPECT_EQ(moved[http::field::content_type], "application/json");
  // Then what the server holds, which the step just made may still be part of.
  const auto rooms = [](const std::string& body) { return body.substr(0, body.find("],") + 1); };
  EXPECT_EQ(
      rooms(moved.body()),
      R"({"now":240,"rooms":[{"room":1,"confirmed":240,"events":2,"peers":1,"byPeer":{"1":2}}])");
  EXPECT_EQ(ClockField(moved.body(), "peers"), 1u) << moved.body();
  EXPECT_GT(ClockField(moved.body(), "history"), 0u) << moved.body();
  Got got = a.Next();
  ASSERT_TRUE(std::holds_alternative<wire::Step>(got)) << Describe(got);
  EXPECT_EQ(std::get<wire::Step>(got).through, 240u);
  EXPECT_TRUE(std::get<wire::Step>(got).events.empty());
  EXPECT_EQ(rooms(Http(server.Port(), http::verb::get, "/test/clock").body()), rooms(moved.body()));

  for (const char* target :
       {"/test/clock?advance=", "/test/clock?advance=-5", "/test/clock?advance=1e3",
        "/test/clock?advance=3600001", "/test/clock"}) {
    EXPECT_EQ(Http(server.Port(), http::verb::post, target).result(), http::status::bad_request)
        << target;
  }
  EXPECT_EQ(Http(server.Port(), http::verb::put, "/test/clock").result(),
            http::status::method_not_allowed);
  EXPECT_EQ(rooms(Http(server.Port(), http::verb::get, "/test/clock").body()), rooms(moved.body()));
  // While the clock stands, no step comes (the read's time-out ends the connection).
  EXPECT_TRUE(std::holds_alternative<TimedOut>(a.Next(300ms)));
  EXPECT_EQ(server.Stop(), 0);
}

// Steps on the real clock: without input, one a tick at most, each on the room's grid of ticks
// (where the clients' timers fall); a key is confirmed by a step of its own, through the key's
// own time, not at the next tick, unless the peer said it is in a round. Room times only, so a
// slow machine changes neither verdict.
TEST(Rooms, IdleRoomsStepOnceATickAndInputIsConfirmedAtOnce) {
  ServerProcess server;
  Client a(server.Port()), b(server.Port());
  const auto made = Enter(a, MakeHello());
  ASSERT_TRUE(made);
  const int tick = made->welcome.stepMs;
  EXPECT_EQ(tick, 24);
  ASSERT_TRUE(Enter(b, JoinHello(made->welcome.code)));
  std::vector<wire::Step> seen{made->firstLive};
  ASSERT_TRUE(ReadUntil(a, seen, [](const Event& e) { return e.peer == 2; }));
  for (int key = 0; key < 20; ++key) {
    // Idle for a few ticks, then a key from either peer.
    const size_t from = seen.size();
    while (seen.size() < from + 3) {
      Got got = a.Next();
      ASSERT_TRUE(std::holds_alternative<wire::Step>(got)) << Describe(got);
      seen.push_back(std::get<wire::Step>(got));
    }
    // Every third in a round: that one may wait for the grid's step, as its tick does.
    const uint8_t k = uint8_t('A' + key);
    (key % 2 ? b : a).Send(wire::Encode(wire::InputMessage{Input::KeyDown, k, key % 3 == 2}));
    ASSERT_TRUE(ReadUntil(a, seen, [&](const Event& e) { return e.arg == k; })) << "key " << k;
  }
  // Steps for input come besides the grid's; the grid's own are a tick apart or more. A key
  // that arrives as the grid's step falls due may go out with that step, on a slow machine;
  // never later, and most go at once.
  std::optional<uint64_t> previous;
  size_t keys = 0, atOnce = 0, withTheTick = 0;
  for (const wire::Step& s : seen) {
    if (s.events.empty()) {
      EXPECT_EQ(s.through % uint64_t(tick), 0u) << "an idle step off the grid";
      if (previous) {
        EXPECT_GE(s.through, *previous + uint64_t(tick)) << "two idle steps within a tick";
      }
      previous = s.through;
    } else {
      const uint8_t last = s.events.back().arg;
      if (last < 'A' || (last - 'A') % 3 != 2) {
        const uint64_t time = s.events.back().time;
        if (s.through == time) {
          ++atOnce;
        } else {
          ++withTheTick;
          EXPECT_TRUE(s.through % uint64_t(tick) == 0 && s.through - time < uint64_t(tick))
              << "input waited beyond the next tick: at " << time << ", sent through " << s.through;
        }
      }
      keys += s.events.size();
    }
  }
  EXPECT_GT(atOnce, withTheTick) << "input waited for the tick";
  EXPECT_GE(keys, 20u);
  EXPECT_EQ(server.Stop(), 0);
}

// The limits of one address. The attacker and the bystanders dial from distinct loopback
// addresses; the limits' clock is the test clock wherever time matters.
constexpr const char* kAttacker = "127.0.0.2";
constexpr const char* kNeighbour = "127.0.0.3";

// A connection from `from` whose Hello must be refused so.
void ExpectHelloRefused(uint16_t port, const std::string& from, const wire::Hello& hello,
                        Refusal reason, int closeCode, const std::string& what,
                        int64_t waitS = -1) {
  Client c(port, From(from));
  ASSERT_TRUE(c.Connected()) << what << ": the upgrade was answered " << c.Answer();
  c.Send(wire::Encode(hello));
  ExpectRefused(c, reason, closeCode, what, waitS);
}

// A room of two peers from the neighbour's address, to show that it plays on.
struct Neighbours {
  explicit Neighbours(uint16_t port) : a(port, From(kNeighbour)), b(port, From(kNeighbour)) {
    const auto made = Enter(a, MakeHello());
    if (!made) return;
    code = made->welcome.code;
    const auto joined = Enter(b, JoinHello(code));
    if (joined) seen.push_back(joined->firstLive);
  }
  // A key of one reaches the other.
  bool Play(uint8_t key) {
    a.Send(Key(key));
    return ReadUntil(b, seen, [key](const Event& e) { return IsKey(e, 1, key); });
  }
  Client a, b;
  std::string code;
  std::vector<wire::Step> seen;
};

TEST(AddressLimits, ConnectionsOfOneAddress) {
  ServerProcess server({"--max-connections-per-address", "3"});
  Neighbours neighbours(server.Port());
  ASSERT_FALSE(neighbours.code.empty());
  // Three seated peers hold the attacker's three connections for as long as the test needs.
  std::vector<std::unique_ptr<Client>> held;
  std::string code;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(server.Port(), From(kAttacker)));
    const auto entered = Enter(*held.back(), i == 0 ? MakeHello() : JoinHello(code));
    ASSERT_TRUE(entered) << "connection " << i + 1;
    code = entered->welcome.code;
  }
  // A fourth is closed before a word is said, whatever it claims to be forwarded for.
  for (const Headers& headers : {Headers{}, Headers{{"X-Forwarded-For", "127.0.0.7"}}}) {
    Client fourth(server.Port(), Dial{.from = kAttacker, .headers = headers});
    EXPECT_FALSE(fourth.Connected());
    EXPECT_EQ(fourth.Answer(), 0);
  }
  EXPECT_TRUE(neighbours.Play('N'));

  // One connection ends: its slot comes back, as soon as the server has seen it go.
  held.pop_back();
  bool again = false;
  for (int i = 0; i < 500 && !again; ++i) {
    Client next(server.Port(), From(kAttacker));
    again = next.Connected() && Enter(next, JoinHello(code));
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again) << "the freed connection slot did not come back";
  EXPECT_EQ(server.Stop(), 0);
}

TEST(AddressLimits, RoomsMadeInAMinute) {
  ServerProcess server({"--rooms-per-minute", "2", "--clock", "manual"});
  Neighbours neighbours(server.Port());
  ASSERT_FALSE(neighbours.code.empty());
  for (int i = 0; i < 2; ++i) {
    Client maker(server.Port(), From(kAttacker));
    ASSERT_TRUE(Enter(maker, MakeHello())) << "room " << i + 1;
  }
  // A room comes back every 30 s: the refusal says so, and says it again while the clock stands.
  ExpectHelloRefused(server.Port(), kAttacker, MakeHello(), Refusal::TooManyRooms, 1013,
                     "a third room in the minute", 30);
  ExpectHelloRefused(server.Port(), kAttacker, MakeHello(), Refusal::TooManyRooms, 1013,
                     "a fourth room in the minute", 30);
  EXPECT_TRUE(neighbours.Play('M'));
  // Joining is not making: the attacker's address may still join a room it knows.
  {
    Client joiner(server.Port(), From(kAttacker));
    EXPECT_TRUE(Enter(joiner, JoinHello(neighbours.code)));
  }
  MoveClock(server.Port(), 29'000);
  ExpectHelloRefused(server.Port(), kAttacker, MakeHello(), Refusal::TooManyRooms, 1013,
                     "a room a second too soon", 1);
  MoveClock(server.Port(), 1'000);
  Client maker(server.Port(), From(kAttacker));
  EXPECT_TRUE(Enter(maker, MakeHello())) << "a room after the wait";
  EXPECT_TRUE(neighbours.Play('m'));
  EXPECT_EQ(server.Stop(), 0);
}

TEST(AddressLimits, RoomsHeldAndAbandoned) {
  ServerProcess server({"--max-rooms-per-address", "2", "--clock", "manual"});
  Neighbours neighbours(server.Port());
  ASSERT_FALSE(neighbours.code.empty());
  // Room 2 is only its maker's; room 3 had a visitor.
  auto abandoning = std::make_unique<Client>(server.Port(), From(kAttacker));
  auto keeping = std::make_unique<Client>(server.Port(), From(kAttacker));
  ASSERT_TRUE(Enter(*abandoning, MakeHello()));
  const auto kept = Enter(*keeping, MakeHello());
  ASSERT_TRUE(kept);
  {
    Client visitor(server.Port(), From(kNeighbour));
    ASSERT_TRUE(Enter(visitor, JoinHello(kept->welcome.code)));
  }
  ExpectHelloRefused(server.Port(), kAttacker, MakeHello(), Refusal::TooManyRooms, 1013,
                     "a third room held", 0);
  EXPECT_TRUE(neighbours.Play('H'));

  // Both makers go. The room nobody else entered closes after 10 s, the visited one is kept.
  abandoning.reset();
  keeping.reset();
  ASSERT_TRUE(server.WaitForLog("room 2: peer 1 left, 0 peers")) << server.Log();
  ASSERT_TRUE(server.WaitForLog("room 3: peer 1 left, 0 peers")) << server.Log();
  MoveClock(server.Port(), 9'999);
  EXPECT_EQ(server.Log().find("room 2: closed"), std::string::npos) << server.Log();
  MoveClock(server.Port(), 1);
  EXPECT_TRUE(server.WaitForLog("room 2: closed (empty)")) << server.Log();
  Client maker(server.Port(), From(kAttacker));
  EXPECT_TRUE(Enter(maker, MakeHello())) << "a room once one has closed";
  Client back(server.Port(), From(kNeighbour));
  EXPECT_TRUE(Enter(back, JoinHello(kept->welcome.code))) << "the visited room is kept";
  EXPECT_TRUE(neighbours.Play('h'));
  EXPECT_EQ(server.Stop(), 0);
}

// Each time the address runs out of tries its wait doubles; while it waits, not even a right
// code is looked up, so the refusal tells it nothing about the codes.
TEST(AddressLimits, WrongCodesWaitLongerEachTime) {
  ServerProcess server({"--wrong-codes-per-minute", "3", "--clock", "manual"});
  Neighbours neighbours(server.Port());
  ASSERT_FALSE(neighbours.code.empty());
  const std::string wrong = neighbours.code == "ABCDEF" ? "ABCDEG" : "ABCDEF";
  struct Round {
    int tries;  // wrong codes refused as such
    int wait;   // then the wait, in seconds
  };
  // Three tries a minute: one comes back every 20 s, and the waits are 20, 40, 80 s.
  for (const Round& round : {Round{3, 20}, Round{1, 40}, Round{2, 80}}) {
    SCOPED_TRACE("a round of " + std::to_string(round.tries) + " tries");
    for (int i = 0; i < round.tries; ++i)
      ExpectHelloRefused(server.Port(), kAttacker, JoinHello(wrong), Refusal::NoRoom, 1000,
                         "a wrong code");
    ExpectHelloRefused(server.Port(), kAttacker, JoinHello(wrong), Refusal::TooManyGuesses, 1013,
                       "a wrong code too many", round.wait);
    ExpectHelloRefused(server.Port(), kAttacker, JoinHello(neighbours.code),
                       Refusal::TooManyGuesses, 1013, "the right code while waiting", round.wait);
    EXPECT_TRUE(neighbours.Play('W'));
    MoveClock(server.Port(), round.wait * 1000);
  }
  // Its wait over, the address joins with the right code.
  Client joiner(server.Port(), From(kAttacker));
  EXPECT_TRUE(Enter(joiner, JoinHello(neighbours.code)));
  EXPECT_EQ(server.Stop(), 0);
}

// Behind a trusted proxy the client is the last address of X-Forwarded-For; from anywhere else
// the header is nobody's word.
TEST(AddressLimits, TrustedProxyNamesTheClient) {
  ServerProcess server({"--trust-proxy", "127.0.0.1", "--max-connections-per-address", "2"});
  Neighbours neighbours(server.Port());
  ASSERT_FALSE(neighbours.code.empty());
  auto via = [](const std::string& forwarded) {
    return Dial{.from = "127.0.0.1", .headers = {{"X-Forwarded-For", forwarded}}};
  };
  // A client of the proxy made up the first address; the proxy added the last.
  Client a(server.Port(), via("127.0.0.50, 127.0.0.9")), b(server.Port(), via("127.0.0.9"));
  const auto made = Enter(a, MakeHello());
  ASSERT_TRUE(made);
  ASSERT_TRUE(Enter(b, JoinHello(made->welcome.code)));
  struct Case {
    const char* forwarded;
    int answer;
  };
  for (const Case& c :
       {Case{"127.0.0.51,127.0.0.9", 429}, Case{"127.0.0.9 ", 429}, Case{"127.0.0.10", 101},
        Case{"unknown", 400}, Case{"127.0.0.9:4711", 400}}) {
    Client other(server.Port(), via(c.forwarded));
    EXPECT_EQ(other.Answer(), c.answer) << "forwarded for '" << c.forwarded << "'";
  }
  // A connection from the proxy without the header is the proxy's own.
  Client own(server.Port(), From("127.0.0.1"));
  EXPECT_EQ(own.Answer(), 101);
  EXPECT_TRUE(neighbours.Play('P'));
  EXPECT_EQ(server.Stop(), 0);
}

// Only the server's own page, pages of listed origins and clients that are no browser (no
// Origin) may open a room; another site's page is refused before anything else happens.
TEST(Origin, OwnOrListedOnly) {
  ServerProcess server(
      {"--allow-origin", "https://play.example", "--allow-origin", "http://Friends.Example:8080"});
  Neighbours neighbours(server.Port());
  ASSERT_FALSE(neighbours.code.empty());
  const std::string own = "127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    std::string origin;  // none when empty
    std::string host;
    http::status answer;
  };
  const Case cases[] = {
      {"", own, http::status::switching_protocols},
      {"http://" + own, own, http::status::switching_protocols},
      {"https://" + own, own, http::status::switching_protocols},
      {"http://LOCALHOST:8080", "localhost:8080", http::status::switching_protocols},
      {"https://play.example", own, http::status::switching_protocols},
      {"http://friends.example:8080", own, http::status::switching_protocols},
      {"http://play.example", own, http::status::forbidden},
      {"https://play.example:8443", own, http::status::forbidden},
      {"https://evil.example", own, http::status::forbidden},
      {"http://" + own + ".evil.example", own, http::status::forbidden},
      {"http://" + own, "", http::status::forbidden},
      {"null", own, http::status::forbidden},
  };
  for (const Case& c : cases) {
    Headers headers = {{"Host", c.host},
                       {"Connection", "Upgrade"},
                       {"Upgrade", "websocket"},
                       {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    const auto answer = Http(server.Port(), http::verb::get, "/room", headers);
    EXPECT_EQ(answer.result(), c.answer) << "origin '" << c.origin << "', host '" << c.host << "'";
  }
  EXPECT_TRUE(neighbours.Play('O'));
  const Ran bad = RunServer({"--allow-origin", "https://play.example/page"});
  EXPECT_EQ(bad.code, 2) << bad.err;
  EXPECT_EQ(server.Stop(), 0);
}

// A message's frames count against the rate, not only the message: empty continuations that
// never end a message cost as much as messages would.
TEST(BadInput, FramesCountAgainstTheRate) {
  ServerProcess server({"--max-rate", "10"});
  Neighbours neighbours(server.Port());
  ASSERT_FALSE(neighbours.code.empty());
  // A key in three frames is one key.
  Client split(server.Port());
  const auto entered = Enter(split, JoinHello(neighbours.code));
  ASSERT_TRUE(entered);
  std::vector<wire::Step> seen{entered->firstLive};
  const wire::Bytes key = Key('S');
  split.SendFrames({{key[0]}, {key[1]}, {key[2]}});
  const uint32_t peer = entered->welcome.peer;
  EXPECT_TRUE(ReadUntil(split, seen, [&](const Event& e) { return IsKey(e, peer, 'S'); }));

  // Far more frames than the burst of 20, with no end: the server does not wait for one.
  Client endless(server.Port());
  ASSERT_TRUE(Enter(endless, JoinHello(neighbours.code)));
  endless.SendFrames(std::vector<wire::Bytes>(1000), false);
  ExpectRefused(endless, Refusal::Flood, 1008, "empty frames");
  EXPECT_TRUE(neighbours.Play('F'));
  EXPECT_EQ(server.Stop(), 0);
}

// Reads steps until one holds an event that `match`es (that step is returned) or something
// else comes (returned as it came).
template <typename Match>
Got ReadPast(Client& client, Match match) {
  for (int i = 0; i < 100'000; ++i) {
    Got got = client.Next();
    const auto* step = std::get_if<wire::Step>(&got);
    if (!step) return got;
    if (std::any_of(step->events.begin(), step->events.end(), match)) return got;
  }
  return TimedOut{};
}

// A room whose maker presses keys as fast as the server lets it, reading all it is sent; its
// second peer is `slow`, which reads nothing at all and takes little into its socket.
struct Flood {
  explicit Flood(uint16_t port)
      : maker(port, From(kAttacker)),
        slow(port, Dial{.from = kAttacker, .headers = {}, .receiveBuffer = 1024}) {
    const auto made = Enter(maker, MakeHello());
    if (!made) return;
    code = made->welcome.code;
    slow.Send(wire::Encode(JoinHello(code)));
  }
  // Presses `keys` keys and reads until the last of them has come back; what came instead of
  // it otherwise.
  std::optional<Got> Press(int keys) {
    ++round;
    // Within half the rate the tests' servers allow (10,000 a second): steps come back at once,
    // so reading them no longer holds the maker under it.
    sent += keys;
    const auto due = started + std::chrono::microseconds(sent * 200);
    if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
    const auto arg = uint8_t(round % 250 + 1);
    for (int i = 1; i < keys; ++i) maker.Send(Key('A'));
    maker.Send(wire::Encode(wire::InputMessage{Input::KeyUp, arg}));
    Got got = ReadPast(maker, [arg](const Event& e) {
      return e.peer == 1 && e.kind == Input::KeyUp && e.arg == arg;
    });
    if (std::holds_alternative<wire::Step>(got)) return std::nullopt;
    return got;
  }
  Client maker, slow;
  std::string code;
  int round = 0;
  int64_t sent = 0;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// A peer that reads nothing is dropped, by the time its writes stall or by what its queue
// holds, whichever its server's settings reach first; a neighbouring room plays on meanwhile,
// and what the server held for the slow peer is given back.
TEST(SlowPeers, DroppedAndForgotten) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* logged;
  };
  for (const Case& c : {
           Case{"a write that takes nothing",
                {"--write-stall-s", "1", "--max-queue-kib", "8192"},
                "room 2: peer 2 dropped: takes nothing written to it"},
           Case{"a queue over its bound",
                {"--write-stall-s", "3600", "--max-queue-kib", "16"},
                "room 2: peer 2 dropped: holds too much unsent"},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> options = {"--clock", "manual", "--max-rate", "10000"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ServerProcess server(options);
    Neighbours neighbours(server.Port());
    ASSERT_FALSE(neighbours.code.empty());
    const std::string before = ReadClock(server.Port());

    Flood flood(server.Port());
    ASSERT_FALSE(flood.code.empty());
    ASSERT_TRUE(server.WaitForLog("room 2: peer 2 joined"));
    std::vector<uint8_t> pressed;
    for (int round = 0; round < 5000 && server.Log().find(c.logged) == std::string::npos; ++round) {
      const auto other = flood.Press(100);
      ASSERT_FALSE(other) << "the flooding maker got " << Describe(*other);
      if (round % 20 == 0) {
        pressed.push_back(uint8_t('a' + pressed.size() % 26));
        ASSERT_TRUE(neighbours.Play(pressed.back()));
      }
    }
    ASSERT_TRUE(server.WaitForLog(c.logged)) << server.Log();
    EXPECT_TRUE(server.WaitForLog("room 2: peer 2 left, 1 peer"));

    // The neighbours' room goes on as before: every key in order, and its time as moved.
    pressed.push_back('z');
    EXPECT_TRUE(neighbours.Play('z'));
    const std::string moved = MoveClock(server.Port(), 500);
    const uint64_t through = [&] {
      const size_t at = moved.find("\"confirmed\":");
      return std::stoull(moved.substr(at + 12));
    }();
    for (int i = 0; i < 100 && neighbours.b.Confirmed() < through; ++i) {
      Got got = neighbours.b.Next();
      ASSERT_TRUE(std::holds_alternative<wire::Step>(got)) << Describe(got);
      neighbours.seen.push_back(std::get<wire::Step>(got));
    }
    EXPECT_EQ(neighbours.b.Confirmed(), through);
    std::vector<uint8_t> keys;
    for (const Event& e : EventsOf(neighbours.seen, 0))
      if (e.peer == 1) {
        EXPECT_EQ(e.kind, Input::KeyDown);
        keys.push_back(e.arg);
      }
    EXPECT_EQ(keys, pressed);

    // Only the flooding maker is left of the slow room, and nothing is queued for anyone.
    EXPECT_EQ(AwaitClockField(server.Port(), "peers", ClockField(before, "peers") + 1),
              ClockField(before, "peers") + 1);
    EXPECT_EQ(AwaitClockField(server.Port(), "queued", 0), 0u);
    EXPECT_EQ(server.Stop(), 0);
  }
}

// A peer refused while it has much waiting unsent is closed without waiting for it: here no
// write ever stalls long enough to drop it, so only the end's own deadline can.
TEST(SlowPeers, RefusedWithABacklogClosesAtOnce) {
  ServerProcess server({"--clock", "manual", "--max-rate", "10000", "--write-stall-s", "3600",
                        "--max-queue-kib", "8192"});
  const std::string before = ReadClock(server.Port());
  Flood flood(server.Port());
  ASSERT_FALSE(flood.code.empty());
  ASSERT_TRUE(server.WaitForLog("room 1: peer 2 joined"));
  uint64_t queued = 0;
  for (int round = 0; round < 5000 && queued < 256 * 1024; ++round) {
    const auto other = flood.Press(100);
    ASSERT_FALSE(other) << "the flooding maker got " << Describe(*other);
    queued = ClockField(ReadClock(server.Port()), "queued");
  }
  ASSERT_GE(queued, 256u * 1024) << "the slow peer's backlog did not grow";
  flood.slow.SendText("refuse me");
  EXPECT_TRUE(server.WaitForLog("room 1: peer 2 left, 1 peer"));
  EXPECT_EQ(AwaitClockField(server.Port(), "peers", ClockField(before, "peers") + 1),
            ClockField(before, "peers") + 1);
  EXPECT_EQ(AwaitClockField(server.Port(), "queued", 0), 0u);
  EXPECT_FALSE(flood.Press(1)) << "the maker plays on";
  EXPECT_EQ(server.Stop(), 0);
}

// A peer of the room as a game plays it on the test clock: it reads every step up to the room's
// time and sends a digest for each whole second it has reached, as far as `upTo` lets it (a
// joiner catching up is behind); one that stops reading keeps sending its last digest.
struct Digesting {
  Digesting(uint16_t port, const std::string& code) : client(port) {
    const auto entered = Enter(client, code.empty() ? MakeHello() : JoinHello(code));
    if (entered) {
      welcome = entered->welcome;
      ticket = entered->ticket;
      sent = entered->firstLive.through / 1000 * 1000;
    }
  }
  void Follow(uint64_t through, uint64_t upTo = UINT64_MAX) {
    for (int i = 0; i < 1000 && client.Confirmed() < through; ++i) {
      const Got got = client.Next();
      ASSERT_TRUE(std::holds_alternative<wire::Step>(got)) << Describe(got);
    }
    for (; sent + 1000 <= std::min(upTo, client.Confirmed()); sent += 1000) Send(sent + 1000);
  }
  void Send(uint64_t time) { client.Send(wire::Encode(wire::DigestMessage{time, time * 7})); }
  Client client;
  wire::Welcome welcome;
  uint64_t ticket = 0;
  uint64_t sent = 0;  // the time of the last digest sent
};

// A peer whose game stops (it reads nothing more, its connection open) is found by its own
// digests, not by what the kernel holds for it: away within 15 s of room time, as a lost
// connection is, and back with its ticket. Peers that keep up stay, through a long menu with
// no input at all, while a late joiner catches up after sending nothing for a while, and when
// the clock jumps.
TEST(SlowPeers, AwayOnceTheirGameStops) {
  ServerProcess server({"--clock", "manual", "--write-stall-s", "3600", "--max-queue-kib", "8192"});
  Digesting a(server.Port(), "");
  const std::string code = a.welcome.code;
  ASSERT_FALSE(code.empty());
  Digesting b(server.Port(), code), stopping(server.Port(), code);
  ASSERT_EQ(stopping.welcome.peer, 3u);
  std::unique_ptr<Digesting> late;
  constexpr uint64_t kStopsAt = 25'000, kJoinsAt = 20'000;
  // The first figures of the clock's answer are its room's.
  const auto room = [](const std::string& json, const std::string& name) {
    const size_t at = json.find("\"" + name + "\":");
    return at == std::string::npos ? 0 : std::stoull(json.substr(at + name.size() + 3));
  };
  std::optional<uint64_t> awayAt;
  uint64_t now = 0;
  bool jumped = false;
  while (now < 90'000) {
    // Once, the clock jumps on at once, further than a peer may fall behind.
    const bool jump = !jumped && now >= 45'000;
    jumped = jumped || jump;
    const std::string moved = MoveClock(server.Port(), jump ? 30'000 : 240);
    now = room(moved, "confirmed");
    const uint64_t seated = room(moved, "peers"), expected = (late ? 4u : 3u) - (awayAt ? 1 : 0);
    if (!awayAt && seated + 1 == expected) {
      awayAt = now;
      // Told at once, behind what its socket already holds.
      ExpectRefused(stopping.client, Refusal::Moved, 1012, "the stopped peer, once it reads");
    } else {
      ASSERT_EQ(seated, expected) << "at " << now << ": " << moved;
    }
    a.Follow(now);
    b.Follow(now);
    if (now < kStopsAt) {
      stopping.Follow(now);
    } else if (!awayAt && now % 5000 < 240) {
      stopping.Send(stopping.sent);
    }
    if (!late && now >= kJoinsAt) {
      late = std::make_unique<Digesting>(server.Port(), code);
      // It plays the log unseen, sending nothing for 5 s, then digests from 20 s back at four
      // times the room's pace.
      late->sent = kJoinsAt - 20'000;
    } else if (late) {
      late->Follow(now, now < kJoinsAt + 5'000 ? 0 : late->sent + 1000);
    }
  }
  ASSERT_TRUE(awayAt) << server.Log();
  EXPECT_GT(*awayAt, kStopsAt);
  EXPECT_LE(*awayAt, kStopsAt + 15'000);
  std::printf("a stopped peer away %.2f s of room time after its last step\n",
              double(*awayAt - kStopsAt) / 1000);
  ASSERT_TRUE(server.WaitForLog("room 1: peer 3 fell behind, 3 peers")) << server.Log();
  EXPECT_EQ(server.Log().find("peer 3 left"), std::string::npos) << server.Log();
  EXPECT_EQ(server.Log().find("fell behind", server.Log().find("fell behind") + 1),
            std::string::npos)
      << server.Log();

  Client again(server.Port());
  const auto back = Enter(again, ResumeHello(code, 3, stopping.ticket), Key('R'));
  ASSERT_TRUE(back);
  EXPECT_TRUE(server.WaitForLog("room 1: peer 3 came back, 4 peers")) << server.Log();
  EXPECT_EQ(server.Stop(), 0);
}

// The server's memory is shared between its rooms: one that grows past its share while the
// server is at its limit is told so and closed, and the others play on.
TEST(Memory, RoomOverItsShareIsClosed) {
  // The slow peer's queue counts as its room's, with the room's history: together they pass
  // half of the server's 1 MiB long before the slow peer's own bound.
  ServerProcess server({"--max-memory-mb", "1", "--max-rate", "10000", "--max-queue-kib", "8192",
                        "--write-stall-s", "3600"});
  Neighbours neighbours(server.Port());
  ASSERT_FALSE(neighbours.code.empty());
  Flood flood(server.Port());
  ASSERT_FALSE(flood.code.empty());
  ASSERT_TRUE(server.WaitForLog("room 2: peer 2 joined"));
  std::optional<Got> other;
  for (int round = 0; round < 1000 && !other; ++round) {
    other = flood.Press(1000);
    // Within the maker's rate of 10,000 a second, however fast the rounds go.
    std::this_thread::sleep_for(100ms);
    if (round % 10 == 0) {
      ASSERT_TRUE(neighbours.Play(uint8_t('a' + round / 10 % 26)));
    }
  }
  ASSERT_TRUE(other) << "the room was never closed";
  const auto* refuse = std::get_if<wire::Refuse>(&*other);
  ASSERT_TRUE(refuse) << Describe(*other);
  EXPECT_EQ(refuse->reason, Refusal::OverMemory);
  const Got closed = flood.maker.Next();
  ASSERT_TRUE(std::holds_alternative<Closed>(closed)) << Describe(closed);
  EXPECT_EQ(std::get<Closed>(closed).code, 1000);
  EXPECT_TRUE(server.WaitForLog("room 2: closed (over its share of memory)")) << server.Log();
  EXPECT_EQ(server.Log().find("room 1: closed"), std::string::npos) << server.Log();
  EXPECT_TRUE(neighbours.Play('Z'));
  Client again(server.Port());
  EXPECT_TRUE(Enter(again, MakeHello())) << "a new room once the server has room again";
  EXPECT_EQ(server.Stop(), 0);
}

TEST(Stopping, SigtermRefusesEveryPeerAndExitsCleanly) {
  ServerProcess server;
  Client a(server.Port()), waiting(server.Port());
  const auto made = Enter(a, MakeHello());
  ASSERT_TRUE(made);
  // An HTTP connection that asks for nothing must not hold the stop up.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket idle(io);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), server.Port()});
  EXPECT_EQ(server.Stop(), 0) << server.Log();
  ExpectRefused(a, Refusal::Closing, 1001, "a seated peer");
  ExpectRefused(waiting, Refusal::Closing, 1001, "a peer before its Hello");
  EXPECT_NE(server.Log().find("room 1: closed (server stopping)"), std::string::npos)
      << server.Log();
}

// The room's link is made from the address the page was opened by, checked, or the setting.
TEST(Page, InviteAddress) {
  ServerProcess server;
  const std::string port = std::to_string(server.Port());
  struct Case {
    const char* host;
    std::string url;
  };
  for (const Case& c : {Case{"gamebox.lan:8080", "http://gamebox.lan:8080/"},
                        Case{"localhost:8080", "http://localhost:8080/"},
                        Case{"evil.example/x", "http://127.0.0.1:" + port + "/"},
                        Case{"a\"b", "http://127.0.0.1:" + port + "/"}}) {
    const auto got = Http(server.Port(), http::verb::get, "/invite", {{"Host", c.host}});
    EXPECT_EQ(got.result(), http::status::ok) << c.host;
    EXPECT_EQ(got[http::field::content_type], "application/json") << c.host;
    EXPECT_EQ(got.body(), "{\"url\":\"" + c.url + "\"}\n") << c.host;
  }
  EXPECT_EQ(Http(server.Port(), http::verb::post, "/invite").result(),
            http::status::method_not_allowed);
  EXPECT_EQ(server.Stop(), 0);

  ServerProcess published({"--public-url", "https://Play.example/tekervo"});
  EXPECT_EQ(Http(published.Port(), http::verb::get, "/invite", {{"Host", "localhost"}}).body(),
            "{\"url\":\"https://play.example/tekervo/\"}\n");
  EXPECT_EQ(published.Stop(), 0);
}

TEST(Startup, AddressesAndFailures) {
  if (HasIpv6Loopback()) {
    ServerProcess server({}, "::1");
    EXPECT_EQ(server.Line(),
              "tekervo-server: serving http://[::1]:" + std::to_string(server.Port()) + "/\n");
    Client a(server.Port(), "::1");
    EXPECT_TRUE(Enter(a, MakeHello()));
    EXPECT_EQ(server.Stop(), 0);
  }
  const Ran missing = RunServer({"--page", "/nonexistent/tekervo.html", "--port", "0"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
  EXPECT_NE(missing.err.find("/nonexistent/tekervo.html"), std::string::npos) << missing.err;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--max-peers", "9"},
           {"--port", "65536"},
           {"--step-ms", "0"},
           {"--log-lines-per-minute", "0"},
           {"--frobnicate"},
           {"--max-message", "65"},
           {"--clock", "sometimes"},
           {"--trust-proxy", "proxy.example"},
           {"--public-url", "ftp://example.org/"},
           {"--public-url", "https://user@example.org/"},
           {"--max-connections-per-address", "0"},
           {"--wrong-codes-per-minute", "0"},
           {"--write-stall-s", "0"},
           {"--max-queue-kib", "8193"},
           {"--max-memory-mb", "0"},
           {"--clock", "manual", "--address", "0.0.0.0", "--page", WritePage()},
           {"--address", "localhost", "--page", WritePage()}}) {
    const Ran bad = RunServer(args);
    EXPECT_EQ(bad.code, 2) << args[0] << ": " << bad.err;
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  }
}

// TLS needs a certificate and its own key, both readable: anything else is one line at start.
TEST(Startup, TlsFiles) {
  const std::string dir = ::testing::TempDir() + "tekervo-tls-files/";
  std::filesystem::create_directories(dir);
  for (const char* name : {"a", "b"}) {
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -keyout " +
        dir + name + ".key -out " + dir + name + ".pem 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
  }
  std::ofstream(dir + "garbage.pem") << "not a certificate\n";
  const std::string page = WritePage();
  const std::string a = dir + "a.pem", aKey = dir + "a.key", bKey = dir + "b.key";
  for (const auto& [args, named] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--tls-cert", a}, "--tls-key"},
           {{"--tls-key", aKey}, "--tls-cert"},
           {{"--tls-cert", dir + "missing.pem", "--tls-key", aKey}, "missing.pem"},
           {{"--tls-cert", dir + "garbage.pem", "--tls-key", aKey}, "garbage.pem"},
           {{"--tls-cert", a, "--tls-key", dir + "missing.key"}, "missing.key"},
           {{"--tls-cert", a, "--tls-key", bKey}, "b.key"},
           {{"--tls-cert", a, "--tls-key", a}, "a.pem"}}) {
    std::vector<std::string> full = args;
    full.insert(full.end(), {"--page", page, "--port", "0"});
    const Ran bad = RunServer(full);
    EXPECT_EQ(bad.code, 2) << args[1] << ": " << bad.err;
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
    EXPECT_NE(bad.err.find(named), std::string::npos) << bad.err;
  }
  ServerProcess server({"--tls-cert", a, "--tls-key", aKey});
  EXPECT_EQ(server.Line(),
            "tekervo-server: serving https://127.0.0.1:" + std::to_string(server.Port()) + "/\n");
  // Plain HTTP on the TLS port is told so in plain HTTP, and closed.
  const std::string answer = Raw(server.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  EXPECT_TRUE(answer.ends_with("This server speaks HTTPS only.\n")) << answer;
  EXPECT_EQ(server.Stop(), 0);
  std::filesystem::remove_all(dir);
}

// The page must bring the policy it was made with: a server that served it without one would
// serve it unguarded.
TEST(Startup, PageWithoutItsPolicy) {
  const std::string path = ::testing::TempDir() + "page-without-policy.html";
  std::ofstream(path, std::ios::binary)
      << "<!doctype html><title>Tekervo</title><script>x</script>\n";
  const Ran ran = RunServer({"--page", path, "--port", "0"});
  std::remove(path.c_str());
  EXPECT_EQ(ran.code, 1) << ran.err;
  EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
  EXPECT_NE(ran.err.find(path), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("Content-Security-Policy"), std::string::npos) << ran.err;
}

size_t Lines(const std::string& log, const std::string& line) {
  size_t n = 0;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// One address that keeps being refused fills at most its share of the log a minute, then one
// line says the rest is suppressed; another address is still heard meanwhile.
TEST(Log, EachAddressHasItsShare) {
  // Lines an address may cause a minute: the default, and one set.
  for (const auto& [share, options] : {std::pair<size_t, std::vector<std::string>>{20, {}},
                                       {3, {"--log-lines-per-minute", "3"}}}) {
    SCOPED_TRACE(share);
    ServerProcess server(options);
    const auto began = std::chrono::steady_clock::now();
    for (size_t i = 0; i < 5 * share / 2; ++i)
      EXPECT_EQ(Http(server.Port(), http::verb::post, "/", {}, kAttacker).result(),
                http::status::method_not_allowed);
    EXPECT_TRUE(Raw(server.Port(), "\x01 nonsense\r\n\r\n", kNeighbour)
                    .starts_with("HTTP/1.1 400 Bad Request\r\n"));
    ASSERT_TRUE(server.WaitForLog("address 127.0.0.3: unreadable request: bad method\n"))
        << server.Log();
    // Lines are written in the order they were made: the attacker's are all there by now.
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began)
            .count();
    const std::string log = server.Log();
    const size_t refused = Lines(log, "address 127.0.0.2: POST /: 405 only GET and HEAD");
    const size_t suppressed =
        Lines(log, "address 127.0.0.2: more lines from 127.0.0.2 suppressed for up to a minute");
    if (minutes == 0) {
      EXPECT_EQ(refused, share) << log;
      EXPECT_EQ(suppressed, 1u) << log;
    } else {
      // A machine so slow that a minute passed: a new share each minute.
      EXPECT_LE(refused, share * size_t(minutes + 1)) << log;
      EXPECT_GE(suppressed, 1u) << log;
    }
    EXPECT_EQ(server.Stop(), 0) << server.Log();
  }
}

// A log that nobody takes in holds up nothing: while stderr is full the server goes on serving
// and its rooms on playing, and what waited is written once stderr is read again.
// Whether a thread of the process waits to write into a full pipe.
bool BlockedOnPipe(pid_t pid) {
  std::error_code ec;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::string wchan;
    std::getline(std::ifstream(task.path() / "wchan"), wchan);
    if (wchan.ends_with("pipe_write")) return true;
  }
  return false;
}

TEST(Log, AFullStderrHoldsUpNothing) {
  int log[2];
  ASSERT_EQ(pipe2(log, O_CLOEXEC), 0);
  // As small as a pipe gets, so that some hundred lines fill it.
  ASSERT_GT(fcntl(log[1], F_SETPIPE_SZ, 4096), 0);
  ServerProcess server({}, "", log[1]);
  close(log[1]);
  Neighbours neighbours(server.Port());
  ASSERT_FALSE(neighbours.code.empty());
  // From each of 30 addresses its 20 lines a minute: about 30 KB.
  std::string requests;
  for (int i = 0; i < 19; ++i) requests += "POST / HTTP/1.1\r\nHost: x\r\n\r\n";
  requests += "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int a = 10; a < 40; ++a) Raw(server.Port(), requests, "127.0.0." + std::to_string(a));
  // How full the pipe looks when its writer blocks depends on how the lines were cut into
  // writes, so wait for the writer itself to block.
  bool blocked = false;
  for (int i = 0; i < 3000 && !(blocked = BlockedOnPipe(server.Pid())); ++i)
    std::this_thread::sleep_for(10ms);
  int waiting = 0;
  ASSERT_EQ(ioctl(log[0], FIONREAD, &waiting), 0);
  ASSERT_TRUE(blocked) << "expected the server's log blocked on the full stderr within 30 s; saw "
                       << waiting << " bytes in the pipe and no thread of the server writing";

  EXPECT_EQ(Http(server.Port(), http::verb::get, "/", {}, "127.0.0.4").result(), http::status::ok);
  EXPECT_TRUE(neighbours.Play('F'));

  std::string written;
  std::thread reader([&] {
    char chunk[4096];
    for (ssize_t n; (n = read(log[0], chunk, sizeof chunk)) > 0;) written.append(chunk, size_t(n));
  });
  EXPECT_EQ(server.Stop(), 0);
  reader.join();
  close(log[0]);
  size_t refused = 0;
  for (size_t at = 0;
       (at = written.find(": POST /: 405 only GET and HEAD\n", at)) != std::string::npos; ++at)
    ++refused;
  EXPECT_EQ(refused, 30u * 20u) << written;
}

}  // namespace
}  // namespace tekervo::test
