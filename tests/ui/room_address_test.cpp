// The addresses players share, as the desktop reads them from its command line.
#include <gtest/gtest.h>

#include "online.h"

namespace tekervo {
namespace {

TEST(RoomAddress, SharedAddressesToTheRoomsSocket) {
  const struct {
    // The scheme picks the socket's: http gives ws and https gives wss, while ftp or no scheme at
    // all is refused. Host and port carry over, and /room replaces the path, query and fragment.
    const char* text;
    const char* socket;  // empty: not a room's address
    // Expected in capitals, so #k7q2xm gives K7Q2XM. A missing or malformed code leaves this empty
    // but still yields a socket.
    const char* code;
    // The address without its query and code, ending in a slash even where the text had none.
    const char* shared;
  } cases[] = {
      {"http://host:8080/#K7Q2XM", "ws://host:8080/room", "K7Q2XM", "http://host:8080/"},
      {"http://127.0.0.1:8080/#k7q2xm", "ws://127.0.0.1:8080/room", "K7Q2XM",
       "http://127.0.0.1:8080/"},
      {"https://game.example/?check#K7Q2XM", "wss://game.example/room", "K7Q2XM",
       "https://game.example/"},
      {"http://[::1]:8080/#K7Q2XM", "ws://[::1]:8080/room", "K7Q2XM", "http://[::1]:8080/"},
      {"http://host:8080", "ws://host:8080/room", "", "http://host:8080/"},  // no room named
      {"http://host:8080/#K7Q2X0", "ws://host:8080/room", "", "http://host:8080/"},  // not a code
      {"ftp://host/#K7Q2XM", "", "", ""},
      {"host:8080/#K7Q2XM", "", "", ""},
      {"#K7Q2XM", "", "", ""},
  };
  for (const auto& c : cases) {
    const RoomAddress a = ParseRoomAddress(QString::fromUtf8(c.text));
    EXPECT_EQ(a.socket.toString().toStdString(), c.socket) << c.text;
    // For refused addresses only the empty socket is checked; the code and shared columns of those
    // rows are never compared.
    if (a.socket.isEmpty()) continue;
    EXPECT_EQ(a.code, c.code) << c.text;
    EXPECT_EQ(a.shared, c.shared) << c.text;
  }
}

// The page's rule: links a phone could not follow.
TEST(RoomAddress, LoopbackLinks) {
  const struct {
    const char* link;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/#K7Q2XM", true},
      {"http://127.45.6.7/#K7Q2XM", true},
      {"http://localhost:8080/#K7Q2XM", true},
      {"http://LocalHost:8080/#K7Q2XM", true},
      {"https://tekervo.localhost/#K7Q2XM", true},
      {"http://[::1]:8080/#K7Q2XM", true},
      {"http://192.168.1.20:8080/#K7Q2XM", false},
      {"http://tekervo.example:8080/#K7Q2XM", false},
      {"http://127.0.0.1.example/#K7Q2XM", false},
      {"http://localhost.example/#K7Q2XM", false},
      {"http://notlocalhost/#K7Q2XM", false},
      {"http://[2001:db8::1]/#K7Q2XM", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LoopbackLink(c.link), c.loopback) << c.link;
}

}  // namespace
}  // namespace tekervo
