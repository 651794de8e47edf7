// The room protocol's bytes: every message survives its round trip, and whatever is not exactly
// a valid message (truncated, overlong, trailing, out of range) is turned away.
#include <array>
#include <cmath>
#include <span>
#include <type_traits>

#include <gtest/gtest.h>

#include "trig_tables.h"
#include "wire.h"
#include "wire_bytes.h"

namespace tekervo::wire {
namespace {

using B = Bytes;

// The digest has eight different bytes, so an encoder and decoder that disagreed about byte order
// or dropped a byte would not give it back. `w` and `h` are not checked here, so callers must keep
// both within kMinScreen to kMaxScreen for the message to be valid.
Hello Make(int w, int h) {
  Hello m;
  m.tables = 0x0123456789abcdefULL;
  m.make = true;
  m.screenWidth = w;
  m.screenHeight = h;
  return m;
}

// Leaves `make` and `resume` at their defaults, which is what makes this a plain join. The code
// must already be in its normal form, since the decoder refuses lower case and letters such as O
// or I.
Hello Join(const std::string& code) {
  Hello m;
  m.tables = ~0ULL;
  m.code = code;
  return m;
}

// Starts from Join, so the two requests differ only in the fields set here. `peer` must not be 0,
// which the decoder refuses, while a ticket may hold any 64-bit value.
Hello Resume(const std::string& code, uint32_t peer, uint64_t ticket) {
  Hello m = Join(code);
  m.resume = true;
  m.peer = peer;
  m.ticket = ticket;
  return m;
}

// Back by the browser's seat cookie (`resolved`: as the server puts the cookie's ticket in).
Hello Seat(const std::string& code, bool resolved) {
  // Resolved, the message also carries peer 9 and a ticket. Unresolved, it carries no more than a
  // join does, and only the flag below tells it from one.
  Hello m = resolved ? Resume(code, 9, 0xfeedULL) : Join(code);
  m.seat = true;
  return m;
}

// The valid client messages that the round-trip, truncation and fuzz-check tests share. Each entry
// must be one the decoder accepts, and the values sit mostly at the ends of their ranges, so a
// limit moved by one shows up here. A new input kind should be added here as well as to the
// refusals in BadFieldsAreRefused.
std::vector<ClientMessage> ClientMessages() {
  // Built in place: g++ 12 takes a moved variant's members for uninitialized.
  std::vector<ClientMessage> all;
  // Both ends of the screen range, then both ends of the peer range (1 and UINT32_MAX) paired with
  // the smallest and largest ticket.
  for (const Hello& h :
       {Make(kMinScreen, kMinScreen), Make(kMaxScreen, kMaxScreen), Make(1920, 1080),
        Join("ABCDEF"), Join("Z23456"), Resume("ABCDEF", 1, 0), Resume("Z23456", UINT32_MAX, ~0ULL),
        Seat("ABCDEF", false), Seat("Z23456", true)})
    all.emplace_back(std::in_place_type<Hello>, h);
  // Key arguments start at 1 because key 0 is refused. 127 and 128 lie on either side of the point
  // where a byte's top bit becomes set, and 255 is the largest that fits.
  for (Input kind : {Input::KeyDown, Input::KeyUp})
    for (int arg : {1, 27, 127, 128, 255})
      all.emplace_back(std::in_place_type<InputMessage>, InputMessage{kind, uint8_t(arg)});
  // These are all the buttons there are: 3 is refused.
  for (Input kind : {Input::MouseDown, Input::MouseUp})
    for (int arg : {0, 1, 2})
      all.emplace_back(std::in_place_type<InputMessage>, InputMessage{kind, uint8_t(arg)});
  // This kind takes no argument, so the byte must be 0; BadFieldsAreRefused shows 1 being turned
  // away.
  all.emplace_back(std::in_place_type<InputMessage>, InputMessage{Input::RulesClose, 0});
  all.emplace_back(std::in_place_type<InputMessage>, InputMessage{Input::Deactivate, 0});
  // First and last row; row 0 is refused for these kinds.
  for (Input kind : {Input::Claim, Input::Release, Input::Back})
    for (int row : {1, kRows})
      all.emplace_back(std::in_place_type<InputMessage>, InputMessage{kind, uint8_t(row)});
  // SteerArg packs row, control and pressed state into the one argument byte. Going through each
  // control both pressed and released on the highest row shows that the three parts do not
  // overlap.
  for (int control = 0; control < kControls; ++control)
    for (bool down : {false, true})
      all.emplace_back(std::in_place_type<InputMessage>,
                       InputMessage{Input::Steer, SteerArg(kRows, control, down), true});
  // The third member travels as the 0x80 bit of the kind byte, as the "in a round" cases below
  // spell out. A key and a mouse button carry it here to show that it is not tied to steering.
  all.emplace_back(std::in_place_type<InputMessage>, InputMessage{Input::KeyUp, 37, true});
  all.emplace_back(std::in_place_type<InputMessage>, InputMessage{Input::MouseDown, 1, true});
  // 127 is the last time that fits one byte of seven-bit groups and 128 the first that needs two;
  // kMaxTime is the last one accepted. The product wraps modulo 2^64 and only serves to give
  // varied digest bytes: time 0 gives 0x61c8864680b583eb.
  for (uint64_t t : {uint64_t(0), uint64_t(127), uint64_t(128), uint64_t(1000), kMaxTime})
    all.emplace_back(std::in_place_type<DigestMessage>,
                     DigestMessage{t, ~t * 0x9e3779b97f4a7c15ULL});
  return all;
}

// A server message together with the time its decoder must already hold. A step's bytes mean
// nothing without that time, so the two are kept side by side and passed on together.
struct Server {
  // M is deduced from the argument, so the list below can pass a Welcome or a Step directly. The
  // message is built in place as that alternative, for the reason given in ClientMessages.
  template <typename M>
  Server(M m, uint64_t previous = 0)
      : message(std::in_place_type<M>, std::move(m)), previous(previous) {}
  ServerMessage message;
  // Encoding uses this for a Step only, but DecodeServer takes it for any kind, so 0 does for the
  // others.
  uint64_t previous;
};

// The valid server messages, shared by the same three tests as ClientMessages. Each Step must be
// given a `previous` no later than its `through`, and its first event must come after `previous`.
std::vector<Server> ServerMessages() {
  std::vector<Server> all;
  all.emplace_back(Welcome{.code = "K7Q2AB",
                           .peer = 1,
                           .seed = 0xdeadbeef,
                           .screenWidth = 1800,
                           .screenHeight = 1080,
                           .stepMs = 10});
  // The largest peer number, with the two screen limits in opposite places so that swapped width
  // and height would be noticed.
  all.emplace_back(Welcome{.code = "999999",
                           .peer = UINT32_MAX,
                           .seed = 0,
                           .screenWidth = kMaxScreen,
                           .screenHeight = kMinScreen,
                           .stepMs = 1000});
  // A step may end exactly where the previous one did if it holds no events: 0 after 0 here, and
  // 500 after 500 in the next entry.
  all.emplace_back(Step{.history = true, .through = 0, .events = {}});
  all.emplace_back(Step{.history = false, .through = 500, .events = {}}, 500);
  // With 1000 as the previous time, 1001 is the earliest an event can be. Two events share it,
  // which is allowed after the first, and the last event falls exactly on the end at 1300. Join
  // and Leave are valid here although a peer may not send them, and peer 300 does not fit one
  // byte.
  all.emplace_back(Step{.history = false,
                        .through = 1300,
                        .events = {{1001, 1, Input::Join, 0},
                                   {1001, 2, Input::KeyDown, 65},
                                   {1200, 300, Input::MouseUp, 2},
                                   {1300, 1, Input::Leave, 0}}},
                   1000);
  // The latest step there can be: its one event is a single unit after the previous time and on
  // the last time allowed.
  all.emplace_back(
      Step{.history = true, .through = kMaxTime, .events = {{kMaxTime, 8, Input::KeyUp, 255}}},
      kMaxTime - 1);
  // Goes up to kMaxRefusal, so a refusal added to the enum is covered once that limit is raised.
  // The two kinds that carry a wait are sent here with their default one.
  for (uint8_t r = 1; r <= kMaxRefusal; ++r) all.emplace_back(Refuse{Refusal(r)});
  // Explicit waits: 300 needs a second byte in seven-bit groups, and kMaxWaitS is the longest
  // accepted.
  all.emplace_back(Refuse{Refusal::TooManyGuesses, 300});
  all.emplace_back(Refuse{Refusal::TooManyRooms, kMaxWaitS});
  // Zero and all ones are ordinary tickets; the decoder reserves no value to mean "none".
  for (uint64_t t : {uint64_t(0), uint64_t(0x0123456789abcdefULL), ~uint64_t(0)})
    all.emplace_back(Ticket{t});
  return all;
}

// The generic lambda lets overload resolution pick the Encode for whichever alternative is held,
// so a new message type needs its own overload before this compiles.
B EncodeAny(const ClientMessage& m) {
  return std::visit([](const auto& v) { return Encode(v); }, m);
}

B EncodeAny(const Server& s) {
  return std::visit(
      [&s](const auto& v) {
        // The test has to be made at compile time: the branch not taken is discarded for each
        // type, so only Step needs an Encode that takes a previous time. `decay_t` strips the
        // const reference that `auto` leaves in the type of `v`.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Step>) {
          return Encode(v, s.previous);
        } else {
          return Encode(v);
        }
      },
      s.message);
}

TEST(Wire, EveryMessageSurvivesItsRoundTrip) {
  for (const ClientMessage& m : ClientMessages()) {
    const B bytes = EncodeAny(m);
    // A valid message over this limit would be turned away by the decoder, as the last case of
    // BadFieldsAreRefused is, so a longer message type means raising the limit too.
    EXPECT_LE(bytes.size(), kMaxClientMessage);
    const auto back = DecodeClient(bytes);
    // Asserted rather than expected because the next line dereferences `back`, which is empty when
    // decoding fails.
    ASSERT_TRUE(back) << "client message of kind " << int(bytes[0]);
    EXPECT_TRUE(*back == m) << "client message of kind " << int(bytes[0]);
    // No kind byte is valid in both directions, so a message sent the wrong way fails at once
    // instead of being taken for another.
    EXPECT_FALSE(DecodeServer(bytes, 0)) << "a client's message read as a server's";
  }
  for (const Server& s : ServerMessages()) {
    const B bytes = EncodeAny(s);
    const auto back = DecodeServer(bytes, s.previous);
    ASSERT_TRUE(back) << "server message of kind " << int(bytes[0]);
    EXPECT_TRUE(*back == s.message) << "server message of kind " << int(bytes[0]);
    EXPECT_FALSE(DecodeClient(bytes)) << "a server's message read as a client's";
  }
}

// Every prefix of a valid message is short of a field; every valid message with a byte more
// has a byte too many.
TEST(Wire, TruncatedOrTrailingBytesAreRefused) {
  for (const ClientMessage& m : ClientMessages()) {
    B bytes = EncodeAny(m);
    // Starts at 0, so the empty input is tried too, and stops one short of the whole message. The
    // span covers only the first n bytes, though the rest are still in the buffer behind it.
    for (size_t n = 0; n < bytes.size(); ++n)
      EXPECT_FALSE(DecodeClient({bytes.data(), n}))
          << "prefix " << n << " of kind " << int(bytes[0]);
    // Added only after the prefixes have been tried. Every field is still complete, so the decoder
    // can refuse this only by noticing that input is left over.
    bytes.push_back(0);
    EXPECT_FALSE(DecodeClient(bytes)) << "kind " << int(bytes[0]) << " with a trailing byte";
  }
  for (const Server& s : ServerMessages()) {
    B bytes = EncodeAny(s);
    for (size_t n = 0; n < bytes.size(); ++n)
      EXPECT_FALSE(DecodeServer({bytes.data(), n}, s.previous))
          << "prefix " << n << " of kind " << int(bytes[0]);
    bytes.push_back(0);
    EXPECT_FALSE(DecodeServer(bytes, s.previous)) << "kind " << int(bytes[0]) << " trailing";
  }
}

// The fourteen bytes a Hello begins with: kind, four bytes of magic, version and an eight-byte
// tables digest. Callers append the request byte and its fields: 1 is followed by the screen's
// width and height, 2 by a room code, 3 by a code, a peer number and an eight-byte ticket.
B HelloHead(uint8_t version = kVersion) {
  B b = {uint8_t(Kind::Hello), 'T', 'K', 'V', 'O', version};
  for (int i = 0; i < 8; ++i) b.push_back(0xaa);
  return b;
}

// Takes `a` by value so that a temporary can be extended and returned, which lets calls nest when
// a message has several parts.
B Cat(B a, const B& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Wire, BadFieldsAreRefused) {
  const uint8_t hello = uint8_t(Kind::Hello), input = uint8_t(Kind::Input),
                digest = uint8_t(Kind::Digest), step = uint8_t(Kind::Step),
                refuse = uint8_t(Kind::Refuse), welcome = uint8_t(Kind::Welcome);
  struct Case {
    const char* what;
    B bytes;
    bool client = true;  // else decoded as a server message after time 1000
  };
  // Nine bytes give seven one-bits each, 63 in all, and the final 0x01 supplies the 64th.
  const B maxVar = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};  // 2^64 - 1
  // Numbers are in groups of seven bits, lowest first, with the top bit set on all but the last
  // byte: 0xef, 0x01 is 111 + 128 = 239, and 0x81, 0xa3, 0x05 is 1 + 4480 + 81920 = 86401, one
  // second more than a day. A "long form" pads the same number with an empty last group, such as
  // 0x81, 0x00 for 1; it is refused so that each message has just one encoding.
  const Case cases[] = {
      {"unknown kind", {0x00}},
      {"kind 4", {0x04, 0, 0}},
      {"server kind from a client", {welcome}},
      {"client kind from the server", {input, 1, 65}, false},
      {"unknown server kind", {0x85, 1}, false},
      {"ticket from a client", Cat({uint8_t(Kind::Ticket)}, B(8, 1))},
      {"bad magic", Cat({hello, 'T', 'K', 'V', 'X', kVersion}, B(8, 0xaa))},
      {"request 0", Cat(HelloHead(), {0})},
      {"screen too narrow", Cat(HelloHead(), {1, 0xef, 0x01, 0xb0, 0x04})},  // 239 x 560
      {"screen too tall", Cat(HelloHead(), {1, 0x80, 0x08, 0x81, 0x40})},    // 1024 x 8193
      {"screen width in a long form", Cat(HelloHead(), {1, 0x80, 0x88, 0x00, 0xb0, 0x04})},
      {"code with O", Cat(HelloHead(), {2, 'A', 'B', 'C', 'D', 'E', 'O'})},
      {"code with 1", Cat(HelloHead(), {2, '1', 'B', 'C', 'D', 'E', 'F'})},
      {"code in lower case", Cat(HelloHead(), {2, 'a', 'b', 'c', 'd', 'e', 'f'})},
      {"code with a NUL", Cat(HelloHead(), {2, 'A', 'B', 'C', 0, 'E', 'F'})},
      {"request 4", Cat(HelloHead(), {4, 'A', 'B', 'C', 'D', 'E', 'F', 1})},
      {"resume of peer 0", Cat(Cat(HelloHead(), {3, 'A', 'B', 'C', 'D', 'E', 'F', 0}), B(8, 1))},
      {"resume of peer 2^32",
       Cat(Cat(HelloHead(), {3, 'A', 'B', 'C', 'D', 'E', 'F', 0x80, 0x80, 0x80, 0x80, 0x10}),
           B(8, 1))},
      {"resume peer in a long form",
       Cat(Cat(HelloHead(), {3, 'A', 'B', 'C', 'D', 'E', 'F', 0x81, 0x00}), B(8, 1))},
      {"resume with a bad code",
       Cat(Cat(HelloHead(), {3, 'A', 'B', 'C', 'D', 'E', 'I', 1}), B(8, 1))},
      {"input kind 0", {input, 0, 1}},
      {"input kind 13", {input, 13, 1}},
      {"join from a peer", {input, uint8_t(Input::Join), 0}},
      {"leave from a peer", {input, uint8_t(Input::Leave), 0}},
      {"in a round, kind 13", {input, 0x8d, 1}},
      {"claim of row 0", {input, uint8_t(Input::Claim), 0}},
      {"release of row 8", {input, uint8_t(Input::Release), 8}},
      {"back from row 0", {input, uint8_t(Input::Back), 0}},
      {"steering of row 0", {input, uint8_t(Input::Steer), SteerArg(0, 1, true)}},
      {"steering a fourth control", {input, uint8_t(Input::Steer), SteerArg(1, 3, true)}},
      {"steering with a bit beyond", {input, uint8_t(Input::Steer), 0x40 | SteerArg(1, 0, true)}},
      {"in a round, a join", {input, 0x80 | uint8_t(Input::Join), 0}},
      {"another high bit", {input, 0x40 | uint8_t(Input::KeyDown), 65}},
      {"key 0", {input, uint8_t(Input::KeyDown), 0}},
      {"mouse button 3", {input, uint8_t(Input::MouseDown), 3}},
      {"rules close with an argument", {input, uint8_t(Input::RulesClose), 1}},
      {"digest time in a long form", Cat({digest, 0x81, 0x00}, B(8, 1))},
      {"digest time of 2^64 - 1", Cat(Cat({digest}, maxVar), B(8, 1))},
      {"digest time of eleven bytes",
       Cat(Cat({digest}, B(10, 0x80)), {0x01, 1, 1, 1, 1, 1, 1, 1, 1})},
      {"digest time past the longest room",
       Cat({digest, 0x81, 0x80, 0x80, 0x80, 0x80, 0x40}, B(8, 1))},
      {"refusal 0", {refuse, 0}, false},
      {"refusal past the last", {refuse, kMaxRefusal + 1}, false},
      {"refusal without its wait", {refuse, uint8_t(Refusal::TooManyGuesses)}, false},
      {"wait past a day", {refuse, uint8_t(Refusal::TooManyRooms), 0x81, 0xa3, 0x05}, false},
      {"wait on a refusal that has none", {refuse, uint8_t(Refusal::NoRoom), 5}, false},
      {"step flags 2", {step, 2, 0, 0}, false},
      {"step event at the previous time", {step, 0, 5, 1, 0, 1, 1, 65}, false},
      {"step event after its end", {step, 0, 5, 1, 6, 1, 1, 65}, false},
      {"step with more events than bytes", {step, 0, 5, 2, 1, 1, 1, 65}, false},
      {"step event with a join argument", {step, 0, 5, 1, 1, 1, 7, 1}, false},
      {"step event kind 0", {step, 0, 5, 1, 1, 1, 0, 1}, false},
      {"step end in a long form", {step, 0, 0x85, 0x00, 0}, false},
      {"step end past the longest room", Cat(Cat({step, 0}, maxVar), {0}), false},
      {"welcome with a bad code",
       Cat({welcome, 'T', 'K', 'V', 'O', kVersion},
           {'A', 'B', 'C', 'D', 'E', 'I', 1, 0, 0, 0, 0, 0x80, 0x08, 0x80, 0x08, 10}),
       false},
      {"welcome with step 0",
       Cat({welcome, 'T', 'K', 'V', 'O', kVersion},
           {'A', 'B', 'C', 'D', 'E', 'F', 1, 0, 0, 0, 0, 0x80, 0x08, 0x80, 0x08, 0}),
       false},
      {"client message over the limit", Cat({input, 1, 65}, B(kMaxClientMessage, 0))},
  };
  for (const Case& c : cases) {
    if (c.client) {
      EXPECT_FALSE(DecodeClient(c.bytes)) << c.what;
    } else {
      // With 1000 as the previous time, the step whose end is 5 and whose event is 6 means an
      // event at 1006 in a step ending at 1005. An event of 0 would fall on 1000 itself, which
      // belongs to the step before.
      EXPECT_FALSE(DecodeServer(c.bytes, 1000)) << c.what;
    }
  }
}

// A client of another version is read only as far as its version, so that it can be told so.
TEST(Wire, AnotherVersionIsReadOnlyToItsVersion) {
  // None of these may equal kVersion, or the bytes after the version would be read and checked. If
  // the protocol's version moves, this list has to keep clear of it.
  for (uint8_t version : {uint8_t(0), uint8_t(1), uint8_t(kVersion + 1), uint8_t(255)}) {
    const auto m = DecodeClient(Cat(HelloHead(version), {7, 7, 7}));
    ASSERT_TRUE(m) << int(version);
    EXPECT_EQ(std::get<Hello>(*m).version, version);
    // Nothing follows the version here, so a client can learn that it is talking to another
    // version even if the rest of the Welcome has changed shape.
    const auto w = DecodeServer(B{uint8_t(Kind::Welcome), 'T', 'K', 'V', 'O', version}, 0);
    ASSERT_TRUE(w) << int(version);
    EXPECT_EQ(std::get<Welcome>(*w).version, version);
  }
  // Without the magic it is no Hello at all.
  EXPECT_FALSE(DecodeClient(B{uint8_t(Kind::Hello), 'T', 'K', 'V', 'X', 2}));
}

// Times go relative to the step before: the same bytes mean later times after a later step.
TEST(Wire, StepTimesAreRelativeToThePreviousStep) {
  const Step s{.history = false, .through = 1010, .events = {{1003, 2, Input::KeyUp, 40}}};
  const B bytes = Encode(s, 1000);
  // In order: kind, flags, end (1010 - 1000 = 10), one event, its time (1003 - 1000 = 3), peer 2,
  // input kind 2 and key 40. Spelling the bytes out catches a change of format that a round trip
  // would miss, since encoder and decoder could change together.
  EXPECT_EQ(bytes, (B{uint8_t(Kind::Step), 0, 10, 1, 3, 2, 2, 40}));
  // Nothing in the bytes tells which base they were made with, so a receiver holding the wrong
  // previous time gets shifted times and no error. Both ends must therefore advance it step by
  // step alike.
  const auto later = DecodeServer(bytes, 2000);
  ASSERT_TRUE(later);
  EXPECT_EQ(std::get<Step>(*later).through, 2010u);
  EXPECT_EQ(std::get<Step>(*later).events[0].time, 2003u);
}

// What a refused peer's connection closes with, and how the server's log names a room closed
// for the refusal, are said the same way by every server.
TEST(Wire, EveryRefusalClosesWithItsCodeAndText) {
  struct Case {
    Refusal refusal;
    uint16_t code;
    const char* text;
    // Null when the refusal has no text for a closed room.
    const char* roomClosed;
  };
  const Case cases[] = {
      {Refusal::Version, 1008, "another protocol version", nullptr},
      {Refusal::Tables, 1008, "steering tables differ", nullptr},
      {Refusal::NoRoom, 1000, "no such room", "empty"},
      {Refusal::RoomFull, 1000, "room full", nullptr},
      {Refusal::ServerFull, 1013, "server full", nullptr},
      {Refusal::Malformed, 1002, "malformed message", nullptr},
      {Refusal::Flood, 1008, "too many messages", nullptr},
      {Refusal::Disagree, 1000, "peers disagree", "peers disagree"},
      {Refusal::Closing, 1001, "server stopping", "server stopping"},
      {Refusal::LogFull, 1000, "room log full", "log full"},
      {Refusal::TooManyRooms, 1013, "too many rooms from this address", nullptr},
      {Refusal::TooManyGuesses, 1013, "too many wrong room codes from this address", nullptr},
      {Refusal::Differs, 1000, "this peer's game differs from the room's", nullptr},
      {Refusal::OverMemory, 1000, "the room holds too much of the server's memory",
       "over its share of memory"},
      {Refusal::Gone, 1000, "no such peer in the room", nullptr},
      {Refusal::Moved, 1012, "the peer goes on elsewhere", "moved to another server"},
  };
  // Makes a new refusal fail here until it has a row of its own. Only the number of rows is
  // compared, so a refusal listed twice would hide one left out.
  ASSERT_EQ(std::size(cases), kMaxRefusal);
  for (const Case& c : cases) {
    const RefusalMeaning& m = Meaning(c.refusal);
    EXPECT_EQ(uint16_t(m.closeCode), c.code) << c.text;
    EXPECT_STREQ(m.closeText, c.text);
    // Putting "(none)" for null on both sides makes a missing text equal only to a missing text.
    EXPECT_STREQ(m.roomClosed ? m.roomClosed : "(none)", c.roomClosed ? c.roomClosed : "(none)")
        << c.text;
    // Must agree with the wire format: these two refusals are refused without a wait, and a wait
    // after a kind that has none counts as trailing bytes.
    EXPECT_EQ(m.waits, c.refusal == Refusal::TooManyRooms || c.refusal == Refusal::TooManyGuesses)
        << c.text;
  }
}

TEST(Wire, CodesAreNormalized) {
  struct Case {
    const char* text;
    const char* code;
  };
  // Lower case is raised and a normal code comes back unchanged. Whatever cannot be a code gives
  // an empty string: five or seven characters, a 0 or an L, or a leading space, which is not
  // trimmed.
  for (const Case& c :
       {Case{"k7q2ab", "K7Q2AB"}, Case{"K7Q2AB", "K7Q2AB"}, Case{"k7q2a", ""}, Case{"k7q2abc", ""},
        Case{"K7Q2A0", ""}, Case{"K7Q2AL", ""}, Case{" K7Q2AB", ""}, Case{"", ""}}) {
    EXPECT_EQ(NormalizeCode(c.text), c.code) << "'" << c.text << "'";
  }
}

// One unit in the last place of one angle must change the digest, or hosts that would steer
// apart could meet.
TEST(Wire, TablesDigestSeesOneUlp) {
  // Copies, because the shared tables are constant and one entry is about to be changed.
  std::array<double, 360> sines = kSinDegrees, cosines = kCosDegrees;
  const uint64_t digest = TablesDigest(sines, cosines);
  // Moves one cosine to the neighbouring double nearer zero, the smallest change the type can
  // express. A digest of rounded or printed values could miss it.
  cosines[41] = std::nextafter(cosines[41], 0.0);
  EXPECT_NE(TablesDigest(sines, cosines), digest);
  EXPECT_NE(TablesDigest(cosines, sines), digest);
  // One sine fewer must also show. The untouched kCosDegrees is used because `cosines` has been
  // altered by now and would change the digest by itself.
  EXPECT_NE(TablesDigest(std::span(sines).first(359), kCosDegrees), digest);
}

// The fuzzer's check holds for every valid message, read as it would arrive.
TEST(Wire, FuzzCheckAcceptsValidMessages) {
  for (const ClientMessage& m : ClientMessages()) {
    const B bytes = EncodeAny(m);
    // CheckWireBytes also skips the first eight bytes and tries the rest as a server message, so a
    // longer client message goes through both checks and must trip neither.
    EXPECT_EQ(CheckWireBytes(bytes.data(), bytes.size()), "");
  }
  for (const Server& s : ServerMessages()) {
    B bytes(8);
    // Lowest byte first, as CheckWireBytes puts it together: 1000 becomes 0xe8, 0x03 and six
    // zeros. The check reduces the time modulo kMaxTime + 1, which leaves every `previous` in the
    // list unchanged, so the step is decoded against the time it was encoded with.
    for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(s.previous >> (8 * i));
    bytes = Cat(bytes, EncodeAny(s));
    EXPECT_EQ(CheckWireBytes(bytes.data(), bytes.size()), "");
  }
}

}  // namespace
}  // namespace tekervo::wire
