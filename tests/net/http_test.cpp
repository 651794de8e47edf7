// The server's HTTP answers without a socket: which origins may open rooms, whom a proxy speaks
// for, the page and its validators, the link, the test clock and what each refusal is logged as.
#include "http.h"
#include "seat.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tekervo::server {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The 11 is HTTP/1.1, under which a connection stays open unless a field says otherwise;
// KeptAliveUnlessStopping leans on that default.
Request Make(http::verb verb, const std::string& target, const Fields& fields = {}) {
  Request r{verb, target, 11};
  // A field is added by insert and not by set, so a name given twice stays two header lines. The
  // cases with two Origin or two X-Forwarded-For lines need both to reach the code under test.
  for (const auto& [name, value] : fields) r.insert(name, value);
  return r;
}
Request Get(const std::string& target, const Fields& fields = {}) {
  return Make(http::verb::get, target, fields);
}

// The fields that make a GET of /room a WebSocket handshake. Without them the same target is
// answered 426, as WhatIsNoPage shows, so a test about origins or admission has to start from
// these to get that far.
const Fields kUpgrade = {{"Host", "game.example"},
                         {"Connection", "Upgrade"},
                         {"Upgrade", "websocket"},
                         {"Sec-WebSocket-Version", "13"},
                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};

// The first list is taken by value, so kUpgrade itself stays as it is. The added fields go after
// it and replace nothing: a name already there would then be sent twice.
Fields With(Fields fields, const Fields& more) {
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

// What the route tests share. GoogleTest builds a new one for each test, so settings, admitting
// and both records start over and no test sees what another changed; within one test they carry on
// from case to case.
struct Fixture : ::testing::Test {
  Fixture() {
    page.identity = "<html>page</html>";
    page.gzip = "gzipped";
    // The quotes belong to an entity tag's value, so they are part of what is compared. The two
    // tags and the two bodies differ, which lets a test tell which form of the page it was given.
    page.identityTag = "\"i1\"";
    page.gzipTag = "\"g1\"";
    page.policy = "default-src 'self'";
  }
  // The facts of a plain server: no TLS, no proxy, a peer from elsewhere, not stopping. A test
  // changes the fields it is about on the returned value. The callbacks hold this fixture's
  // pointer, so a Served must not outlive the test, and they see changes made to the fixture after
  // Facts() returned.
  Served Facts() {
    return {
        .settings = settings,
        .page = page,
        .tls = false,
        .stopping = false,
        .proxy = "",
        .fromLoopback = false,
        .port = 8080,
        .interfaces =
            [] {
              // One made-up interface in place of the machine's own, so the link given to a
              // loopback browser is the same wherever the tests run.
              return std::vector<InterfaceAddress>{{"eth0", "192.168.1.5"}};
            },
        .admit =
            [this](const std::string& from) {
              // The address is noted before the answer is given, so one that is turned away is on
              // record too; the last check of the peers' test reads it from there.
              admitted.push_back(from);
              return admitting;
            },
        .moveClock =
            [this](uint64_t ms) {
              // Notes how far the clock was asked to move and gives a fixed body back, so a test
              // can see both that the route called it and that its text was passed on unchanged.
              moved.push_back(ms);
              return std::string("{\"now\":1}\n");
            },
    };
  }
  // Routes a request that should end in an HTTP answer. If it became an Upgrade instead, the check
  // fails with the target named and an empty Reply is returned, so the test goes on to its other
  // cases where std::get would have thrown.
  Reply Answer(const Request& request, const Served& served) {
    auto routed = Route(request, served);
    EXPECT_TRUE(std::holds_alternative<Reply>(routed)) << request.target();
    return std::holds_alternative<Reply>(routed) ? std::move(std::get<Reply>(routed)) : Reply{};
  }
  // Facts() is called anew for each request, so a setting changed between two requests is in force
  // for the second.
  Reply Answer(const Request& request) { return Answer(request, Facts()); }

  Settings settings;
  Page page;
  bool admitting = true;
  std::vector<std::string> admitted;
  std::vector<uint64_t> moved;
};

using Routes = Fixture;

// An origin passes when it is the page's own, by scheme and Host, or is listed; letter case does
// not count. The scheme rule is one-sided: with TLS an http origin is refused, but without TLS an
// https one is allowed, since a proxy may have ended the TLS in front of the server. Two Origin
// lines are refused even when both would pass alone.
TEST(Http, OriginsThatMayOpenRooms) {
  struct Case {
    Fields fields;
    bool tls;
    bool allowed;
  };
  // Listed in lower case and with another host than the requests' own, so the FRIENDS row passes
  // by this list alone and shows that it too is compared without regard to case.
  const std::vector<std::string> listed = {"https://friends.example"};
  for (const Case& c : {
           Case{{{"Host", "game.example"}}, false, true},  // no browser: no Origin
           Case{{{"Host", "game.example"}, {"Origin", "http://game.example"}}, false, true},
           Case{{{"Host", "Game.Example"}, {"Origin", "HTTP://game.example"}}, false, true},
           Case{{{"Host", "game.example"}, {"Origin", "http://game.example"}}, true, false},
           Case{{{"Host", "game.example"}, {"Origin", "https://game.example"}}, false, true},
           Case{{{"Host", "game.example"}, {"Origin", "https://game.example"}}, true, true},
           Case{{{"Host", "game.example"}, {"Origin", "https://FRIENDS.example"}}, false, true},
           Case{{{"Host", "game.example"}, {"Origin", "https://evil.example"}}, false, false},
           Case{{{"Origin", "http://"}}, false, false},  // no Host to be the page's own
           Case{{{"Host", "game.example"},
                 {"Origin", "http://game.example"},
                 {"Origin", "http://game.example"}},
                false,
                false},
       }) {
    const Request r = Get("/room", c.fields);
    EXPECT_EQ(OriginAllowed(r, listed, c.tls), c.allowed)
        << (r.count("Origin") ? std::string(r["Origin"]) : "no origin") << " tls " << c.tls;
  }
}

TEST(Http, TheClientAProxySpeaksFor) {
  struct Case {
    Fields fields;
    const char* key;  // "" when the header names no address
  };
  for (const Case& c : {
           Case{{}, "10.0.0.1"},  // the proxy's own
           Case{{{"X-Forwarded-For", "192.0.2.7"}}, "192.0.2.7"},
           Case{{{"X-Forwarded-For", "6.6.6.6, 192.0.2.7"}}, "192.0.2.7"},
           Case{{{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", " 192.0.2.7\t"}}, "192.0.2.7"},
           Case{{{"X-Forwarded-For", "192.0.2.7, not-an-address"}}, ""},
           Case{{{"X-Forwarded-For", "192.0.2.7,"}}, ""},
       }) {
    EXPECT_EQ(Forwarded(Get("/room", c.fields), "10.0.0.1"), c.key)
        << (c.fields.empty() ? "no header" : c.fields.back().second);
  }
}

TEST_F(Routes, ThePageAndItsValidators) {
  const Reply plain = Answer(Get("/", {{"Host", "game.example"}}));
  EXPECT_EQ(plain.message.result(), http::status::ok);
  EXPECT_EQ(plain.Body(), page.identity);
  EXPECT_EQ(plain.message[http::field::etag], page.identityTag);
  EXPECT_EQ(plain.message["Content-Security-Policy"], page.policy);
  // Sent with the uncompressed page as well: a cache that stored this answer must know that
  // another Accept-Encoding may get other bytes.
  EXPECT_EQ(plain.message[http::field::vary], "Accept-Encoding");
  // A cache may keep the page under no-cache but must ask again before using it, which is what
  // makes the tags and the 304 below matter.
  EXPECT_EQ(plain.message[http::field::cache_control], "no-cache");
  EXPECT_EQ(plain.message[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(plain.message[http::field::content_length], std::to_string(page.identity.size()));
  EXPECT_EQ(plain.message.count(http::field::content_encoding), 0u);

  // The page is held plain and gzipped, so gzip is chosen here although br is named first.
  const Reply gzip = Answer(Get("/", {{"Accept-Encoding", "br, gzip"}}));
  EXPECT_EQ(gzip.Body(), page.gzip);
  EXPECT_EQ(gzip.message[http::field::content_encoding], "gzip");
  EXPECT_EQ(gzip.message[http::field::etag], page.gzipTag);

  // A browser's copy of the page it took compressed is still the page; the plain one's tag
  // does not stand for the compressed bytes.
  const Reply kept = Answer(Get("/", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"g1\""}}));
  EXPECT_EQ(kept.message.result(), http::status::not_modified);
  EXPECT_TRUE(kept.Body().empty());
  EXPECT_EQ(kept.message.count(http::field::content_length), 0u);
  EXPECT_EQ(kept.message[http::field::etag], page.gzipTag);
  // The tag is matched against the form this request would be sent. The browser accepts gzip, so
  // its "i1" is held against "g1", differs, and the whole page goes out with 200.
  EXPECT_EQ(
      Answer(Get("/", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"i1\""}})).message.result(),
      http::status::ok);

  // HEAD has the length GET would send, and no body.
  const Reply head = Answer(Make(http::verb::head, "/"));
  EXPECT_EQ(head.message.result(), http::status::ok);
  EXPECT_TRUE(head.Body().empty());
  EXPECT_EQ(head.message[http::field::content_length], std::to_string(page.identity.size()));
}

// Targets and methods that get something other than the page, with the last row as the
// counterpart: a query after "/" still gives the page. The test clock is 404 here because this
// test, unlike TheTestClock, does not turn on manualClock.
TEST_F(Routes, WhatIsNoPage) {
  struct Case {
    Request request;
    http::status status;
    const char* body;
    const char* allow;  // nullptr: no Allow
  };
  for (const Case& c : {
           Case{Make(http::verb::post, "/"), http::status::method_not_allowed,
                "only GET and HEAD\n", "GET, HEAD"},
           Case{Make(http::verb::delete_, "/invite"), http::status::method_not_allowed,
                "only GET and HEAD\n", "GET, HEAD"},
           Case{Get("/room"), http::status::upgrade_required, "WebSocket only\n", nullptr},
           Case{Get("/favicon.ico"), http::status::not_found, "not found\n", nullptr},
           Case{Get("/test/clock"), http::status::not_found, "not found\n", nullptr},
           Case{Get("/?room=ABC"), http::status::ok, "<html>page</html>", nullptr},
       }) {
    const Reply reply = Answer(c.request);
    EXPECT_EQ(reply.message.result(), c.status) << c.request.target();
    EXPECT_EQ(reply.Body(), c.body) << c.request.target();
    // The count is checked on its own, so an Allow on an answer that should have none fails, and
    // so does a second one where one is due.
    EXPECT_EQ(reply.message.count(http::field::allow), c.allow ? 1u : 0u) << c.request.target();
    if (c.allow) {
      EXPECT_EQ(reply.message[http::field::allow], c.allow);
    }
    // Nothing the server answers is to be framed, sniffed, run or referred from.
    EXPECT_EQ(reply.message["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(reply.message["Referrer-Policy"], "no-referrer");
  }
  const Reply upgrade = Answer(Get("/room"));
  // A 426 has to name the protocol it wants in Upgrade, and as that field concerns this one
  // connection, Connection must list it.
  EXPECT_EQ(upgrade.message[http::field::upgrade], "websocket");
  EXPECT_EQ(upgrade.message[http::field::connection], "Upgrade");
  EXPECT_EQ(upgrade.message[http::field::content_type], "text/plain");
}

TEST_F(Routes, KeptAliveUnlessStopping) {
  EXPECT_TRUE(Answer(Get("/favicon.ico")).message.keep_alive());
  EXPECT_FALSE(Answer(Get("/favicon.ico", {{"Connection", "close"}})).message.keep_alive());
  // The request asks for nothing special and would be kept alive, as the first check shows, so it
  // is the server's stopping alone that closes the connection.
  Served stopping = Facts();
  stopping.stopping = true;
  EXPECT_FALSE(Answer(Get("/favicon.ico"), stopping).message.keep_alive());
  // A stopping server takes no more peers.
  EXPECT_EQ(Answer(Get("/room", kUpgrade), stopping).message.result(),
            http::status::upgrade_required);
}

// The way from a handshake to a peer. With no proxy the route leaves the address empty and does
// not call admit. With one, the forwarded address goes to admit and comes back in the Upgrade, so
// the address counted and the address the peer is known by are the same.
TEST_F(Routes, PeersComeThroughTheOriginAndTheProxysCount) {
  const auto routed = Route(Get("/room", kUpgrade), Facts());
  ASSERT_TRUE(std::holds_alternative<Upgrade>(routed));
  EXPECT_EQ(std::get<Upgrade>(routed).from, "");
  EXPECT_TRUE(admitted.empty()) << "a client's own connection was counted when it was accepted";

  EXPECT_EQ(
      Answer(Get("/room", With(kUpgrade, {{"Origin", "https://evil.example"}}))).message.result(),
      http::status::forbidden);

  Served proxied = Facts();
  proxied.proxy = "10.0.0.1";
  const auto through =
      Route(Get("/room", With(kUpgrade, {{"X-Forwarded-For", "192.0.2.7"}})), proxied);
  ASSERT_TRUE(std::holds_alternative<Upgrade>(through));
  EXPECT_EQ(std::get<Upgrade>(through).from, "192.0.2.7");
  EXPECT_EQ(admitted, std::vector<std::string>{"192.0.2.7"});

  // A header that names no address is answered 400. Counting the peer under the proxy's own
  // address instead would charge it to everyone behind that proxy.
  const Reply unnamed =
      Answer(Get("/room", With(kUpgrade, {{"X-Forwarded-For", "nobody"}})), proxied);
  EXPECT_EQ(unnamed.message.result(), http::status::bad_request);
  EXPECT_EQ(unnamed.Body(), "bad X-Forwarded-For\n");

  // This takes effect on the proxied facts made earlier, because their admit callback reads the
  // member through the fixture each time it is called.
  admitting = false;
  const Reply crowded = Answer(Get("/room", kUpgrade), proxied);
  EXPECT_EQ(crowded.message.result(), http::status::too_many_requests);
  EXPECT_EQ(crowded.Body(), "too many connections from one address\n");
  EXPECT_EQ(admitted.back(), "10.0.0.1");  // no header: the proxy's own address
}

// How the link is put together: a public URL that is set wins over the Host; otherwise the Host is
// used with http or https according to TLS, or to X-Forwarded-Proto when a proxy is configured.
// The Host is replaced by an interface's address only for a loopback browser with no proxy
// between.
TEST_F(Routes, TheInvitation) {
  struct Case {
    Fields fields;
    std::string proxy;
    bool tls;
    bool fromLoopback;
    std::string publicUrl;
    const char* url;
  };
  for (const Case& c : {
           Case{{{"Host", "game.example:8080"}}, "", false, false, "", "http://game.example:8080/"},
           Case{{{"Host", "game.example:8080"}}, "", true, false, "", "https://game.example:8080/"},
           // Only a trusted proxy says the page came by TLS.
           Case{{{"Host", "game.example"}, {"X-Forwarded-Proto", "https"}},
                "",
                false,
                false,
                "",
                "http://game.example/"},
           Case{{{"Host", "game.example"}, {"X-Forwarded-Proto", "https"}},
                "10.0.0.1",
                false,
                false,
                "",
                "https://game.example/"},
           Case{{{"Host", "game.example"}},
                "",
                false,
                false,
                "https://play.example/",
                "https://play.example/"},
           // The maker's own browser on the loopback is given an address others can open.
           Case{{{"Host", "127.0.0.1:8080"}}, "", false, true, "", "http://192.168.1.5:8080/"},
           // Through a proxy the loopback is the proxy's, not the maker's.
           Case{
               {{"Host", "127.0.0.1:8080"}}, "10.0.0.1", false, true, "", "http://127.0.0.1:8080/"},
       }) {
    settings.address = "0.0.0.0";
    settings.publicUrl = c.publicUrl;
    Served served = Facts();
    served.proxy = c.proxy;
    served.tls = c.tls;
    served.fromLoopback = c.fromLoopback;
    const Request r = Get("/invite", c.fields);
    EXPECT_EQ(InviteUrl(r, served), c.url) << r["Host"] << " proxy '" << c.proxy << "'";
    const Reply reply = Answer(r, served);
    EXPECT_EQ(reply.Body(), std::string("{\"url\":\"") + c.url + "\"}\n");
    EXPECT_EQ(reply.message[http::field::content_type], "application/json");
  }
}

// The clock may be moved by 0 to 3600000 ms, one hour, at a time; one more is refused. The number
// must be the whole value, so "12ms" and an empty one fail, and -1 is refused and not wrapped into
// a huge unsigned step. A GET moves it by 0, which reads the time and leaves it alone.
TEST_F(Routes, TheTestClock) {
  settings.manualClock = true;
  struct Case {
    Request request;
    http::status status;
    std::vector<uint64_t> moved;  // what the clock was moved by, if it was
  };
  for (Case& c : std::vector<Case>{
           {Make(http::verb::post, "/test/clock?advance=250"), http::status::ok, {250}},
           {Make(http::verb::post, "/test/clock?advance=3600000"), http::status::ok, {3600000}},
           {Get("/test/clock"), http::status::ok, {0}},
           {Make(http::verb::post, "/test/clock?advance=3600001"), http::status::bad_request, {}},
           {Make(http::verb::post, "/test/clock?advance=-1"), http::status::bad_request, {}},
           {Make(http::verb::post, "/test/clock?advance=12ms"), http::status::bad_request, {}},
           {Make(http::verb::post, "/test/clock?advance="), http::status::bad_request, {}},
           {Make(http::verb::post, "/test/clock"), http::status::bad_request, {}},
           {Make(http::verb::put, "/test/clock?advance=5"), http::status::method_not_allowed, {}},
       }) {
    // The fixture lives through all the cases, so the record is emptied before each. For a refused
    // request it must then still be empty: a bad value has to be turned down before the clock is
    // called, not after.
    moved.clear();
    const Reply reply = Answer(c.request);
    EXPECT_EQ(reply.message.result(), c.status) << c.request.target();
    EXPECT_EQ(moved, c.moved) << c.request.target();
    if (c.status == http::status::ok) {
      EXPECT_EQ(reply.Body(), "{\"now\":1}\n");
    }
  }
  EXPECT_EQ(Answer(Make(http::verb::put, "/test/clock")).message[http::field::allow], "GET, POST");
  EXPECT_EQ(Answer(Make(http::verb::post, "/test/clock?advance=x")).Body(),
            "advance=MS, at most 3600000\n");
}

// The whole text is compared, so the order of the names and the closing newline are fixed too. No
// rooms gives [] and a room without events gives {} for byPeer. The peers at the end are the
// number passed in and not a sum over the rooms: 3 here, where the rooms hold 2 and 0.
TEST(Http, TheTestClocksAnswer) {
  EXPECT_EQ(ClockAnswer(5, {}, 0, 0, 0),
            "{\"now\":5,\"rooms\":[],\"history\":0,\"queued\":0,\"peers\":0}\n");
  std::vector<RoomState> rooms(2);
  // The ids in byPeer come out as quoted names, "1" and "2", since a JSON object's keys must be
  // strings, while its counts stay numbers.
  rooms[0] = {.number = 1, .confirmed = 48, .events = 3, .peers = 2, .byPeer = {{1, 2}, {2, 1}}};
  rooms[1] = {.number = 4, .confirmed = 0, .events = 0, .peers = 0, .byPeer = {}};
  EXPECT_EQ(ClockAnswer(48, rooms, 2048, 96, 3),
            "{\"now\":48,\"rooms\":["
            "{\"room\":1,\"confirmed\":48,\"events\":3,\"peers\":2,\"byPeer\":{\"1\":2,\"2\":1}},"
            "{\"room\":4,\"confirmed\":0,\"events\":0,\"peers\":0,\"byPeer\":{}}"
            "],\"history\":2048,\"queued\":96,\"peers\":3}\n");
}

// A refusal gives one line of method, path, status and reason, the reason without its newline. The
// query is left out, so the code in /room?code=AB does not reach the log. A served page and a
// plain 404 give an empty line, meaning nothing is to be logged.
TEST_F(Routes, WhatTheLogSaysOfAnAnswer) {
  struct Case {
    Request request;
    const char* line;  // "": nothing
  };
  settings.manualClock = true;
  const std::string longPath = "/" + std::string(120, 'a');
  for (const Case& c : {
           Case{Get("/room", With(kUpgrade, {{"Origin", "https://evil.example"}})),
                "GET /room: 403 origin not allowed"},
           // A HEAD's answer carries no body, and the line still says why.
           Case{Make(http::verb::head, "/room?code=AB"), "HEAD /room: 426 WebSocket only"},
           Case{Make(http::verb::post, "/test/clock?advance=x"),
                "POST /test/clock: 400 advance=MS, at most 3600000"},
           Case{Make(http::verb::post, "/"), "POST /: 405 only GET and HEAD"},
           Case{Get("/favicon.ico"), ""},
           Case{Get("/"), ""},
       }) {
    const Reply reply = Answer(c.request);
    EXPECT_EQ(Noted(c.request, reply), c.line) << c.request.target();
  }
  // The path has 121 characters; the first 100, the slash and 99 letters, are kept and the dots
  // mark the cut. The query is gone before that.
  EXPECT_EQ(Printable(longPath + "?secret"), "/" + std::string(99, 'a') + "...");
  // The space and the control character each become a question mark, so a path stays one word on
  // one line of the log.
  EXPECT_EQ(Printable("/a b\x7f"), "/a?b?");
}

}  // namespace
}  // namespace tekervo::server

namespace tekervo::server {
namespace {

// A page's seat: its form read strictly, its cookies read from an upgrade, and the route that
// keeps it only for the server's own page, in a cookie no script reads, for the away time.
TEST(Seat, TheFormIsReadStrictly) {
  // The ticket is a 64-bit number that the form writes as 16 lower-case hex digits, leading zeros
  // included.
  const SeatTicket kept{7, 0x0123456789abcdefULL};
  EXPECT_EQ(ParseSeatForm("code=ABCDEF&peer=7&ticket=0123456789abcdef")->seat, kept);
  // A code alone is a valid form and not half of one: it carries no seat, and the route takes it
  // as the wish to forget the one kept.
  const auto forget = ParseSeatForm("code=ABCDEF");
  ASSERT_TRUE(forget);
  EXPECT_EQ(forget->code, "ABCDEF");
  EXPECT_FALSE(forget->seat);
  // Peer and ticket come together or not at all, in this order, with nothing after them, and
  // percent escapes are not decoded. A peer has no sign and no leading zero and is not 0;
  // 4294967296 is one more than 32 bits hold and must be refused, not wrapped to 0. The ticket
  // rows fail by capital digits and by being one digit short.
  for (const char* bad :
       {"", "code=", "code=abcdef", "code=ABCDE1", "code=ABCDEFG", "code=ABCDEF&",
        "code=ABCDEF&peer=7", "code=ABCDEF&peer=0&ticket=0123456789abcdef",
        "code=ABCDEF&peer=07&ticket=0123456789abcdef",
        "code=ABCDEF&peer=4294967296&ticket=0123456789abcdef",
        "code=ABCDEF&peer=-7&ticket=0123456789abcdef", "code=ABCDEF&peer=7&ticket=0123456789ABCDEF",
        "code=ABCDEF&peer=7&ticket=0123456789abcde",
        "code=ABCDEF&peer=7&ticket=0123456789abcdef&more=1",
        "peer=7&code=ABCDEF&ticket=0123456789abcdef",
        "code=ABCDEF&peer=7&ticket=0123456789abcdef\n", "code=ABC%44EF"})
    EXPECT_FALSE(ParseSeatForm(bad)) << bad;
  // All hundred characters are valid hex digits, so length is what refuses this one; a reader that
  // let the number overflow would accept it.
  EXPECT_FALSE(ParseSeatForm("code=ABCDEF&peer=7&ticket=" + std::string(100, 'a')));
}

TEST(Seat, TheCookiesOfAnUpgrade) {
  // Both Cookie lines are read. Cookies that are no seat, or a malformed one, are passed over one
  // by one and do not spoil the others: a=1, the value xyz, the lower-case code and the name with
  // no value all drop out, and two seats remain.
  const auto seats = SeatCookies(Get("/room", {{"Cookie", "a=1; seat_ABCDEF=7.0123456789abcdef"},
                                               {"Cookie",
                                                "seat_GHJKMN=12.00000000000000ff; "
                                                "seat_PQRSTU=1.xyz; seat_abcdef=1."
                                                "0123456789abcdef; seat_VWXYZ2"}}));
  const std::map<std::string, SeatTicket> want{{"ABCDEF", {7, 0x0123456789abcdefULL}},
                                               {"GHJKMN", {12, 0xff}}};
  EXPECT_EQ(seats, want);
  // Past the first few seats the header is read no further.
  std::string many;
  // The codes run from ABCDEA to ABCDET and are all different, so no two fall on one key of the
  // map and the bound of 8 below is put to the test.
  for (int i = 0; i < 20; ++i)
    many += "seat_ABCDE" + std::string(1, char('A' + i)) + "=1.0000000000000001; ";
  EXPECT_LE(SeatCookies(Get("/room", {{"Cookie", many}})).size(), 8u);
}

TEST_F(Routes, TheSeatIsKeptForTheServersOwnPageOnly) {
  // The away time shows up twice below, as the cookie's Max-Age and as keepS in the answer, so the
  // two must come from this one setting.
  settings.awayS = 45;
  const auto post = [](const std::string& body, const Fields& fields) {
    Request r = Make(http::verb::post, "/seat", fields);
    r.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    r.prepare_payload();
    return r;
  };
  const Fields own = {{"Host", "game.example"}, {"Origin", "http://game.example"}};
  Reply kept = Answer(post("code=ABCDEF&peer=7&ticket=0123456789abcdef", own));
  EXPECT_EQ(kept.message.result(), http::status::ok);
  // The value is written as SeatCookies reads it, peer, dot and 16 hex digits. With Path=/room the
  // browser sends it along with the room's upgrade and not with the page.
  EXPECT_EQ(kept.message[http::field::set_cookie],
            "seat_ABCDEF=7.0123456789abcdef; Path=/room; Max-Age=45; HttpOnly; SameSite=Strict");
  EXPECT_EQ(kept.Body(), "{\"keepS\":45}\n");
  // A browser drops a cookie when it is set again with Max-Age=0, but only if name and path are
  // those it was kept under, so Path=/room must be the same in both answers.
  Reply forgot = Answer(post("code=ABCDEF", own));
  EXPECT_EQ(forgot.message[http::field::set_cookie],
            "seat_ABCDEF=; Path=/room; Max-Age=0; HttpOnly; SameSite=Strict");
  // A page that came by https through a proxy keeps it for https only.
  Reply secure =
      Answer(post("code=ABCDEF", {{"Host", "game.example"}, {"Origin", "https://game.example"}}));
  // Facts() says the server itself has no TLS, so it is the https in the Origin that brings
  // Secure.
  EXPECT_TRUE(std::string(secure.message[http::field::set_cookie]).ends_with("; Secure"));

  EXPECT_EQ(
      Answer(post("code=ABCDEF", {{"Host", "game.example"}, {"Origin", "http://evil.example"}}))
          .message.result(),
      http::status::forbidden);
  Reply bad = Answer(post("code=ABCDEF&peer=7&ticket=xyz", own));
  EXPECT_EQ(bad.message.result(), http::status::bad_request);
  // A form that cannot be read must leave the browser's cookie as it was, neither replaced nor
  // forgotten.
  EXPECT_EQ(bad.message.count(http::field::set_cookie), 0u);
  EXPECT_EQ(Answer(Get("/seat", own)).message.result(), http::status::method_not_allowed);
}

}  // namespace
}  // namespace tekervo::server
