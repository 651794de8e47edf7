// The server's HTTP routes, each a function of the request and what the server knows.
#include "http.h"

#include <algorithm>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cctype>
#include <charconv>

#include "addresses.h"
#include "seat.h"

namespace tekervo::server {

namespace {

namespace websocket = boost::beast::websocket;

// The most the test clock moves at once: an hour.
constexpr uint64_t kMaxClockMove = 3'600'000;

// ASCII case is all the callers need folded: an Origin and a Host compare equal whatever case the
// client wrote them in.
std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 0x7f may be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// A list header may come as several lines; joining "gzip" and "br" into "gzip, br" lets the caller
// parse one list. An absent field gives an empty string.
std::string Joined(const Request& request, http::field field) {
  std::string joined;
  for (auto [it, end] = request.equal_range(field); it != end; ++it) {
    if (!joined.empty()) joined += ", ";
    joined += it->value();
  }
  return joined;
}

// What every answer carries: nothing of it is to be framed, sniffed, run or referred from.
Reply Begin(const Request& request, http::status status, bool stopping) {
  Reply reply;
  auto& m = reply.message;
  m.result(status);
  m.version(request.version());
  // The version is set first, since Beast decides from it whether keep-alive needs a Connection
  // field. A stopping server ends the connection after this answer, even if the client asked to
  // keep it.
  m.keep_alive(request.keep_alive() && !stopping);
  m.set(http::field::cache_control, "no-cache");
  m.set("X-Content-Type-Options", "nosniff");
  m.set("Referrer-Policy", "no-referrer");
  // The strictest policy is the default; ServePage overwrites it with the page's own, as set()
  // replaces an earlier value.
  m.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  return reply;
}

// HEAD has the length of what GET would send.
void SetBody(Reply& reply, std::string_view body, bool head) {
  if (head) {
    // Only the length is declared and the body stays empty, so prepare_payload must not run here:
    // it would count the empty body instead.
    reply.message.content_length(body.size());
  } else {
    reply.message.body() = {body.data(), body.size()};
    reply.message.prepare_payload();
  }
}

// A body made for this request.
Reply Made(const Request& request, http::status status, std::string body, bool head, bool stopping,
           const char* type) {
  // The string lives on the heap so that its characters stay where they are while the Reply is
  // moved. The reply takes ownership below, which keeps them alive as long as the message that was
  // built from them.
  auto made = std::make_unique<const std::string>(std::move(body));
  Reply reply = Plain(request, status, *made, head, stopping, type);
  reply.made = std::move(made);
  return reply;
}

Reply Invite(const Request& request, const Served& served, bool head) {
  return Made(request, http::status::ok, "{\"url\":\"" + InviteUrl(request, served) + "\"}\n", head,
              served.stopping, "application/json");
}

// Whether a proxy's client may become a peer: nullopt, or why not.
std::optional<Reply> Unadmitted(const Request& request, const Served& served, std::string& from,
                                bool head) {
  // `from` is filled in even when the answer is a refusal. An empty key means the forwarded
  // address could not be used, and is turned away with 400 before admit is asked; an address that
  // admit declines gets 429.
  from = Forwarded(request, served.proxy);
  if (from.empty())
    return Plain(request, http::status::bad_request, "bad X-Forwarded-For\n", head,
                 served.stopping);
  if (!served.admit(from))
    return Plain(request, http::status::too_many_requests,
                 "too many connections from one address\n", head, served.stopping);
  return std::nullopt;
}

}  // namespace

// Sent as it stands, without a Reply, so Content-Length is counted by hand: 30 characters of text
// and the newline make 31. Change the two together.
const std::string_view kHttpsOnly =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 31\r\n"
    "Connection: close\r\n"
    "\r\n"
    "This server speaks HTTPS only.\n";

// Picks the answer by path, then by method. The order matters for /room: a valid upgrade is taken
// first, and whatever is left over for that path falls through to the 426 further down.
std::variant<Reply, Upgrade> Route(const Request& request, const Served& served) {
  const std::string_view target(request.target().data(), request.target().size());
  // Without a '?' find gives npos and substr keeps the whole target; "/seat?x=1" gives "/seat".
  const std::string_view path = target.substr(0, target.find('?'));
  const bool get = request.method() == http::verb::get;
  const bool head = request.method() == http::verb::head;
  const auto plain = [&](http::status status, std::string_view body) {
    return Plain(request, status, body, head, served.stopping);
  };
  if (path == "/room" && websocket::is_upgrade(request) && !served.stopping) {
    // The origin is checked before Unadmitted, so a page from a foreign origin is refused without
    // admit being called.
    if (!OriginAllowed(request, served.settings.allowOrigin, served.tls))
      return plain(http::status::forbidden, "origin not allowed\n");
    Upgrade upgrade;
    // Only behind a proxy is the client's address worked out here; otherwise upgrade.from keeps
    // its initial value.
    if (!served.proxy.empty())
      if (auto refused = Unadmitted(request, served, upgrade.from, head))
        return std::move(*refused);
    return upgrade;
  }
  if (path == "/") {
    if (get || head) return ServePage(request, served, head);
    return plain(http::status::method_not_allowed, "only GET and HEAD\n");
  }
  if (path == "/invite") {
    if (!get && !head) return plain(http::status::method_not_allowed, "only GET and HEAD\n");
    return Invite(request, served, head);
  }
  // Reached by ordinary requests, and by upgrades that arrive while the server is stopping.
  if (path == "/room") return plain(http::status::upgrade_required, "WebSocket only\n");
  if (path == "/seat") return KeepSeat(request, served);
  // Without the manual clock this path gets the same 404 as an unknown one.
  if (path == "/test/clock" && served.settings.manualClock) return MoveClock(request, served);
  return plain(http::status::not_found, "not found\n");
}

// A client that is no browser sends no Origin; the server's own page comes from the host it
// asked for.
bool OriginAllowed(const Request& request, const std::vector<std::string>& allowed, bool tls) {
  const size_t origins = request.count(http::field::origin);
  if (origins == 0) return true;
  // With several Origin fields there is no telling which one to believe, so none is.
  if (origins > 1) return false;
  const std::string origin = Lower(request[http::field::origin]);
  // The origin was lowercased above but the list is compared as it is, so its entries must be in
  // lower case to match.
  if (std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) return true;
  // Without TLS of its own, the page may still come by https:// through a proxy.
  const std::string host = Lower(request[http::field::host]);
  return !host.empty() && ((origin == "http://" + host && !tls) || origin == "https://" + host);
}

// The last address is the one the proxy itself added; those before it are the client's to
// make up.
std::string Forwarded(const Request& request, const std::string& proxy) {
  std::string list;
  const auto [first, last] = request.equal_range("X-Forwarded-For");
  // Each value gets a comma in front, so the rfind below always finds one. Values "a, b" and "c"
  // make ",a, b,c", from which "c" is taken. A header that is present but blank still leaves ",",
  // and so isn't mistaken for a missing one.
  for (auto it = first; it != last; ++it) list += "," + std::string(it->value());
  // With no such header the proxy itself stands in as the client.
  if (list.empty()) return AddressKey(proxy);
  std::string client = list.substr(list.rfind(',') + 1);
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!client.empty() && blank(client.back())) client.pop_back();
  while (!client.empty() && blank(client.front())) client.erase(client.begin());
  return AddressKey(client);
}

// Only a trusted proxy says it speaks TLS.
std::string InviteUrl(const Request& request, const Served& served) {
  InviteFacts facts;
  facts.publicUrl = served.settings.publicUrl;
  // X-Forwarded-Proto counts only when a proxy is set and the field occurs exactly once; a
  // repeated field falls back to http unless the server has TLS itself.
  facts.scheme = served.tls || (!served.proxy.empty() && request.count("X-Forwarded-Proto") == 1 &&
                                request["X-Forwarded-Proto"] == "https")
                     ? "https"
                     : "http";
  // A missing, repeated or unacceptable Host gives no host to InviteBase, which then has the other
  // facts to go by.
  if (request.count(http::field::host) == 1)
    facts.host = CheckedHost(request[http::field::host]).value_or("");
  facts.listen = served.settings.address;
  facts.port = served.port;
  // Behind a proxy, loopback describes the proxy's connection and says nothing about where the
  // client is.
  facts.fromLoopback = served.fromLoopback && served.proxy.empty();
  // The interfaces are looked up only for a loopback client with no public URL configured.
  if (facts.publicUrl.empty() && facts.fromLoopback) facts.interfaces = served.interfaces();
  return InviteBase(facts);
}

// Cache-Control: no-cache has the browser ask each time, so a new page is never missed.
Reply ServePage(const Request& request, const Served& served, bool head) {
  const Page& page = served.page;
  const bool gzip =
      !page.gzip.empty() && AcceptsGzip(Joined(request, http::field::accept_encoding));
  // Each encoding has its own tag, so a cached plain copy isn't confirmed by a request that would
  // now be answered with gzip.
  const std::string& tag = gzip ? page.gzipTag : page.identityTag;
  const bool kept = TagListed(Joined(request, http::field::if_none_match), tag);
  Reply reply =
      Begin(request, kept ? http::status::not_modified : http::status::ok, served.stopping);
  auto& m = reply.message;
  m.set("Content-Security-Policy", page.policy);
  m.set(http::field::etag, tag);
  // Set before the early return, so that a 304 also carries the policy, tag and Vary; caches need
  // Vary to keep the two encodings apart.
  m.set(http::field::vary, "Accept-Encoding");
  // A 304 has no body and no length of its own.
  if (kept) return reply;
  m.set(http::field::content_type, "text/html; charset=utf-8");
  if (gzip) m.set(http::field::content_encoding, "gzip");
  SetBody(reply, gzip ? page.gzip : page.identity, head);
  return reply;
}

// A GET leaves ms at 0, so it reports on the rooms without moving the clock; a POST must name the
// step.
Reply MoveClock(const Request& request, const Served& served) {
  uint64_t ms = 0;
  if (request.method() == http::verb::post) {
    constexpr std::string_view kKey = "?advance=";
    const std::string_view target(request.target().data(), request.target().size());
    const size_t at = target.find(kKey);
    const std::string_view value =
        at == std::string_view::npos ? std::string_view() : target.substr(at + kKey.size());
    // The whole value has to be a number: for "50x" parsing stops at the x, short of the end, and
    // the request gets 400. A minus sign, an overflow or a trailing "&b=1" fails as well, while
    // "?advance=5000" gives 5000.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
        ms > kMaxClockMove)
      return Plain(request, http::status::bad_request, "advance=MS, at most 3600000\n", false,
                   served.stopping);
  } else if (request.method() != http::verb::get) {
    return Plain(request, http::status::method_not_allowed, "only GET and POST\n", false,
                 served.stopping, "text/plain", "GET, POST");
  }
  return Made(request, http::status::ok, served.moveClock(ms), false, served.stopping,
              "application/json");
}

std::string ClockAnswer(uint64_t nowMs, const std::vector<RoomState>& rooms, size_t history,
                        size_t queued, size_t peers) {
  std::string json = "{\"now\":" + std::to_string(nowMs) + ",\"rooms\":[";
  for (const RoomState& r : rooms) {
    // The last character tells whether a comma is due: '[' before the first room, '}' after a
    // finished one. The peers below use '{' the same way.
    if (json.back() == '}') json += ',';
    json += "{\"room\":" + std::to_string(r.number) +
            ",\"confirmed\":" + std::to_string(r.confirmed) +
            ",\"events\":" + std::to_string(r.events) + ",\"peers\":" + std::to_string(r.peers) +
            ",\"byPeer\":{";
    for (const auto& [peer, n] : r.byPeer) {
      if (json.back() != '{') json += ',';
      // JSON keys must be strings, hence the quotes around the peer's number: peer 7 with 2 events
      // gives "7":2.
      json += "\"" + std::to_string(peer) + "\":" + std::to_string(n);
    }
    json += "}}";
  }
  return json + "],\"history\":" + std::to_string(history) +
         ",\"queued\":" + std::to_string(queued) + ",\"peers\":" + std::to_string(peers) + "}\n";
}

Reply Plain(const Request& request, http::status status, std::string_view body, bool head,
            bool stopping, const char* type, const char* allow) {
  Reply reply = Begin(request, status, stopping);
  auto& m = reply.message;
  m.set(http::field::content_type, type);
  // `allow` is used for 405 alone, so a route that takes other methods than the default must pass
  // its own list, as MoveClock does.
  if (status == http::status::method_not_allowed) m.set(http::field::allow, allow);
  if (status == http::status::upgrade_required) {
    m.set(http::field::upgrade, "websocket");
    m.set(http::field::connection, "Upgrade");
  }
  SetBody(reply, body, head);
  // Kept apart from the message because a HEAD answer has no body, yet Noted still needs the
  // reason.
  reply.text = body;
  return reply;
}

// Gives the log line for a refused request, or an empty string when there is nothing to note: any
// status below 400, and 404. A POST to "/" gives "POST /: 405 only GET and HEAD".
std::string Noted(const Request& request, const Reply& reply) {
  const http::status status = reply.message.result();
  if (int(status) < 400 || status == http::status::not_found) return "";
  std::string_view text = reply.text;
  if (text.ends_with('\n')) text.remove_suffix(1);
  return std::string(request.method_string()) + " " + Printable(request.target()) + ": " +
         std::to_string(int(status)) + " " + std::string(text);
}

// Makes a client's target fit for one log line. The query is dropped, and everything outside 0x21
// to 0x7e becomes '?', so line breaks and control bytes can't forge or garble entries. A path of
// 150 characters comes out as 100 and "...".
std::string Printable(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  for (const char c : target.substr(0, 100)) out += c > 0x20 && c < 0x7f ? c : '?';
  if (target.size() > 100) out += "...";
  return out;
}

}  // namespace tekervo::server
