// The address a room's link carries: one that friends on other computers can open, never the
// loopback the maker's own browser may have used, unless nobody else could reach the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tekervo::server {

// A network interface's address, as the machine lists it.
struct InterfaceAddress {
  std::string name;     // the interface, e.g. "eth0"
  std::string address;  // plain IPv4 or IPv6 text
};

// `--public-url`: an http or https URL without user, query or fragment; normalised to end in a
// slash. nullopt when it is none of these.
std::optional<std::string> ParsePublicUrl(std::string_view text);

// A Host header's value when it is only host[:port] (a name, an IPv4 address or a bracketed
// IPv6 one); nullopt otherwise, so that nothing else a client sends reaches a link or a header.
std::optional<std::string> CheckedHost(std::string_view host);

// Whether a host[:port] names this machine's loopback (localhost, 127/8, ::1).
bool LoopbackHost(std::string_view host);

struct InviteFacts {
  std::string publicUrl;  // the setting; empty when not given
  std::string scheme;     // how the request came: "http", or "https" through a TLS proxy
  std::string host;       // the request's Host, checked; empty when it had none usable
  std::string listen;     // the address the server listens on
  unsigned port = 0;      // the port it listens on
  // Whether the request came from this machine: only its own user is told the machine's
  // other addresses (a server on the internet keeps its inner network to itself).
  bool fromLoopback = true;
  std::vector<InterfaceAddress> interfaces;
};

// The base of a room's link ("http://host:port/"): the setting; else the address the request
// reached when that is not a loopback one; else, when the server listens beyond the loopback,
// an address of this machine that others can use; else the loopback, as nobody else can join.
std::string InviteBase(const InviteFacts& facts);

// This machine's interface addresses that are up (getifaddrs).
std::vector<InterfaceAddress> MachineAddresses();

}  // namespace tekervo::server
