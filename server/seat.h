// A browser's seat in a room: the ticket its page was last given, kept for the page in a cookie
// that no script reads and only the room's WebSocket is sent, so that a page closed and opened
// again from the room's link comes back as the same peer while the room keeps it away.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http.h"

namespace tekervo::server {

struct SeatTicket {
  uint32_t peer = 0;
  uint64_t ticket = 0;
  bool operator==(const SeatTicket&) const = default;
};

// What POST /seat asks: "code=CODE&peer=N&ticket=16 hex digits" keeps that seat,
// "code=CODE" forgets it. Anything else, in any other order or with anything more, is refused.
struct SeatForm {
  std::string code;
  std::optional<SeatTicket> seat;  // none: forget the code's seat
};
std::optional<SeatForm> ParseSeatForm(std::string_view body);

// The seat cookies of a WebSocket's upgrade, by room code; a cookie of another name is not
// looked at, one of a seat's name that is not well formed is dropped, and only the first few
// count.
std::map<std::string, SeatTicket> SeatCookies(const Request& request);

// The Set-Cookie that keeps (or, with no seat, forgets) a code's seat for `keepS` seconds.
std::string SeatCookie(const SeatForm& form, int keepS, bool secure);

// POST /seat: the page's own ticket into its cookie, from the server's own page only.
Reply KeepSeat(const Request& request, const Served& served);

}  // namespace tekervo::server
