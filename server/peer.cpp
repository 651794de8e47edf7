// A peer's WebSocket: its rate counted frame by frame, its queue within its share of memory,
// its end a refusal, a close and, for one that takes nothing, a drop.
#include "peer.h"

#include <cmath>

namespace tekervo::server {

namespace {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// A connection's first message must be a Hello within this; also the bound on the WebSocket
// handshake and on its closing.
constexpr auto kHelloWithin = 10s;
// A peer that sends nothing (not even a pong) for this long is gone.
constexpr auto kPeerIdle = 30s;
// A peer being ended is closed by this time, whatever it still has to be sent.
constexpr auto kEndWithin = 2s;
// The kernel's send buffer of a peer's socket: a peer that stops reading takes up at most
// about twice this of the kernel's memory, and steps are small.
constexpr int kPeerSendBuffer = 64 * 1024;

websocket::close_code CloseCode(wire::Refusal why) {
  return websocket::close_code(uint16_t(wire::Meaning(why).closeCode));
}

const char* CloseText(wire::Refusal why) {
  return wire::Meaning(why).closeText;
}

}  // namespace

bool Bucket::Take(Clock::time_point now, double n) {
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(2.0 * rate_, tokens_ + elapsed * rate_);
  last_ = now;
  if (tokens_ < n) return false;
  tokens_ -= n;
  return true;
}

Peer::Peer(Stream&& stream, PeerContext& context, Slot slot)
    : ws_(std::move(stream)),
      slot_(std::move(slot)),
      context_(context),
      hello_(ws_.get_executor()),
      stall_(ws_.get_executor()),
      bucket_(context.settings().maxRate) {
  context_.Opened(*this);
  context_.Count(1, 0);
}

Peer::~Peer() {
  CountQueued(-ptrdiff_t(queued_));
  context_.Count(-1, 0);
  context_.Ended(*this);
}

void Peer::Accept(Request request) {
  seats_ = SeatCookies(request);
  ws_.set_option(websocket::stream_base::timeout{
      .handshake_timeout = kHelloWithin, .idle_timeout = kPeerIdle, .keep_alive_pings = true});
  ws_.read_message_max(context_.settings().maxMessage);
  ws_.binary(true);
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().set_option(
      asio::socket_base::send_buffer_size(kPeerSendBuffer), ignored);
  ws_.next_layer().onFrame = [this](uint64_t payload) { Framed(payload); };
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->Finish();
    self->Greet();
  });
}

// Every frame counts against the rate, a continuation or a ping as much as a whole message, and
// one of many bytes (a ping's) as a message for each 64 of them. Beast answers pings and joins
// frames itself, so they are counted as they are read.
void Peer::Framed(uint64_t payload) {
  if (!Open()) return;
  const double cost = std::max<double>(1, std::ceil(double(payload) / wire::kMaxClientMessage));
  if (flooded_ || bucket_.Take(Clock::now(), cost)) return;
  flooded_ = true;
  asio::post(ws_.get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->End(wire::Refusal::Flood, CloseText(wire::Refusal::Flood));
  });
}

void Peer::Tell(const Shared& bytes, bool history) {
  if (!Open()) return;
  Enqueue(bytes, !history);
}

// A peer that is behind gets what it has missed as one step when it can take one: the same
// events and the same `through`, without a message and a shared block for every step.
void Peer::Live(const Shared& bytes, const wire::Step& step, uint64_t previous) {
  if (!Open()) return;
  if (out_.empty() && !writing_) return Enqueue(bytes, true);
  if (out_.empty() || !out_.back().merged) {
    Push({.bytes = nullptr, .counted = sizeof(Out), .merged = true});
    behind_.events.clear();
    behindFrom_ = previous;
  }
  const size_t before = behind_.events.capacity();
  behind_.through = step.through;
  behind_.events.insert(behind_.events.end(), step.events.begin(), step.events.end());
  const size_t grown = (behind_.events.capacity() - before) * sizeof(wire::Event);
  out_.back().counted += grown;
  CountQueued(ptrdiff_t(grown));
  if (TooMuch()) return;
  Write();
}

void Peer::Removed(wire::Refusal why) {
  seat_ = {};
  entry_ = 0;
  End(why, CloseText(why));
}

void Peer::Stop() {
  if (state_ == State::Accepting) return Kill();
  // A seated peer has had its refusal from its room.
  End(context_.Leaving(), CloseText(context_.Leaving()));
}

void Peer::Kill() {
  Cut(false);
}

void Peer::Cut(bool away) {
  Finish(away);
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  // Whatever the kernel still has for the peer goes at once, not when it is read.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

void Peer::Greet() {
  if (state_ != State::Accepting) return;
  state_ = State::Greeting;
  hello_.expires_after(kHelloWithin);
  hello_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->state_ == State::Greeting)
      self->End(wire::Refusal::Malformed, "no hello in time");
  });
  if (context_.Stopping()) End(wire::Refusal::Closing, CloseText(wire::Refusal::Closing));
  Read();
}

void Peer::Read() {
  ws_.async_read(in_,
                 [self = shared_from_this()](beast::error_code ec, size_t) { self->Received(ec); });
}

void Peer::Received(beast::error_code ec) {
  // Only a client that closes as one that is done has left; a lost network, or a page frozen or
  // closed by its browser (which closes as going away), may come back.
  if (ec)
    return Finish(ec != websocket::error::closed ||
                  ws_.reason().code != websocket::close_code::normal);
  // While closing, whatever still comes is read only to reach the peer's close.
  if (Open()) {
    const auto data = in_.cdata();
    if (!ws_.got_binary()) {
      End(wire::Refusal::Malformed, "text message");
    } else if (flooded_) {
      End(wire::Refusal::Flood, CloseText(wire::Refusal::Flood));
    } else {
      Handle({static_cast<const uint8_t*>(data.data()), data.size()}, context_.Now());
    }
  }
  in_.clear();
  if (state_ != State::Gone) Read();
}

void Peer::Handle(std::span<const uint8_t> bytes, Clock::time_point now) {
  const auto message = wire::DecodeClient(bytes);
  if (!message) return End(wire::Refusal::Malformed, CloseText(wire::Refusal::Malformed));
  if (const auto* hello = std::get_if<wire::Hello>(&*message)) return Greeted(*hello, now);
  if (entry_) return context_.cluster()->Up(entry_, bytes);
  if (state_ != State::Seated) return End(wire::Refusal::Malformed, "hello first");
  if (const auto* input = std::get_if<wire::InputMessage>(&*message)) {
    context_.lobby().Input(seat_, *input, now);
  } else if (const auto refusal =
                 context_.lobby().Digest(seat_, std::get<wire::DigestMessage>(*message), now)) {
    End(*refusal, "digest of a time not yet confirmed");
  }
}

void Peer::Greeted(wire::Hello hello, Clock::time_point now) {
  if (state_ != State::Greeting || entry_) return End(wire::Refusal::Malformed, "hello twice");
  if (hello.version != wire::kVersion)
    return End(wire::Refusal::Version, CloseText(wire::Refusal::Version));
  if (hello.tables != context_.Tables())
    return End(wire::Refusal::Tables, CloseText(wire::Refusal::Tables));
  // Back by the seat cookie: as the cookie's peer with its ticket, from here on as any resume.
  // A seat asked for with its ticket in the Hello is only the browser's cookie's.
  if (hello.seat) {
    const auto it = seats_.find(wire::NormalizeCode(hello.code));
    if (hello.resume || it == seats_.end())
      return End(wire::Refusal::Gone, CloseText(wire::Refusal::Gone));
    hello.resume = true;
    hello.peer = it->second.peer;
    hello.ticket = it->second.ticket;
  }
  hello_.cancel();
  if (Cluster* cluster = context_.cluster()) {
    entry_ = cluster->Enter(hello, *this, slot_.Key(), [weak = weak_from_this()](auto result) {
      if (auto self = weak.lock()) self->Entered(result);
    });
    return;
  }
  const auto entered = context_.lobby().Enter(hello, *this, now, slot_.Key());
  if (const auto* refuse = std::get_if<wire::Refuse>(&entered))
    return End(*refuse, CloseText(refuse->reason));
  seat_ = std::get<Seat>(entered);
  state_ = State::Seated;
}

void Peer::Entered(const std::variant<Seat, Pipe, wire::Refuse>& result) {
  if (state_ != State::Greeting) return;
  if (const auto* refuse = std::get_if<wire::Refuse>(&result)) {
    entry_ = 0;
    return End(*refuse, CloseText(refuse->reason));
  }
  if (const auto* seat = std::get_if<Seat>(&result)) {
    entry_ = 0;
    seat_ = *seat;
  }
  state_ = State::Seated;
}

// The peer gets its refusal, then the close; the room goes on without it. What was still to be
// sent is of no use to it any more, and a peer that takes nothing is closed all the same.
void Peer::End(wire::Refusal why, const char* text) {
  End(wire::Refuse{why}, text);
}

void Peer::End(const wire::Refuse& refuse, const char* text) {
  if (state_ == State::Ending || state_ == State::Gone) return;
  LeaveRoom();
  state_ = State::Ending;
  while (out_.size() > (writing_ ? 1u : 0u)) Pop(out_.back());
  behind_.events = {};
  hello_.cancel();
  hello_.expires_after(kEndWithin);
  hello_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->state_ == State::Ending) self->Kill();
  });
  close_ = websocket::close_reason(CloseCode(refuse.reason), text);
  Enqueue(std::make_shared<const wire::Bytes>(wire::Encode(refuse)), false);
}

void Peer::Finish(bool away) {
  LeaveRoom(away);
  hello_.cancel();
  stall_.cancel();
  state_ = State::Gone;
}

void Peer::LeaveRoom(bool away) {
  if (entry_) context_.cluster()->Cancel(std::exchange(entry_, 0), away);
  if (!seat_.room) return;
  const Seat seat = seat_;
  seat_ = {};
  if (away) return context_.lobby().Lost(seat, context_.Now());
  context_.lobby().Leave(seat, context_.Now());
}

// A history chunk is the room's, which counts it; the peer counts only its place in the queue.
void Peer::Enqueue(const Shared& bytes, bool own) {
  Push({.bytes = bytes, .counted = sizeof(Out) + (own ? MemoryOf(bytes) : 0), .merged = false});
  if (TooMuch()) return;
  Write();
}

void Peer::CountQueued(ptrdiff_t bytes) {
  queued_ += size_t(bytes);
  context_.Count(0, bytes);
}

void Peer::Push(Out out) {
  CountQueued(ptrdiff_t(out.counted));
  out_.push_back(std::move(out));
}

void Peer::Pop(const Out& out) {
  CountQueued(-ptrdiff_t(out.counted));
  if (&out == &out_.front()) {
    out_.pop_front();
  } else {
    out_.pop_back();
  }
}

// A peer that lets more wait than it may is dropped without a word: it would not read one.
bool Peer::TooMuch() {
  if (queued_ <= context_.settings().maxQueueKib * 1024 || state_ == State::Gone) return false;
  Drop("holds too much unsent");
  return true;
}

void Peer::Drop(const char* why) {
  // Within its address's share of the log: one address could have many peers dropped.
  context_.log().From(slot_.Key(), context_.lobby().About(seat_, std::string("dropped: ") + why),
                      Clock::now());
  // Not from inside the lobby's step: the room is being walked through.
  state_ = State::Gone;
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Kill(); });
}

// A write that takes nothing for the setting's time drops the peer; each byte the connection
// takes puts that off.
void Peer::WatchWrite() {
  if (watching_) return;
  watching_ = true;
  const auto stall = std::chrono::seconds(context_.settings().writeStallS);
  stall_.expires_at(ws_.next_layer().wrote + stall);
  stall_.async_wait([self = shared_from_this(), stall](beast::error_code ec) {
    self->watching_ = false;
    if (ec || self->state_ == State::Gone || !(self->writing_ || self->closing_)) return;
    if (Clock::now() - self->ws_.next_layer().wrote >= stall) {
      if (self->state_ == State::Ending) return self->Kill();
      return self->Drop("takes nothing written to it");
    }
    self->WatchWrite();
  });
}

void Peer::Write() {
  if (writing_ || state_ == State::Gone) return;
  if (out_.empty()) {
    if (state_ == State::Ending && !closing_) {
      closing_ = true;
      // The pending read ends the connection when the peer's close arrives.
      ws_.async_close(close_, [self = shared_from_this()](beast::error_code) {});
    }
    return;
  }
  Out& front = out_.front();
  if (front.merged) {
    front.bytes = std::make_shared<const wire::Bytes>(wire::Encode(behind_, behindFrom_));
    front.merged = false;
    std::vector<wire::Event>().swap(behind_.events);
    const size_t counted = sizeof(Out) + MemoryOf(front.bytes);
    CountQueued(ptrdiff_t(counted) - ptrdiff_t(front.counted));
    front.counted = counted;
  }
  writing_ = true;
  if (!watching_) ws_.next_layer().wrote = Clock::now();
  WatchWrite();
  ws_.async_write(asio::buffer(*front.bytes),
                  [self = shared_from_this()](beast::error_code ec, size_t) {
                    self->writing_ = false;
                    if (ec) return self->Cut(true);
                    self->Pop(self->out_.front());
                    self->Write();
                  });
}

}  // namespace tekervo::server
