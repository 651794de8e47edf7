// The bytes between servers, on wire's readers and writers: the same fields, the same checks.
#include "between.h"

#include <algorithm>
#include <charconv>

namespace tekervo::server::between {

namespace {

using wire::Reader;
using wire::Writer;

// Server ids and addresses: their length, then their bytes.
constexpr size_t kMaxServer = 64, kMaxFrom = 255;
// Tickets given between two records of a log: a room has at most a few peers.
constexpr uint64_t kMaxTickets = 1024;
// The fewest bytes an event of a record takes: time, peer, kind and arg.
constexpr size_t kEventBytes = 4;

// The writer applies no limit to the length. The limits belong to the readers, which pass theirs
// to GetText.
Writer& PutText(Writer& w, const std::string& s) {
  return w.Var(s.size()).Text(s);
}

std::string GetText(Reader& r, size_t most) {
  return r.Text(size_t(r.Var(most)));
}

// A span has no equality of its own, so the messages that hold one cannot default their operator==
// and compare through this. It looks at the bytes, so equal messages in different buffers are
// equal.
bool Same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::ranges::equal(a, b);
}

// The last step of decoders whose messages have a fixed end: bytes left over make the whole
// message invalid. Callers often read fields inside the argument for `m`. That works because `r`
// is a reference and arguments are evaluated before the body, so AtEnd sees the reader after those
// reads.
template <typename T>
std::optional<T> Finished(Reader& r, T m) {
  if (!r.AtEnd()) return std::nullopt;
  return m;
}

// What is left of a message, when it carries another message.
std::optional<std::span<const uint8_t>> Inner(Reader& r) {
  // An empty inner message is refused here. The span returned is a view, not a copy, so the bytes
  // given to a decoder must outlive the message it returns.
  if (!r.Ok() || r.Left() == 0) return std::nullopt;
  return r.Rest();
}

std::optional<Made> ReadMade(Reader& r) {
  const uint64_t seed = r.U64();
  const uint64_t width = r.Var(wire::kMaxScreen), height = r.Var(wire::kMaxScreen);
  // The seed travels as 64 bits but is held in 32, so a larger one is refused, not cut: 4294967296
  // would otherwise become 0. Var is given only the upper limit of the sizes, so the lower one is
  // checked here.
  if (!r.Ok() || seed > UINT32_MAX || width < wire::kMinScreen || height < wire::kMinScreen)
    return std::nullopt;
  return Finished(r, Made{.seed = uint32_t(seed), .width = int(width), .height = int(height)});
}

std::optional<Kept> ReadKept(Reader& r) {
  Kept m;
  // The count is limited by what the remaining bytes could hold: with 40 bytes left, at most 10
  // events. A short record therefore cannot ask for a huge loop.
  const uint64_t events = r.Var(r.Left() / kEventBytes);
  for (uint64_t k = 0; k < events && r.Ok(); ++k) {
    wire::Event e;
    e.time = r.Var(wire::kMaxTime);
    e.peer = uint32_t(r.Var(UINT32_MAX));
    const uint8_t kind = r.U8();
    e.arg = r.U8();
    // The kind is checked as a number before it becomes an Input. Failing the reader ends the loop
    // through r.Ok(), though this event is still appended first.
    if (kind < uint8_t(wire::Input::KeyDown) || kind > uint8_t(wire::kLastInput)) r.Fail();
    e.kind = wire::Input(kind);
    m.events.push_back(e);
  }
  const uint64_t tickets = r.Var(kMaxTickets);
  for (uint64_t k = 0; k < tickets && r.Ok(); ++k) {
    TicketKept& t = m.tickets.emplace_back();
    t.first = uint32_t(r.Var(UINT32_MAX));
    // The hash has a fixed size, so no length goes before it; Encode writes it raw to match.
    for (uint8_t& b : t.second) b = r.U8();
  }
  return Finished(r, std::move(m));
}

}  // namespace

// A code must not contain a dot: NATS splits subjects at dots, and "*" stands for exactly one
// part. Passing "*" as the code gives the pattern its stream is made with.
std::string LogSubject(const std::string& code) {
  return "tekervo.log." + code;
}

std::string HorizonSubject(const std::string& code) {
  return "tekervo.horizon." + code;
}

std::string LeaseSubject(const std::string& code) {
  return "tekervo.lease." + code;
}

// None of the streams that cluster.cpp makes covers these subjects, so a knock reaches only a
// server subscribed at that moment. Having no responders is what sends the asking server on to a
// takeover.
std::string RoomSubject(const std::string& code) {
  return "tekervo.room." + code;
}

std::string PipeSubject(const std::string& server, uint64_t entry) {
  return "tekervo.pipe." + server + "." + std::to_string(entry);
}

std::string EveryPipeSubject(const std::string& server) {
  return "tekervo.pipe." + server + ".*";
}

// Undoes PipeSubject by reading the digits after the last dot: "tekervo.pipe.abc.42" gives 42. An
// empty last part, a trailing letter as in "4x", or a number too large for 64 bits gives nullopt.
std::optional<uint64_t> PipeEntry(std::string_view subject) {
  const size_t dot = subject.rfind('.');
  if (!subject.starts_with("tekervo.pipe.") || dot == std::string_view::npos) return std::nullopt;
  const char* from = subject.data() + dot + 1;
  const char* end = subject.data() + subject.size();
  uint64_t entry = 0;
  const auto [at, error] = std::from_chars(from, end, entry);
  if (error != std::errc() || at != end || from == end) return std::nullopt;
  return entry;
}

std::string ServerSubject(const std::string& server) {
  return "tekervo.srv." + server + ".up";
}

wire::Bytes Encode(const Made& m) {
  return Writer(Record::Made).U64(m.seed).Var(uint64_t(m.width)).Var(uint64_t(m.height)).Done();
}

// The order of fields must stay that of ReadKept. Its limit on the count also relies on an event
// never taking fewer than kEventBytes here, or it would refuse full batches.
wire::Bytes Encode(const Kept& m) {
  Writer w(Record::Kept);
  w.Var(m.events.size());
  for (const wire::Event& e : m.events) w.Var(e.time).Var(e.peer).U8(uint8_t(e.kind)).U8(e.arg);
  w.Var(m.tickets.size());
  for (const auto& [peer, hash] : m.tickets) w.Var(peer).Raw(hash);
  return w.Done();
}

std::optional<LogRecord> DecodeRecord(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  // Any byte may be cast to Record, as the enum has a fixed underlying type. An unknown kind
  // matches no case and ends at the last return.
  switch (Record(r.U8())) {
    case Record::Made:
      if (auto m = ReadMade(r)) return *m;
      return std::nullopt;
    case Record::Kept:
      if (auto m = ReadKept(r)) return std::move(*m);
      return std::nullopt;
  }
  return std::nullopt;
}

// Only the first record may be a Made, and every later one must be a Kept. `room` is filled along
// the way, so after false it may hold part of a log and must be dropped.
bool ReadLog(const std::vector<wire::Bytes>& records, Restored& room) {
  if (records.empty()) return false;
  const auto first = DecodeRecord(records[0]);
  const auto* made = first ? std::get_if<Made>(&*first) : nullptr;
  if (!made) return false;
  room.seed = made->seed;
  room.width = made->width;
  room.height = made->height;
  for (size_t i = 1; i < records.size(); ++i) {
    auto record = DecodeRecord(records[i]);
    auto* kept = record ? std::get_if<Kept>(&*record) : nullptr;
    if (!kept) return false;
    for (const wire::Event& e : kept->events) {
      // Order is checked across records as well as within one. Equal times pass: 100, 100, 250 is
      // fine, while 250 then 100 fails. Cluster's Restore takes the last event's time as the
      // latest, and starts the room after it.
      if (!room.events.empty() && e.time < room.events.back().time) return false;
      room.events.push_back(e);
    }
    // A later ticket for the same peer replaces the earlier one.
    for (const auto& [peer, hash] : kept->tickets) room.tickets[peer] = hash;
  }
  return true;
}

// No kind byte is written, as a horizon's subject carries just this one record; the same goes for
// Lease.
wire::Bytes Encode(const Horizon& m) {
  return Writer().U64(m.through).Done();
}

std::optional<Horizon> DecodeHorizon(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  return Finished(r, Horizon{r.U64()});
}

wire::Bytes Encode(const Lease& m) {
  Writer w;
  return PutText(w, m.holder).Done();
}

std::optional<Lease> DecodeLease(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  return Finished(r, Lease{GetText(r, kMaxServer)});
}

bool Hello::operator==(const Hello& o) const {
  return server == o.server && entry == o.entry && from == o.from && Same(hello, o.hello);
}

// The peer's own message goes last and without a length, because DecodeRoom takes everything after
// `from` as that message. A new field has to go before it.
wire::Bytes Encode(const Hello& m) {
  Writer w(Room::Hello);
  PutText(w, m.server).U64(m.entry);
  return PutText(w, m.from).Raw(m.hello).Done();
}

wire::Bytes Encode(const Answered&) {
  return Writer(Room::Answered).Done();
}

std::optional<RoomMessage> DecodeRoom(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  switch (Room(r.U8())) {
    case Room::Hello: {
      Hello m;
      m.server = GetText(r, kMaxServer);
      m.entry = r.U64();
      m.from = GetText(r, kMaxFrom);
      const auto hello = Inner(r);
      if (!hello) return std::nullopt;
      m.hello = *hello;
      return m;
    }
    case Room::Answered:
      if (auto m = Finished(r, Answered{})) return *m;
      return std::nullopt;
  }
  return std::nullopt;
}

bool Sent::operator==(const Sent& o) const {
  return history == o.history && Same(message, o.message);
}

bool Live::operator==(const Live& o) const {
  return previous == o.previous && acknowledged == o.acknowledged && Same(step, o.step);
}

bool Removed::operator==(const Removed& o) const {
  return Same(refuse, o.refuse);
}

wire::Bytes Encode(const Seated& m) {
  Writer w(Down::Seated);
  return PutText(w, m.holder).Done();
}

wire::Bytes Encode(const Sent& m) {
  return Writer(Down::Sent).U8(m.history ? 1 : 0).Raw(m.message).Done();
}

wire::Bytes Encode(const Live& m) {
  return Writer(Down::Live).U64(m.previous).U64(m.acknowledged).Raw(m.step).Done();
}

wire::Bytes Encode(const Removed& m) {
  return Writer(Down::Removed).Raw(m.refuse).Done();
}

std::optional<DownMessage> DecodeDown(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  switch (Down(r.U8())) {
    case Down::Seated:
      if (auto m = Finished(r, Seated{GetText(r, kMaxServer)})) return *m;
      return std::nullopt;
    case Down::Sent: {
      const uint8_t history = r.U8();
      const auto message = Inner(r);
      // The flag has only two valid values, so a byte such as 2 is refused and not read as true.
      if (history > 1 || !message) return std::nullopt;
      return Sent{.history = history == 1, .message = *message};
    }
    case Down::Live: {
      Live m;
      m.previous = r.U64();
      m.acknowledged = r.U64();
      const auto step = Inner(r);
      if (!step) return std::nullopt;
      m.step = *step;
      return m;
    }
    case Down::Removed:
      // Unlike Sent and Live, this does not go through Inner, so a Removed with nothing after its
      // kind byte decodes to an empty `refuse`.
      if (!r.Ok()) return std::nullopt;
      return Removed{r.Rest()};
  }
  return std::nullopt;
}

bool Message::operator==(const Message& o) const {
  return server == o.server && entry == o.entry && number == o.number && Same(message, o.message);
}

wire::Bytes Encode(const Beat& m) {
  Writer w(Up::Beat);
  return PutText(w, m.server).Done();
}

wire::Bytes Encode(const Left& m) {
  Writer w(Up::Left);
  return PutText(w, m.server).U64(m.entry).Done();
}

wire::Bytes Encode(const Away& m) {
  Writer w(Up::Away);
  return PutText(w, m.server).U64(m.entry).Done();
}

wire::Bytes Encode(const Message& m) {
  Writer w(Up::Message);
  return PutText(w, m.server).U64(m.entry).U64(m.number).Raw(m.message).Done();
}

std::optional<UpMessage> DecodeUp(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  // Every Up message has the sender's id right after its kind, so the id is read once, before the
  // switch. An encoder for a new kind must put it there too.
  const Up kind = Up(r.U8());
  std::string server = GetText(r, kMaxServer);
  switch (kind) {
    case Up::Beat:
      if (auto m = Finished(r, Beat{std::move(server)})) return *m;
      return std::nullopt;
    case Up::Left:
      if (auto m = Finished(r, Left{std::move(server), r.U64()})) return *m;
      return std::nullopt;
    case Up::Away:
      if (auto m = Finished(r, Away{std::move(server), r.U64()})) return *m;
      return std::nullopt;
    case Up::Message: {
      Message m;
      m.server = std::move(server);
      m.entry = r.U64();
      m.number = r.U64();
      const auto message = Inner(r);
      if (!message) return std::nullopt;
      m.message = *message;
      return m;
    }
  }
  return std::nullopt;
}

}  // namespace tekervo::server::between
