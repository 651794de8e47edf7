// The address a room's link carries: the choice among the setting, the request's host and the
// machine's interfaces, and what a Host header or --public-url may hold.
#include "invite.h"

#include <gtest/gtest.h>

namespace tekervo::server {
namespace {

TEST(Invite, HostHeaderOnlyHostAndPort) {
  struct Case {
    const char* host;
    const char* checked;  // nullptr: refused
  };
  for (const Case& c :
       {Case{"Example.ORG:8080", "example.org:8080"}, Case{"192.168.1.5", "192.168.1.5"},
        Case{"[fd00::5]:80", "[fd00::5]:80"}, Case{"[::1]", "[::1]"}, Case{"host:", nullptr},
        Case{"host:65536", nullptr}, Case{"host:8080:1", nullptr}, Case{"fd00::5", nullptr},
        Case{"[fd00::zz]", nullptr}, Case{"[fd00::5]x", nullptr}, Case{"user@host", nullptr},
        Case{"host/path", nullptr}, Case{"host\r\nSet-Cookie: a=b", nullptr},
        Case{"ho\"st", nullptr}, Case{"", nullptr}}) {
    const auto got = CheckedHost(c.host);
    if (c.checked) {
      EXPECT_EQ(got.value_or("(refused)"), c.checked) << c.host;
    } else {
      EXPECT_FALSE(got) << c.host << " taken as " << *got;
    }
  }
}

TEST(Invite, PublicUrl) {
  struct Case {
    const char* url;
    const char* parsed;  // nullptr: refused
  };
  for (const Case& c :
       {Case{"https://Tekervo.example.org", "https://tekervo.example.org/"},
        Case{"HTTP://10.0.0.2:8080/", "http://10.0.0.2:8080/"},
        Case{"https://example.org/games/tekervo", "https://example.org/games/tekervo/"},
        Case{"http://[fd00::5]:8080/", "http://[fd00::5]:8080/"},
        Case{"ftp://example.org/", nullptr}, Case{"example.org", nullptr},
        Case{"https://user:secret@example.org/", nullptr},
        Case{"https://example.org/?room=1", nullptr}, Case{"https://example.org/#K7Q2XM", nullptr},
        Case{"https://example.org/a b", nullptr}, Case{"https://example.org/\"", nullptr},
        Case{"https://", nullptr}}) {
    const auto got = ParsePublicUrl(c.url);
    if (c.parsed) {
      EXPECT_EQ(got.value_or("(refused)"), c.parsed) << c.url;
    } else {
      EXPECT_FALSE(got) << c.url << " taken as " << *got;
    }
  }
}

TEST(Invite, NeverTheLoopbackWhenOthersCanJoin) {
  const std::vector<InterfaceAddress> house = {{"docker0", "172.17.0.1"}, {"eth0", "fe80::1"},
                                               {"eth0", "2001:db8::5"},   {"wlan0", "169.254.3.4"},
                                               {"wlan0", "192.168.1.23"}, {"eth1", "10.1.2.3"}};
  struct Case {
    const char* what;
    InviteFacts facts;
    const char* base;
  };
  const Case cases[] = {
      {"the setting wins",
       {"https://play.example/", "http", "localhost:8080", "0.0.0.0", 8080, true, house},
       "https://play.example/"},
      {"a name others used",
       {"", "http", "gamebox.lan:8080", "0.0.0.0", 8080, true, house},
       "http://gamebox.lan:8080/"},
      {"through a TLS proxy",
       {"", "https", "play.example", "127.0.0.1", 8080, true, {}},
       "https://play.example/"},
      {"loopback, listening everywhere: the home network",
       {"", "http", "localhost:8080", "0.0.0.0", 8080, true, house},
       "http://192.168.1.23:8080/"},
      {"127.0.0.1, listening on ::",
       {"", "http", "127.0.0.1:9000", "::", 9000, true, house},
       "http://192.168.1.23:9000/"},
      {"only IPv6 and a container bridge",
       {"",
        "http",
        "[::1]:8080",
        "::",
        8080,
        true,
        {{"docker0", "172.17.0.1"}, {"eth0", "2001:db8::5"}}},
       "http://[2001:db8::5]:8080/"},
      {"0.0.0.0 serves no IPv6",
       {"",
        "http",
        "localhost:8080",
        "0.0.0.0",
        8080,
        true,
        {{"eth0", "2001:db8::5"}, {"docker0", "172.17.0.1"}}},
       "http://172.17.0.1:8080/"},
      {"listening on one address",
       {"", "http", "localhost:8080", "192.168.7.7", 8080, true, house},
       "http://192.168.7.7:8080/"},
      {"listening on the loopback only: nobody else can join",
       {"", "http", "localhost:8080", "127.0.0.1", 8080, true, house},
       "http://localhost:8080/"},
      {"no other address at all",
       {"", "http", "localhost:8080", "0.0.0.0", 8080, true, {{"eth0", "fe80::1"}}},
       "http://localhost:8080/"},
      {"no usable Host", {"", "http", "", "127.0.0.1", 8080, true, {}}, "http://127.0.0.1:8080/"},
      {"a client elsewhere naming localhost learns no address of the machine",
       {"", "http", "localhost:8080", "0.0.0.0", 8080, false, house},
       "http://localhost:8080/"},
      {"a mapped loopback",
       {"", "http", "[::ffff:127.0.0.1]:8080", "::", 8080, true, house},
       "http://192.168.1.23:8080/"},
  };
  for (const Case& c : cases) EXPECT_EQ(InviteBase(c.facts), c.base) << c.what;
}

}  // namespace
}  // namespace tekervo::server
