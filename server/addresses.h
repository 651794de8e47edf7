// What one client address may do: connections and rooms open, rooms made, wrong room codes tried.
// The defaults leave a house full of players untouched and one address unable to crowd out others.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "settings.h"

namespace tekervo::server {

using Clock = std::chrono::steady_clock;

// The key limits are counted by: an IPv4 address, or an IPv6 address's /64 (one household's
// network, where every machine has addresses of its own). Empty when `text` is no address.
std::string AddressKey(const std::string& text);
// The address itself, with an IPv4 client seen through IPv6 as IPv4; empty when it is none.
std::string PlainAddress(const std::string& text);

class Addresses {
 public:
  explicit Addresses(const Settings& settings) : settings_(settings) {}

  // A connection from `key` opens; false when the address has its most open already.
  bool Connect(const std::string& key);
  void Disconnect(const std::string& key);

  // Whether `key` may make a room now: nullopt, or the seconds to wait (0: until one of its
  // rooms has closed).
  std::optional<uint32_t> MayMakeRoom(const std::string& key, Clock::time_point now);
  void RoomMade(const std::string& key);
  void RoomClosed(const std::string& key);

  // Whether `key` may try a room code now: nullopt, or the seconds to wait. Asking while the
  // address has no tries left starts its wait, each wait twice the one before.
  std::optional<uint32_t> MayTryCode(const std::string& key, Clock::time_point now);
  void WrongCode(const std::string& key);

  // Forgets the addresses that have nothing open and owe nothing, so that the table stays as small
  // as the set of addresses in play.
  void Sweep(Clock::time_point now);
  size_t Known() const { return known_.size(); }

 private:
  struct Address {
    size_t connections = 0;
    size_t rooms = 0;
    double roomTokens = -1;  // -1: full, not yet counted
    double codeTokens = -1;
    Clock::time_point refilled;
    Clock::time_point blockedUntil;
    int strikes = 0;  // waits in a row, each twice as long as the one before
    Clock::time_point lastStrike;
  };
  Address& Refill(const std::string& key, Clock::time_point now);

  const Settings& settings_;
  std::unordered_map<std::string, Address> known_;
};

// A connection counted against its address while it lives.
class Slot {
 public:
  Slot() = default;
  Slot(Addresses& addresses, std::string key) : addresses_(&addresses), key_(std::move(key)) {}
  Slot(Slot&& other) noexcept
      : addresses_(std::exchange(other.addresses_, nullptr)), key_(std::move(other.key_)) {}
  Slot& operator=(Slot&& other) noexcept {
    std::swap(addresses_, other.addresses_);
    std::swap(key_, other.key_);
    return *this;
  }
  ~Slot() {
    if (addresses_) addresses_->Disconnect(key_);
  }
  const std::string& Key() const { return key_; }

 private:
  Addresses* addresses_ = nullptr;
  std::string key_;
};

}  // namespace tekervo::server
