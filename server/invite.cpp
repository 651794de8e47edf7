// The address a room's link carries, from the setting, the request and the machine's interfaces.
#include "invite.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>

namespace tekervo::server {

namespace {

namespace ip = boost::asio::ip;

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

bool Port(std::string_view digits) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return !digits.empty() && digits.size() <= 5 && ec == std::errc() &&
         end == digits.data() + digits.size() && port <= 65535;
}

// The host of a checked host[:port], without brackets.
std::string_view HostPart(std::string_view host) {
  if (host.starts_with('[')) return host.substr(1, host.find(']') - 1);
  return host.substr(0, host.find(':'));
}

// Interfaces a container or virtual machine manager makes: reachable from this machine only.
bool Virtual(const std::string& name) {
  for (const char* prefix :
       {"docker", "br-", "veth", "virbr", "lxc", "podman", "cni", "vmnet", "vboxnet"})
    if (name.starts_with(prefix)) return true;
  return false;
}

// How good an address is for friends in the same house: private IPv4 networks of homes first
// (192.168/16, then 10/8, then 172.16/12, which container bridges take too), then other IPv4,
// then IPv6 unique local and global ones. nullopt for what no other computer can use.
std::optional<int> Rank(const ip::address& a, bool v4, bool v6) {
  if (a.is_loopback() || a.is_unspecified() || a.is_multicast()) return std::nullopt;
  if (a.is_v4()) {
    if (!v4) return std::nullopt;
    const auto b = a.to_v4().to_bytes();
    if (b[0] == 169 && b[1] == 254) return std::nullopt;  // link-local
    if (b[0] == 192 && b[1] == 168) return 0;
    if (b[0] == 10) return 1;
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return 2;
    return 3;
  }
  if (!v6) return std::nullopt;
  const auto v = a.to_v6();
  // Link-local needs the zone a link cannot carry; a mapped IPv4 is listed as IPv4 anyway.
  if (v.is_link_local() || v.is_v4_mapped()) return std::nullopt;
  return (v.to_bytes()[0] & 0xfe) == 0xfc ? 4 : 5;
}

std::string WithPort(const ip::address& a, unsigned port) {
  const std::string text = a.to_string();
  return (a.is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(port);
}

}  // namespace

std::optional<std::string> CheckedHost(std::string_view host) {
  if (host.empty() || host.size() > 261) return std::nullopt;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view inside = host.substr(1, close - 1);
    if (inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return std::nullopt;
    boost::system::error_code ec;
    ip::make_address_v6(std::string(inside), ec);
    if (ec) return std::nullopt;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (!rest.starts_with(':') || !Port(rest.substr(1)))) return std::nullopt;
    return Lower(host);
  }
  const size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (name.empty() || name.size() > 253 ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
          std::string_view::npos)
    return std::nullopt;
  if (colon != std::string_view::npos && !Port(host.substr(colon + 1))) return std::nullopt;
  return Lower(host);
}

bool LoopbackHost(std::string_view host) {
  const std::string name = Lower(HostPart(host));
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  const auto address = ip::make_address(name, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

std::optional<std::string> ParsePublicUrl(std::string_view text) {
  const std::string lower = Lower(text);
  size_t at = 0;
  std::string scheme;
  if (lower.starts_with("http://")) {
    scheme = "http";
    at = 7;
  } else if (lower.starts_with("https://")) {
    scheme = "https";
    at = 8;
  } else {
    return std::nullopt;
  }
  const size_t slash = text.find('/', at);
  const auto host = CheckedHost(text.substr(at, slash - at));  // no user, no '@'
  if (!host) return std::nullopt;
  std::string path(slash == std::string_view::npos ? "/" : text.substr(slash));
  // A path as a link may carry it; no query or fragment, for the room's code follows.
  if (path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                             "-._~/%!$&'()*+,;=:") != std::string::npos)
    return std::nullopt;
  if (!path.ends_with('/')) path += '/';
  return scheme + "://" + *host + path;
}

std::string InviteBase(const InviteFacts& f) {
  if (!f.publicUrl.empty()) return f.publicUrl;
  const std::string scheme = f.scheme.empty() ? "http" : f.scheme;
  if (!f.host.empty() && !LoopbackHost(f.host)) return scheme + "://" + f.host + "/";
  boost::system::error_code ec;
  const auto listen = ip::make_address(f.listen, ec);
  const std::string local =
      scheme + "://" + (f.host.empty() ? "127.0.0.1:" + std::to_string(f.port) : f.host) + "/";
  if (ec || listen.is_loopback()) return local;  // nobody else could join anyway
  if (!f.fromLoopback) return local;
  if (!listen.is_unspecified()) return "http://" + WithPort(listen, f.port) + "/";
  // Listening on every address: 0.0.0.0 takes IPv4 only, :: both.
  const bool v6 = listen.is_v6();
  std::optional<std::pair<int, ip::address>> best;
  for (const InterfaceAddress& i : f.interfaces) {
    const auto a = ip::make_address(i.address, ec);
    if (ec) continue;
    const auto rank = Rank(a, true, v6);
    if (!rank) continue;
    const int score = *rank + (Virtual(i.name) ? 10 : 0);
    if (!best || score < best->first) best = {score, a};
  }
  return best ? "http://" + WithPort(best->second, f.port) + "/" : local;
}

std::vector<InterfaceAddress> MachineAddresses() {
  std::vector<InterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const int family = i->ifa_addr->sa_family;
    const void* bytes = nullptr;
    if (family == AF_INET)
      bytes = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    else if (family == AF_INET6)
      bytes = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    if (bytes && inet_ntop(family, bytes, text, sizeof text)) found.push_back({i->ifa_name, text});
  }
  freeifaddrs(list);
  return found;
}

}  // namespace tekervo::server
