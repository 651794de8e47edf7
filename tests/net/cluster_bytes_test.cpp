// The bytes between the servers of a cluster, without NATS: every record and message keeps the
// bytes that servers of the previous version write and read, survives its round trip, and
// whatever is not exactly one (truncated, trailing, out of range, not in its shortest form) is
// refused.
#include <cctype>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "between.h"

namespace tekervo::server::between {
namespace {

using B = wire::Bytes;

// Spaces are skipped only where a pair of digits would start, so they may stand between bytes but
// not inside one: "03 616263" gives the four bytes 03 61 62 63. The loop's bound drops a lone last
// digit.
B Hex(std::string_view text) {
  B bytes;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// Takes the result of either sort of decoder: one that can only give an M, compared directly, or
// one that gives a variant of several messages, which must also hold the alternative M. An equal
// payload under another kind therefore fails. A refused input is false, not an error.
template <typename M, typename D>
bool DecodesTo(const D& decoded, const M& m) {
  if (!decoded) return false;
  // The choice is made at compile time because std::get_if would not compile on a result that is a
  // plain M.
  if constexpr (std::is_same_v<std::decay_t<decltype(*decoded)>, M>) {
    return *decoded == m;
  } else {
    const auto* back = std::get_if<M>(&*decoded);
    return back && *back == m;
  }
}

// One kind: its bytes, and its decoder. `header` bytes come before the message it carries, if
// it carries one (`inner`); a record or message without one is all header.
struct Kind {
  std::string name;
  B bytes;
  std::string hex;
  // Accepts only the message the kind was made from. `decodes` below asks merely whether the bytes
  // are accepted, which is all that damaged input needs.
  std::function<bool(std::span<const uint8_t>)> decodesBack;
  std::function<bool(std::span<const uint8_t>)> decodes;
  size_t header;
  bool inner;
};

// Hides the message and decoder types behind std::function so that all kinds fit in one vector.
// The lambdas hold copies of `m` and `decode`, so a Kind stays usable after the temporaries it was
// made from are gone.
template <typename M, typename Decoder>
Kind Of(std::string name, const M& m, Decoder decode, std::string hex, size_t header = 0,
        bool inner = false) {
  B bytes = Encode(m);
  // Zero stands for "all header". The size has to be read here, before `bytes` is moved into the
  // result.
  if (header == 0) header = bytes.size();
  return {std::move(name),
          std::move(bytes),
          std::move(hex),
          [m, decode](std::span<const uint8_t> b) { return DecodesTo(decode(b), m); },
          [decode](std::span<const uint8_t> b) { return decode(b).has_value(); },
          header,
          inner};
}

const B kHello = wire::Encode(wire::Hello{.tables = 7, .code = "K7Q2AB"});
// Times in an encoded step count from the second argument: with 1000, the end 1010 becomes 0A and
// the event at 1003 becomes 03. The Live message in Kinds() names the same 1000 as its `previous`.
const B kStep =
    wire::Encode(wire::Step{.through = 1010, .events = {{1003, 2, wire::Input::KeyUp, 40}}}, 1000);
const B kRefuse = wire::Encode(wire::Refuse{wire::Refusal::Moved});
const B kInput = wire::Encode(wire::InputMessage{wire::Input::KeyDown, 40});

std::vector<Kind> Kinds() {
  TicketHash hash;
  hash.fill(0xab);
  // The hash as the hex text must show it: 32 bytes of AB, matching the fill above.
  const std::string hashHex = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "AB";
    return s;
  }();
  // Numbers come in two forms. Seeds, horizons, entries and message numbers take eight bytes,
  // lowest first, so 1300 is 14 05 and six zeros. Widths, times, peers, counts and lengths take
  // seven bits a byte, lowest first, with the high bit set while more follow: 1800 = 14 * 128 + 8
  // is 88 0E, and 1003 = 7 * 128 + 107 is EB 07. Unlike those in a step, the times in a Kept
  // record are whole, so both its events repeat EB 07.
  return {
      Of("Made", Made{.seed = 0x01020304, .width = 1800, .height = 1080}, DecodeRecord,
         "4D 0403020100000000 880E B808"),
      Of("Kept",
         Kept{.events = {{1003, 2, wire::Input::KeyUp, 40}, {1003, 300, wire::Input::Leave, 0}},
              .tickets = {{3, hash}}},
         DecodeRecord, "45 02 EB07 02 02 28 EB07 AC02 08 00 01 03" + hashHex),
      Of("Kept, empty", Kept{}, DecodeRecord, "45 00 00"),
      Of("Horizon", Horizon{1300}, DecodeHorizon, "1405000000000000"),
      Of("Lease", Lease{"abc"}, DecodeLease, "03 616263"),
      Of("Hello", Hello{.server = "abc", .entry = 7, .from = "10.0.0.1", .hello = kHello},
         DecodeRoom,
         "48 03616263 0700000000000000 08 31302E302E302E31 0154"
         "4B564F030700000000000000024B37513241 42",
         22, true),
      Of("Answered", Answered{}, DecodeRoom, "41"),
      Of("Seated", Seated{"abc"}, DecodeDown, "57 03616263"),
      Of("Sent", Sent{.history = true, .message = kRefuse}, DecodeDown, "53 01 8310", 2, true),
      Of("Live", Live{.previous = 1000, .acknowledged = 5, .step = kStep}, DecodeDown,
         "4C E803000000000000 0500000000000000 82000A0103020228", 17, true),
      Of("Removed", Removed{kRefuse}, DecodeDown, "52 8310", 1, true),
      Of("Beat", Beat{"abc"}, DecodeUp, "42 03616263"),
      Of("Left", Left{"abc", 7}, DecodeUp, "47 03616263 0700000000000000"),
      Of("Away", Away{"abc", 7}, DecodeUp, "41 03616263 0700000000000000"),
      Of("Message", Message{.server = "abc", .entry = 7, .number = 9, .message = kInput}, DecodeUp,
         "49 03616263 0700000000000000 0900000000000000 020128", 21, true),
  };
}

// The written hex is what pins the format: a change made to encoder and decoder alike would still
// pass the round trip, but not the comparison.
TEST(ClusterBytes, EveryKindKeepsItsBytesAndSurvivesItsRoundTrip) {
  for (const Kind& k : Kinds()) {
    EXPECT_EQ(k.bytes, Hex(k.hex)) << k.name;
    EXPECT_TRUE(k.decodesBack(k.bytes)) << k.name;
  }
}

TEST(ClusterBytes, TruncatedOrTrailingBytesAreRefused) {
  for (const Kind& k : Kinds()) {
    // A message carried inside must be there, but what it holds is wire's to read; a removal
    // whose refusal cannot be read still removes.
    const size_t shortest = k.name == "Removed" ? k.header : k.inner ? k.header + 1 : k.header;
    // `n` stops short of `shortest`, so a kind that is all header is tried at every length below
    // its own. Sent, with a header of 2, is refused at 0, 1 and 2 bytes, the last being a header
    // with no message after it.
    for (size_t n = 0; n < shortest; ++n)
      EXPECT_FALSE(k.decodes(std::span(k.bytes).first(n))) << k.name << " cut to " << n;
    // A byte added here would fall into the carried message, which these decoders do not judge.
    if (k.inner) continue;
    B longer = k.bytes;
    longer.push_back(0);
    EXPECT_FALSE(k.decodes(longer)) << k.name << " with a byte after it";
  }
}

TEST(ClusterBytes, MalformedFieldsAreRefused) {
  const std::string longText(65 * 2, '6');  // 65 bytes of 'f'
  struct Case {
    const char* what;
    std::function<bool(std::span<const uint8_t>)> decodes;
    std::string hex;
  };
  // The decoders return different types; reducing each to has_value() lets one table hold them
  // all.
  const auto record = [](std::span<const uint8_t> b) { return DecodeRecord(b).has_value(); };
  const auto down = [](std::span<const uint8_t> b) { return DecodeDown(b).has_value(); };
  const auto up = [](std::span<const uint8_t> b) { return DecodeUp(b).has_value(); };
  const auto room = [](std::span<const uint8_t> b) { return DecodeRoom(b).has_value(); };
  const auto lease = [](std::span<const uint8_t> b) { return DecodeLease(b).has_value(); };
  // Some values worked out: EF 01 is a width of 239 and 81 40 one of 8193; the seed with its fifth
  // byte set is 2^32; 88 8E 00 is 1800 again with a needless last byte; 80 00 and 83 00 are 0 and
  // 3 in two bytes; 81 08 is 1025 tickets; 41 announces 65 bytes of name and 80 02 an address of
  // 256.
  const Case cases[] = {
      {"a record of no kind", record, "58 00 00"},
      {"a field too narrow", record, "4D 0403020100000000 EF01 B808"},
      {"a field too wide", record, "4D 0403020100000000 8140 B808"},
      {"a seed beyond 32 bits", record, "4D 0000000001000000 880E B808"},
      {"a width not in its shortest form", record, "4D 0403020100000000 888E00 B808"},
      {"an input of no kind", record, "45 01 EB07 02 00 28 00"},
      {"an input beyond the kinds", record, "45 01 EB07 02 0D 01 00"},
      {"a time beyond the longest", record, "45 01 8180808080808001 02 02 28 00"},
      {"more tickets than a room gives", record, "45 00 8108"},
      {"an event count in more bytes than it needs", record, "45 8000 00"},
      {"a holder's name longer than any", lease, "41" + longText},
      {"a holder's length not in its shortest form", lease, "8300 616263"},
      {"a pipe message of no kind", down, "58 00"},
      {"a history flag that is neither", down, "53 02 8310"},
      {"a holder named beyond its bytes", down, "57 05616263"},
      {"a server message of no kind", up, "58 03616263"},
      {"a beat from no one, padded", up, "42 00 00"},
      {"an address longer than any", room,
       "48 03616263 0700000000000000 8002" + std::string(256 * 2, '3') + "01"},
      {"a room message of no kind", room, "58"},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.decodes(Hex(c.hex))) << c.what;
}

TEST(ClusterBytes, ALogReadsBackAsTheRoomItKept) {
  TicketHash first, second;
  first.fill(1);
  second.fill(2);
  const B made = Encode(Made{.seed = 99, .width = 640, .height = 480});
  const B kept1 =
      Encode(Kept{.events = {{5, 1, wire::Input::Join, 0}, {9, 1, wire::Input::KeyDown, 65}},
                  .tickets = {{1, first}}});
  // Its event has the same time, 9, as the last one in kept1: equal times may follow each other
  // across records.
  const B kept2 =
      Encode(Kept{.events = {{9, 1, wire::Input::KeyUp, 65}}, .tickets = {{1, second}}});
  // At 8 it lies before kept1's last event at 9, so it serves below as a log whose time runs
  // backwards.
  const B early = Encode(Kept{.events = {{8, 1, wire::Input::KeyUp, 65}}, .tickets = {}});

  Restored room;
  ASSERT_TRUE(ReadLog({made, kept1, kept2}, room));
  EXPECT_EQ(room.seed, 99u);
  EXPECT_EQ(room.width, 640);
  EXPECT_EQ(room.height, 480);
  ASSERT_EQ(room.events.size(), 3u);
  EXPECT_EQ(room.events[2], (wire::Event{9, 1, wire::Input::KeyUp, 65}));
  ASSERT_EQ(room.tickets.size(), 1u);
  EXPECT_EQ(room.tickets[1], second) << "the last ticket given is the one kept";

  // In order: no records at all, a log that does not begin with Made, a second Made, time running
  // backwards, and a record of no bytes.
  const std::vector<std::vector<B>> refused = {
      {}, {kept1}, {made, made}, {made, kept1, early}, {made, B{}}};
  for (size_t i = 0; i < refused.size(); ++i) {
    // A fresh room for each log, so that nothing read from one can affect the next.
    Restored r;
    EXPECT_FALSE(ReadLog(refused[i], r)) << "log " << i;
  }
}

TEST(ClusterBytes, SubjectsAreThePreviousVersions) {
  EXPECT_EQ(LogSubject("K7Q2AB"), "tekervo.log.K7Q2AB");
  EXPECT_EQ(HorizonSubject("K7Q2AB"), "tekervo.horizon.K7Q2AB");
  // In NATS a * stands for exactly one token, so this subject matches the lease of every room.
  EXPECT_EQ(LeaseSubject("*"), "tekervo.lease.*");
  EXPECT_EQ(RoomSubject("K7Q2AB"), "tekervo.room.K7Q2AB");
  EXPECT_EQ(PipeSubject("abc", 42), "tekervo.pipe.abc.42");
  EXPECT_EQ(EveryPipeSubject("abc"), "tekervo.pipe.abc.*");
  EXPECT_EQ(ServerSubject("abc"), "tekervo.srv.abc.up");
  // PipeEntry undoes PipeSubject. The subjects after it have no number, a number with a letter
  // behind it, another prefix, and a sign.
  EXPECT_EQ(PipeEntry(PipeSubject("abc", 42)), 42u);
  for (const char* subject :
       {"tekervo.pipe.abc.", "tekervo.pipe.abc.4x", "tekervo.srv.abc.up", "tekervo.pipe.abc.-1"})
    EXPECT_FALSE(PipeEntry(subject)) << subject;
}

}  // namespace
}  // namespace tekervo::server::between
