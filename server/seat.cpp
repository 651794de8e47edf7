// The seat cookie: its form, strictly read and written, and the route that sets it.
#include "seat.h"

#include <charconv>
#include <memory>

#include "wire.h"

namespace tekervo::server {

namespace {

constexpr std::string_view kCookiePrefix = "seat_";
// What the room's WebSocket is reached at: the only path the cookie is sent to.
constexpr std::string_view kCookiePath = "/room";
// A browser has few rooms at once; a header with more seats than this is read no further.
constexpr size_t kMostSeats = 8;
constexpr size_t kTicketDigits = 16;
constexpr size_t kMostBody = 64;

bool IsCode(std::string_view code) {
  return code.size() == wire::kCodeLength &&
         code.find_first_not_of(wire::kCodeAlphabet) == std::string_view::npos;
}

// A peer number as the server gives them: 1 to 2^32 - 1, no sign, no leading zero.
std::optional<uint32_t> ParsePeer(std::string_view text) {
  uint32_t peer = 0;
  if (text.empty() || text.size() > 10 || text[0] == '0' ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), peer);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return peer;
}

// Exactly 16 lower-case hex digits.
std::optional<uint64_t> ParseTicket(std::string_view text) {
  uint64_t ticket = 0;
  if (text.size() != kTicketDigits ||
      text.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::nullopt;
  std::from_chars(text.data(), text.data() + text.size(), ticket, 16);
  return ticket;
}

std::string TicketHex(uint64_t ticket) {
  std::string hex(kTicketDigits, '0');
  for (size_t i = 0; i < kTicketDigits; ++i)
    hex[kTicketDigits - 1 - i] = "0123456789abcdef"[(ticket >> (4 * i)) & 15];
  return hex;
}

// "PEER.TICKET"
std::optional<SeatTicket> ParseSeatValue(std::string_view value) {
  const size_t dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto peer = ParsePeer(value.substr(0, dot));
  const auto ticket = ParseTicket(value.substr(dot + 1));
  if (!peer || !ticket) return std::nullopt;
  return SeatTicket{*peer, *ticket};
}

// Takes "name=" off the front of `text`, or says it is not there.
bool Take(std::string_view& text, std::string_view name) {
  if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != '=')
    return false;
  text.remove_prefix(name.size() + 1);
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<SeatForm> ParseSeatForm(std::string_view body) {
  if (body.size() > kMostBody || !Take(body, "code")) return std::nullopt;
  const size_t amp = body.find('&');
  SeatForm form{std::string(body.substr(0, amp)), std::nullopt};
  if (!IsCode(form.code)) return std::nullopt;
  if (amp == std::string_view::npos) return form;
  std::string_view rest = body.substr(amp + 1);
  if (!Take(rest, "peer")) return std::nullopt;
  const size_t next = rest.find('&');
  if (next == std::string_view::npos) return std::nullopt;
  const auto peer = ParsePeer(rest.substr(0, next));
  rest.remove_prefix(next + 1);
  if (!peer || !Take(rest, "ticket")) return std::nullopt;
  const auto ticket = ParseTicket(rest);
  if (!ticket) return std::nullopt;
  form.seat = SeatTicket{*peer, *ticket};
  return form;
}

std::map<std::string, SeatTicket> SeatCookies(const Request& request) {
  std::map<std::string, SeatTicket> seats;
  size_t looked = 0;
  for (auto [it, end] = request.equal_range(http::field::cookie); it != end; ++it) {
    std::string_view header(it->value().data(), it->value().size());
    while (!header.empty() && looked < kMostSeats) {
      const size_t semi = header.find(';');
      const std::string_view pair = Trimmed(header.substr(0, semi));
      header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
      if (!pair.starts_with(kCookiePrefix)) continue;
      ++looked;
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view code = pair.substr(kCookiePrefix.size(), eq - kCookiePrefix.size());
      const auto seat = ParseSeatValue(pair.substr(eq + 1));
      if (IsCode(code) && seat) seats.emplace(std::string(code), *seat);
    }
  }
  return seats;
}

std::string SeatCookie(const SeatForm& form, int keepS, bool secure) {
  std::string cookie = std::string(kCookiePrefix) + form.code + "=";
  if (form.seat) cookie += std::to_string(form.seat->peer) + "." + TicketHex(form.seat->ticket);
  cookie += "; Path=" + std::string(kCookiePath) +
            "; Max-Age=" + std::to_string(form.seat ? keepS : 0) + "; HttpOnly; SameSite=Strict";
  if (secure) cookie += "; Secure";
  return cookie;
}

Reply KeepSeat(const Request& request, const Served& served) {
  const auto plain = [&](http::status status, std::string_view body) {
    return Plain(request, status, body, false, served.stopping, "text/plain", "POST");
  };
  if (request.method() != http::verb::post)
    return plain(http::status::method_not_allowed, "only POST\n");
  if (!OriginAllowed(request, served.settings.allowOrigin, served.tls))
    return plain(http::status::forbidden, "origin not allowed\n");
  const auto form = ParseSeatForm(request.body());
  if (!form) return plain(http::status::bad_request, "code=CODE[&peer=N&ticket=HEX]\n");
  // A page that came by https:// through a proxy keeps its cookie for https only too.
  const auto origin = request[http::field::origin];
  const bool secure =
      served.tls || std::string_view(origin.data(), origin.size()).starts_with("https://");
  // How long the cookie keeps: the page asks again well before, while it plays.
  auto kept = std::make_unique<const std::string>(
      "{\"keepS\":" + std::to_string(served.settings.awayS) + "}\n");
  Reply reply = Plain(request, http::status::ok, *kept, false, served.stopping, "application/json");
  reply.made = std::move(kept);
  reply.message.set(http::field::set_cookie, SeatCookie(*form, served.settings.awayS, secure));
  return reply;
}

}  // namespace tekervo::server
