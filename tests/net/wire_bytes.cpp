// The wire fuzzer's check: decoding never accepts two forms of one message, and a decoded step
// keeps its events after the previous step, in order, no later than its end.
#include "wire_bytes.h"

#include <span>
#include <variant>

#include "wire.h"

namespace tekervo {

namespace {

template <typename... T>
struct Overload : T... {
  using T::operator()...;
};
template <typename... T>
Overload(T...) -> Overload<T...>;

std::string CheckClient(std::span<const uint8_t> bytes) {
  const auto m = wire::DecodeClient(bytes);
  if (!m) return "";
  // Another version's Hello is read only as far as its version, to be refused.
  if (const auto* hello = std::get_if<wire::Hello>(&*m); hello && hello->version != wire::kVersion)
    return "";
  const wire::Bytes again = std::visit([](const auto& v) { return wire::Encode(v); }, *m);
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()))
    return "a client message decoded from bytes it does not encode to";
  return "";
}

std::string CheckServer(std::span<const uint8_t> bytes, uint64_t previous) {
  const auto m = wire::DecodeServer(bytes, previous);
  if (!m) return "";
  if (const auto* w = std::get_if<wire::Welcome>(&*m); w && w->version != wire::kVersion) return "";
  if (const auto* step = std::get_if<wire::Step>(&*m)) {
    uint64_t last = previous;
    for (size_t i = 0; i < step->events.size(); ++i) {
      const uint64_t t = step->events[i].time;
      if (t < last || (i == 0 && t == previous) || t > step->through)
        return "a step's events out of order or outside its times";
      last = t;
    }
    if (step->through < previous || step->through > wire::kMaxTime)
      return "a step ending before the previous one or beyond the longest room";
  }
  const wire::Bytes again =
      std::visit(Overload{[previous](const wire::Step& s) { return wire::Encode(s, previous); },
                          [](const auto& v) { return wire::Encode(v); }},
                 *m);
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()))
    return "a server message decoded from bytes it does not encode to";
  return "";
}

}  // namespace

std::string CheckWireBytes(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (std::string fault = CheckClient(bytes); !fault.empty()) return fault;
  if (size < 8) return "";
  uint64_t previous = 0;
  for (int i = 0; i < 8; ++i) previous |= uint64_t(data[i]) << (8 * i);
  // Clients hold a confirmed time within a room's life.
  previous %= wire::kMaxTime + 1;
  return CheckServer(bytes.subspan(8), previous);
}

}  // namespace tekervo
