// Per-address accounting: counts for what an address has open, token buckets refilled by the minute
// for what it does, and a wait that doubles for an address that keeps guessing room codes.
#include "addresses.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cmath>

namespace tekervo::server {

namespace {

// The longest wait for wrong codes, and how long an address's waits are remembered.
constexpr auto kMaxCodeWait = std::chrono::seconds(600);
constexpr auto kStrikesKept = std::chrono::hours(1);

// Tokens summed over many refills may fall a hair short of a whole one.
constexpr double kWhole = 1 - 1e-9;

uint32_t Seconds(Clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return uint32_t(std::clamp(std::ceil(s - 1e-6), 1.0, double(wire::kMaxWaitS)));
}

}  // namespace

namespace {

std::optional<boost::asio::ip::address> Parse(const std::string& text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  // A server listening on :: sees IPv4 clients as ::ffff:a.b.c.d; they are IPv4 clients.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address;
}

}  // namespace

std::string PlainAddress(const std::string& text) {
  const auto address = Parse(text);
  return address ? address->to_string() : std::string();
}

std::string AddressKey(const std::string& text) {
  const auto parsed = Parse(text);
  if (!parsed) return {};
  const auto& address = *parsed;
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::make_address_v6(bytes).to_string() + "/64";
}

bool Addresses::Connect(const std::string& key) {
  Address& a = known_[key];
  if (a.connections >= settings_.maxConnectionsPerAddress) return false;
  ++a.connections;
  return true;
}

void Addresses::Disconnect(const std::string& key) {
  const auto it = known_.find(key);
  if (it != known_.end() && it->second.connections > 0) --it->second.connections;
}

Addresses::Address& Addresses::Refill(const std::string& key, Clock::time_point now) {
  Address& a = known_[key];
  const double rooms = settings_.roomsPerMinute, codes = settings_.wrongCodesPerMinute;
  if (a.roomTokens < 0 || a.codeTokens < 0) {
    a.roomTokens = rooms;
    a.codeTokens = codes;
  } else if (now > a.refilled) {
    const double minutes = std::chrono::duration<double>(now - a.refilled).count() / 60;
    a.roomTokens = std::min(rooms, a.roomTokens + minutes * rooms);
    a.codeTokens = std::min(codes, a.codeTokens + minutes * codes);
  }
  a.refilled = std::max(a.refilled, now);
  return a;
}

std::optional<uint32_t> Addresses::MayMakeRoom(const std::string& key, Clock::time_point now) {
  Address& a = Refill(key, now);
  if (a.rooms >= settings_.maxRoomsPerAddress) return 0;
  if (a.roomTokens >= kWhole) return std::nullopt;
  const double minutes = (1 - a.roomTokens) / settings_.roomsPerMinute;
  return Seconds(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60)));
}

void Addresses::RoomMade(const std::string& key) {
  Address& a = known_[key];
  ++a.rooms;
  a.roomTokens = std::max(0.0, a.roomTokens - 1);
}

void Addresses::RoomClosed(const std::string& key) {
  const auto it = known_.find(key);
  if (it != known_.end() && it->second.rooms > 0) --it->second.rooms;
}

std::optional<uint32_t> Addresses::MayTryCode(const std::string& key, Clock::time_point now) {
  Address& a = Refill(key, now);
  if (now < a.blockedUntil) return Seconds(a.blockedUntil - now);
  if (a.codeTokens >= kWhole) return std::nullopt;
  if (now - a.lastStrike >= kStrikesKept) a.strikes = 0;
  // The first wait is the time a try takes to come back; then it doubles.
  const auto first = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(60.0 / settings_.wrongCodesPerMinute));
  auto wait = first * (int64_t(1) << std::min(a.strikes, 20));
  wait = std::min<Clock::duration>(wait, kMaxCodeWait);
  ++a.strikes;
  a.lastStrike = now;
  a.blockedUntil = now + wait;
  return Seconds(wait);
}

void Addresses::WrongCode(const std::string& key) {
  Address& a = known_[key];
  a.codeTokens = std::max(0.0, a.codeTokens - 1);
}

void Addresses::Sweep(Clock::time_point now) {
  std::erase_if(known_, [&](const auto& entry) {
    const Address& a = entry.second;
    if (a.connections > 0 || a.rooms > 0 || now < a.blockedUntil) return false;
    if (a.strikes > 0 && now - a.lastStrike < kStrikesKept) return false;
    // Buckets that have filled up again are as good as new.
    const double minutes = std::chrono::duration<double>(now - a.refilled).count() / 60;
    return a.roomTokens < 0 || minutes >= 1;
  });
}

}  // namespace tekervo::server
