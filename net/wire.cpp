// Encoding and checked decoding of the room protocol.
#include "wire.h"

#include <algorithm>
#include <cstring>

namespace tekervo::wire {

namespace {

// The high bit of an Input's kind: InputMessage::inRound.
constexpr uint8_t kInRound = 0x80;

// The kind comes straight off the wire, so the cast may give a value no Input names; it matches no
// case and ends at the final false. Join and Leave pass here, since steps carry them too: keeping
// them from clients is left to FromPeer.
bool ValidInput(uint8_t kind, uint8_t arg) {
  switch (Input(kind)) {
    case Input::KeyDown:
    case Input::KeyUp:
      return arg != 0;
    case Input::MouseDown:
    case Input::MouseUp:
      return arg <= 2;
    case Input::RulesClose:
    case Input::Deactivate:
    case Input::Join:
    case Input::Leave:
      return arg == 0;
    case Input::Claim:
    case Input::Release:
    case Input::Back:
      return arg >= 1 && arg <= kRows;
    case Input::Steer: {
      // Packing the fields again catches the two top bits, which FromSteerArg drops: 0x4A unpacks
      // to row 2, control 1, let go, which packs to 0x0A, so it is refused. The row needs no upper
      // test, as three bits hold at most 7, which is kRows.
      const Steering s = FromSteerArg(arg);
      return s.row >= 1 && s.control < kControls && SteerArg(s.row, s.control, s.down) == arg;
    }
  }
  return false;
}

bool ValidScreen(uint64_t w, uint64_t h) {
  return w >= uint64_t(kMinScreen) && w <= uint64_t(kMaxScreen) && h >= uint64_t(kMinScreen) &&
         h <= uint64_t(kMaxScreen);
}

// Bytes left over make a message invalid. The Digest and Ticket branches do not ask Ok()
// themselves, so a message cut short there is left to this test.
template <typename T>
std::optional<T> Finished(Reader& r, T m) {
  if (!r.AtEnd()) return std::nullopt;
  return m;
}

std::optional<Hello> ReadHello(Reader& r) {
  Hello m;
  if (!r.Expect(kMagic)) return std::nullopt;
  // A foreign version returns without Finished, as the rest may be laid out differently. Callers
  // must look at the version before trusting any other field; ReadWelcome does the same.
  m.version = r.U8();
  // A client of another version gets a clear refusal, so only the version is read.
  if (r.Ok() && m.version != kVersion) return m;
  m.tables = r.U64();
  // 1 makes a room, 2 joins, 3 resumes, 4 asks by seat, 5 is seat and resume together.
  // Encode(Hello) must write the same numbers.
  const uint8_t request = r.U8();
  if (request == 1) {
    m.make = true;
    const uint64_t w = r.Var(kMaxScreen), h = r.Var(kMaxScreen);
    if (!ValidScreen(w, h)) return std::nullopt;
    m.screenWidth = int(w);
    m.screenHeight = int(h);
  } else if (request >= 2 && request <= 5) {
    m.code = r.Text(kCodeLength);
    if (!ValidCode(m.code)) return std::nullopt;
    m.seat = request >= 4;
    if (request == 3 || request == 5) {
      m.resume = true;
      m.peer = uint32_t(r.Var(UINT32_MAX));
      m.ticket = r.U64();
      if (r.Ok() && m.peer == 0) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return Finished(r, m);
}

std::optional<Welcome> ReadWelcome(Reader& r) {
  Welcome m;
  if (!r.Expect(kMagic)) return std::nullopt;
  m.version = r.U8();
  if (r.Ok() && m.version != kVersion) return m;
  m.code = r.Text(kCodeLength);
  m.peer = uint32_t(r.Var(UINT32_MAX));
  m.seed = r.U32();
  const uint64_t w = r.Var(kMaxScreen), h = r.Var(kMaxScreen);
  m.stepMs = int(r.Var(1000));
  if (!r.Ok() || !ValidCode(m.code) || !ValidScreen(w, h) || m.stepMs < 1) return std::nullopt;
  m.screenWidth = int(w);
  m.screenHeight = int(h);
  return Finished(r, m);
}

// Times are running offsets from `previous`: with previous 1000, a through offset of 20 and event
// offsets 5, 0 and 10, the events fall at 1005, 1005 and 1015 and the step ends at 1020. Later
// events may share a millisecond.
std::optional<Step> ReadStep(Reader& r, uint64_t previous) {
  Step m;
  const uint8_t flags = r.U8();
  if (flags > 1) return std::nullopt;
  m.history = flags == 1;
  m.through = previous + r.Var(kMaxTime);
  // The count is only a claim: nothing is reserved for it, and the loop stops at the first failed
  // read.
  const uint64_t count = r.Var(1 << 20);
  if (!r.Ok() || m.through > kMaxTime) return std::nullopt;
  uint64_t time = previous;
  for (uint64_t i = 0; i < count && r.Ok(); ++i) {
    Event e;
    // The first event lies after the last step's end: its offset is at least 1.
    const uint64_t dt = r.Var(kMaxTime);
    if (i == 0 && dt == 0) return std::nullopt;
    time += dt;
    e.time = time;
    e.peer = uint32_t(r.Var(UINT32_MAX));
    const uint8_t kind = r.U8(), arg = r.U8();
    // Checking against `through` in every pass also keeps `time` small enough that adding the next
    // offset cannot wrap.
    if (!r.Ok() || !ValidInput(kind, arg) || time > m.through) return std::nullopt;
    e.kind = Input(kind);
    e.arg = arg;
    m.events.push_back(e);
  }
  return Finished(r, m);
}

}  // namespace

// The two ranges leave out Join and Leave, which lie between them. An input added at the end needs
// kLastInput moved and a case in ValidInput.
bool FromPeer(Input kind) {
  return (kind >= Input::KeyDown && kind <= Input::Deactivate) ||
         (kind >= Input::Claim && kind <= kLastInput);
}

Bytes Encode(const Hello& m) {
  Writer w(Kind::Hello);
  w.Raw(kMagic).U8(m.version).U64(m.tables);
  if (m.make)
    w.U8(1).Var(uint64_t(m.screenWidth)).Var(uint64_t(m.screenHeight));
  else if (m.resume)
    w.U8(m.seat ? 5 : 3).Text(m.code).Var(m.peer).U64(m.ticket);
  else if (m.seat)
    w.U8(4).Text(m.code);
  else
    w.U8(2).Text(m.code);
  return w.Done();
}

Bytes Encode(const InputMessage& m) {
  return Writer(Kind::Input)
      .U8(uint8_t(uint8_t(m.kind) | (m.inRound ? kInRound : 0)))
      .U8(m.arg)
      .Done();
}

Bytes Encode(const DigestMessage& m) {
  return Writer(Kind::Digest).Var(m.time).U64(m.value).Done();
}

Bytes Encode(const Welcome& m) {
  Writer w(Kind::Welcome);
  w.Raw(kMagic).U8(m.version).Text(m.code).Var(m.peer).U32(m.seed);
  w.Var(uint64_t(m.screenWidth)).Var(uint64_t(m.screenHeight)).Var(uint64_t(m.stepMs));
  return w.Done();
}

Bytes Encode(const Refuse& m) {
  Writer w(Kind::Refuse);
  w.U8(uint8_t(m.reason));
  if (Waits(m.reason)) w.Var(m.waitS);
  return w.Done();
}

Bytes Encode(const Ticket& m) {
  return Writer(Kind::Ticket).U64(m.ticket).Done();
}

// The differences are unsigned, so an event out of order or a `through` before `previous` would
// wrap to a huge offset. The reader must decode with the same `previous`.
Bytes Encode(const Step& m, uint64_t previous) {
  Writer w(Kind::Step);
  w.U8(m.history ? 1 : 0).Var(m.through - previous).Var(m.events.size());
  uint64_t time = previous;
  for (const Event& e : m.events) {
    w.Var(e.time - time).Var(e.peer).U8(uint8_t(e.kind)).U8(e.arg);
    time = e.time;
  }
  return w.Done();
}

std::optional<ClientMessage> DecodeClient(std::span<const uint8_t> bytes) {
  // Only clients' messages have a size limit here; a history step may be far longer.
  if (bytes.empty() || bytes.size() > kMaxClientMessage) return std::nullopt;
  Reader r(bytes.subspan(1));
  switch (Kind(bytes[0])) {
    case Kind::Hello:
      if (auto m = ReadHello(r)) return *m;
      return std::nullopt;
    case Kind::Input: {
      const uint8_t flagged = r.U8(), arg = r.U8();
      const uint8_t kind = flagged & ~kInRound;
      if (!r.Ok() || !ValidInput(kind, arg) || !FromPeer(Input(kind))) return std::nullopt;
      if (auto m = Finished(r, InputMessage{Input(kind), arg, (flagged & kInRound) != 0}))
        return *m;
      return std::nullopt;
    }
    case Kind::Digest: {
      DigestMessage m;
      m.time = r.Var(kMaxTime);
      m.value = r.U64();
      if (auto done = Finished(r, m)) return *done;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<ServerMessage> DecodeServer(std::span<const uint8_t> bytes, uint64_t previous) {
  if (bytes.empty()) return std::nullopt;
  Reader r(bytes.subspan(1));
  switch (Kind(bytes[0])) {
    case Kind::Welcome:
      if (auto m = ReadWelcome(r)) return *m;
      return std::nullopt;
    case Kind::Step:
      // Moved, so that the event list is not copied into the variant.
      if (auto m = ReadStep(r, previous)) return std::move(*m);
      return std::nullopt;
    case Kind::Refuse: {
      const uint8_t reason = r.U8();
      // This must come before Waits, which indexes kRefusals by the reason minus one: 0 or 17
      // would read outside the table.
      if (reason < 1 || reason > kMaxRefusal) return std::nullopt;
      Refuse refuse{Refusal(reason)};
      if (Waits(refuse.reason)) refuse.waitS = uint32_t(r.Var(kMaxWaitS));
      if (auto m = Finished(r, refuse)) return *m;
      return std::nullopt;
    }
    case Kind::Ticket: {
      Ticket ticket{r.U64()};
      if (auto m = Finished(r, ticket)) return *m;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

bool ValidCode(const std::string& code) {
  // strchr also finds the string's terminating zero, so without the first test a zero byte would
  // count as a code letter.
  return code.size() == kCodeLength && std::all_of(code.begin(), code.end(), [](char c) {
           return c != 0 && std::strchr(kCodeAlphabet, c) != nullptr;
         });
}

// Nothing is trimmed: "abc234" becomes "ABC234", but "abc-234" is one character too long and gives
// an empty string.
std::string NormalizeCode(const std::string& text) {
  std::string code;
  for (char c : text) code += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  return ValidCode(code) ? code : std::string();
}

uint64_t TablesDigest(std::span<const double> sines, std::span<const double> cosines) {
  Hasher h;
  for (auto table : {sines, cosines}) {
    // The lengths mark where one table ends, so moving a value from one table to the other changes
    // the digest.
    h.Add(uint64_t(table.size()));
    for (double v : table) h.AddReal(v);
  }
  return h.Value();
}

void Hasher::Add(uint64_t v) {
  h_ = (h_ ^ v) * 0x100000001b3ULL;
}

// Hashes the exact bit pattern, so even 0.0 and -0.0 differ; passing the double to Add would
// convert it to an integer and lose its fraction.
void Hasher::AddReal(double v) {
  uint64_t bits;  // std::bit_cast, where every standard library has it
  std::memcpy(&bits, &v, sizeof bits);
  Add(bits);
}

void Hasher::Add(std::span<const uint8_t> bytes) {
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    Add(w);
  }
  uint64_t tail = bytes.size() - i;  // the length too, so that trailing zeros count
  // At most seven bytes remain, placed above the length in the low byte: a lone AB gives 0xAB01,
  // AB 00 gives 0xAB02. A tail word is added even when nothing remains.
  for (size_t k = 0; i + k < bytes.size(); ++k) tail |= uint64_t(bytes[i + k]) << (8 * (k + 1));
  Add(tail);
}

}  // namespace tekervo::wire
