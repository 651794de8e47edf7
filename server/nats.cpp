/*
 * Carries requests, subscriptions and stream calls between the Asio thread and the NATS C library.
 * Messages come in on the library's threads, are copied, and travel by Post to Arrived, which
 * calls the subscription's callback. A request's answer takes the same path through one wildcard
 * subscription and is matched by the number ending its subject; Expire ends those that get none.
 * Blocking calls are queued for the worker, which posts each result back. Connect must come before
 * requests, and EndJobs before Close, since the worker uses the connection that Close destroys.
 */
#include "nats.h"

// Boost 1.74's Asio uses std::exchange without its header under C++20.
#include <utility>

#include <nats/nats.h>

#include <charconv>
#include <string_view>

namespace tekervo::server {

namespace {

using namespace std::chrono_literals;

// An answer from NATS not come by then is taken as never coming.
constexpr auto kAnswerWithin = 2s;
constexpr auto kExpireEvery = 250ms;
// JetStream's code for a write refused for its expected last sequence.
constexpr int kWrongLast = 10071;

// Splits at commas, dropping leading spaces and empty items: "a, b,,c" gives "a", "b" and "c". The
// loop also runs with `from` at the list's end, so an empty list takes one round and gives
// nothing.
std::vector<std::string> Urls(const std::string& list) {
  std::vector<std::string> urls;
  for (size_t from = 0; from <= list.size();) {
    size_t comma = list.find(',', from);
    if (comma == std::string::npos) comma = list.size();
    std::string url = list.substr(from, comma - from);
    url.erase(0, url.find_first_not_of(' '));
    if (!url.empty()) urls.push_back(url);
    from = comma + 1;
  }
  return urls;
}

// Reads the digits directly after `key`. A missing key, a space before the number or a number too
// big for 64 bits all give 0, so callers take 0 as not known.
uint64_t NumberAfter(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return 0;
  uint64_t v = 0;
  std::from_chars(text.data() + at + key.size(), text.data() + text.size(), v);
  return v;
}

// JetStream answers a write in JSON: the sequence it stored it at, or an error.
Nats::Answer ParseAnswer(wire::Bytes data, bool noResponders) {
  // The bytes are moved into the answer first, because `text` looks into them there. A refusal
  // with "err_code":10071 and "wrong last sequence: 7" ends with error 10071, wrongLast set and
  // last 7.
  Nats::Answer a{.answered = true, .noResponders = noResponders, .data = std::move(data)};
  const std::string_view text(reinterpret_cast<const char*>(a.data.data()), a.data.size());
  if (text.find("\"error\"") == std::string_view::npos) {
    a.seq = NumberAfter(text, "\"seq\":");
    return a;
  }
  a.error = int(NumberAfter(text, "\"err_code\":"));
  // A refusal without a readable code still needs an error other than 0, which is how it differs
  // from a stored write.
  if (a.error == 0) a.error = -1;
  a.wrongLast = a.error == kWrongLast;
  if (a.wrongLast) a.last = NumberAfter(text, "wrong last sequence: ");
  return a;
}

}  // namespace

// The name "a1" gives the prefix "_INBOX.tkva1.". Clients connected at the same time need
// different names: both would count requests from 1 and hear each other's answers.
Nats::Nats(boost::asio::io_context& io, Log& log, std::string name)
    : io_(io), log_(log), name_(std::move(name)), inbox_("_INBOX.tkv" + name_ + "."), expiry_(io) {}

Nats::~Nats() {
  if (*alive_) EndJobs();
  if (!closed_) Close();
}

void Nats::Line(const std::string& what) {
  log_.Line("tekervo-server: NATS: " + what);
}

// --- NATS's threads ---

void Nats::OnMessageThread(natsConnection*, natsSubscription* sub, natsMsg* msg, void* closure) {
  // Runs on a thread of the library, so it touches only routes_, under its mutex, and leaves
  // subscriptions_ to the Asio thread. A message whose route is already gone keeps the number 0
  // and is not posted.
  auto* self = static_cast<Nats*>(closure);
  uint64_t subscription = 0;
  {
    std::lock_guard lock(self->routesMutex_);
    const auto it = self->routes_.find(sub);
    if (it != self->routes_.end()) subscription = it->second;
  }
  Received m;
  if (subscription) {
    m.subject = natsMsg_GetSubject(msg);
    const char* reply = natsMsg_GetReply(msg);
    if (reply) m.reply = reply;
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    m.data.assign(data, data + natsMsg_GetDataLength(msg));
    m.noResponders = natsMsg_IsNoResponders(msg);
  }
  // The callback owns the message and destroys it even when nobody wants it. Subject, reply and
  // data point into it, so they were copied above.
  natsMsg_Destroy(msg);
  if (subscription)
    self->Post([self, subscription, m = std::move(m)]() mutable {
      self->Arrived(subscription, std::move(m));
    });
}

void Nats::OnDisconnected(natsConnection*, void* closure) {
  auto* self = static_cast<Nats*>(closure);
  self->Post([self] { self->Reachable(false); });
}

void Nats::OnReconnected(natsConnection*, void* closure) {
  auto* self = static_cast<Nats*>(closure);
  self->Post([self] { self->Reachable(true); });
}

// --- the thread ---

void Nats::Reachable(bool reachable) {
  // The two flags have opposite senses, so unequal means no change: reachable true with
  // unreachable_ false returns here. This also swallows the callback of a first connection that
  // succeeded at once.
  if (reachable != unreachable_) return;  // as it was
  unreachable_ = !reachable;
  onReachable(reachable);
}

bool Nats::Connect(const std::string& urls, std::string& error) {
  natsOptions* opts = nullptr;
  natsStatus st = natsOptions_Create(&opts);
  const std::vector<std::string> list = Urls(urls);
  std::vector<const char*> servers;
  // These pointers look into `list`, which must stay unchanged until the options have taken the
  // servers.
  for (const std::string& url : list) servers.push_back(url.c_str());
  if (st == NATS_OK) st = natsOptions_SetServers(opts, servers.data(), int(servers.size()));
  if (st == NATS_OK) st = natsOptions_SetName(opts, ("tekervo-server " + name_).c_str());
  if (st == NATS_OK) st = natsOptions_SetMaxReconnect(opts, -1);
  if (st == NATS_OK) st = natsOptions_SetReconnectWait(opts, 250);
  if (st == NATS_OK) st = natsOptions_SetTimeout(opts, 2000);
  if (st == NATS_OK) st = natsOptions_SetPingInterval(opts, 2000);
  if (st == NATS_OK) st = natsOptions_SetMaxPingsOut(opts, 2);
  if (st == NATS_OK) st = natsOptions_SetDisconnectedCB(opts, OnDisconnected, this);
  if (st == NATS_OK) st = natsOptions_SetReconnectedCB(opts, OnReconnected, this);
  // With a callback the first connection too is tried in the background, never blocking.
  if (st == NATS_OK) st = natsOptions_SetRetryOnFailedConnect(opts, true, OnReconnected, this);
  if (st != NATS_OK) {
    // The address may carry a password: it is never repeated.
    error = std::string("--nats: ") + natsStatus_GetText(st);
    natsOptions_Destroy(opts);
    return false;
  }
  st = natsConnection_Connect(&nc_, opts);
  natsOptions_Destroy(opts);
  // Not yet connected counts as success: the library goes on trying with the same connection.
  // Setting unreachable_ here without calling onReachable lets the first connection be reported as
  // a change.
  if (st == NATS_NOT_YET_CONNECTED) {
    unreachable_ = true;
    Line("not reachable yet; trying on");
  } else if (st != NATS_OK) {
    error = std::string("--nats: ") + natsStatus_GetText(st);
    return false;
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = 2000;
  if (natsConnection_JetStream(&js_, nc_, &jo) != NATS_OK) {
    error = "cannot use JetStream";
    return false;
  }
  if (!Subscribe(inbox_ + "*", [this](const Received& m) { Answered(m); })) {
    error = "cannot subscribe to " + inbox_ + "*";
    return false;
  }
  // Started only when nc_ and js_ are set, because jobs use both. Jobs queued earlier wait in
  // jobs_ until now.
  worker_ = std::thread([this] { Work(); });
  Expire();
  return true;
}

uint64_t Nats::Subscribe(const std::string& subject, OnMessage f) {
  natsSubscription* sub = nullptr;
  // Numbers start at 1 and are not used again, so 0 can mean failure and a late message cannot
  // reach a newer subscription.
  const uint64_t id = ++subscribed_;
  {
    // Locked while subscribing, so that the first message finds its way.
    std::lock_guard lock(routesMutex_);
    if (natsConnection_Subscribe(&sub, nc_, subject.c_str(), OnMessageThread, this) != NATS_OK)
      return 0;
    routes_[sub] = id;
  }
  // No limit on the number of messages waiting in the library, but one of 256 MiB on their bytes;
  // beyond that it drops new ones.
  natsSubscription_SetPendingLimits(sub, -1, 256 << 20);
  subscriptions_[id] = {sub, std::make_shared<const OnMessage>(std::move(f))};
  return id;
}

// Both tables forget the subscription before it is destroyed. Messages already posted then find no
// entry in Arrived and are dropped; an unknown number does nothing.
void Nats::Unsubscribe(uint64_t subscription) {
  const auto it = subscriptions_.find(subscription);
  if (it == subscriptions_.end()) return;
  natsSubscription* sub = it->second.sub;
  subscriptions_.erase(it);
  {
    std::lock_guard lock(routesMutex_);
    routes_.erase(sub);
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
}

void Nats::Arrived(uint64_t subscription, Received message) {
  const auto it = subscriptions_.find(subscription);
  if (it == subscriptions_.end()) return;
  const auto f = it->second.f;
  (*f)(message);
}

void Nats::Publish(const std::string& subject, std::span<const uint8_t> data) {
  if (nc_) natsConnection_Publish(nc_, subject.c_str(), data.data(), int(data.size()));
}

void Nats::Ask(const std::string& subject, std::span<const uint8_t> data, Then then) {
  Ask(subject, data, {}, std::move(then));
}

void Nats::Write(const std::string& subject, std::span<const uint8_t> data, uint64_t last,
                 const std::string& id, Then then) {
  // With `last` 7 the write is stored only if the subject's newest message is number 7; otherwise
  // the answer has wrongLast set, and the caller can try again from its `last`.
  std::vector<std::pair<const char*, std::string>> headers = {
      {"Nats-Expected-Last-Subject-Sequence", std::to_string(last)}};
  if (!id.empty()) headers.emplace_back("Nats-Msg-Id", id);
  Ask(subject, data, headers, std::move(then));
}

void Nats::Ask(const std::string& subject, std::span<const uint8_t> data,
               const std::vector<std::pair<const char*, std::string>>& headers, Then then) {
  const uint64_t token = ++asked_;
  const std::string reply = inbox_ + std::to_string(token);
  natsMsg* msg = nullptr;
  natsStatus st = natsMsg_Create(&msg, subject.c_str(), reply.c_str(),
                                 reinterpret_cast<const char*>(data.data()), int(data.size()));
  for (const auto& [key, value] : headers)
    if (st == NATS_OK) st = natsMsgHeader_Set(msg, key, value.c_str());
  if (st == NATS_OK) st = natsConnection_PublishMsg(nc_, msg);
  natsMsg_Destroy(msg);
  // The failure is posted rather than told at once, so `then` never runs inside Ask and callers
  // need not expect to be re-entered.
  if (st != NATS_OK) return Post([then = std::move(then)] { then(Answer{}); });
  // Recording the request after publishing is in time: even an immediate answer has to be posted
  // to this thread before Answered looks for it.
  asking_[token] = {std::chrono::steady_clock::now() + kAnswerWithin, std::move(then)};
}

void Nats::Answered(const Received& message) {
  uint64_t token = 0;
  const std::string& s = message.subject;
  // What follows the prefix is the request's number: "_INBOX.tkva1.5" gives 5. Anything unreadable
  // leaves 0, which no request has. An answer after the time limit, or a second one, finds no
  // entry.
  std::from_chars(s.data() + inbox_.size(), s.data() + s.size(), token);
  const auto it = asking_.find(token);
  if (it == asking_.end()) return;
  // Taken out and erased before the call, because `then` may itself ask something and change the
  // table.
  auto then = std::move(it->second.then);
  asking_.erase(it);
  then(ParseAnswer(message.data, message.noResponders));
}

// With 2 s allowed and a look every 250 ms, a request is given up after roughly 2 to 2.25 s. No
// answer does not mean no effect: a write may have been stored and only its answer lost.
void Nats::Expire() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = asking_.begin(); it != asking_.end();) {
    if (it->second.until > now) {
      ++it;
      continue;
    }
    auto then = std::move(it->second.then);
    // The iterator moves on before `then` runs. A request made by `then` goes into the map without
    // disturbing it, and its later deadline keeps it out of this round.
    it = asking_.erase(it);
    then(Answer{});
  }
  expiry_.expires_after(kExpireEvery);
  expiry_.async_wait([this](boost::system::error_code ec) {
    if (!ec) Expire();
  });
}

// --- the worker ---

void Nats::Job(std::function<void()> f) {
  {
    std::lock_guard lock(jobsMutex_);
    jobs_.push_back(std::move(f));
  }
  jobsReady_.notify_one();
}

void Nats::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobsMutex_);
      jobsReady_.wait(lock, [this] { return jobsEnd_ || !jobs_.empty(); });
      // Checked before the queue, so jobs still waiting at the end are dropped, not run.
      if (jobsEnd_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Run without the lock, so that the Asio thread can queue more while this one blocks.
    job();
  }
}

// Holds the worker until every stream is made, so reads and purges queued later find the streams
// there. Rounds come about a second apart, and only each twentieth logs its error.
void Nats::MakeStreams(std::vector<Stream> streams, std::function<void()> made) {
  Job([this, streams = std::move(streams), made = std::move(made)] {
    for (int round = 0; *alive_; ++round) {
      if (natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED) {
        std::string error;
        bool all = true;
        for (const Stream& s : streams) all = all && MakeStream(s, error);
        if (all) return Post(made);
        if (round % 20 == 0) Post([this, error] { Line(error); });
      }
      // Slept in tenths of a second, so that EndJobs, which waits for this thread, is not held up
      // for a whole second.
      for (int i = 0; i < 10 && *alive_; ++i) std::this_thread::sleep_for(100ms);
    }
  });
}

bool Nats::MakeStream(const Stream& s, std::string& error) {
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = s.name;
  const char* subjects[] = {s.subjects.c_str()};
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = s.inMemory ? js_MemoryStorage : js_FileStorage;
  cfg.MaxAge = s.age.count();
  cfg.MaxMsgsPerSubject = s.perSubject;
  cfg.MaxBytes = s.maxBytes;
  // A stream at its size limit refuses new writes instead of deleting old messages.
  cfg.Discard = js_DiscardNew;
  cfg.Replicas = s.replicas;
  // JetStream takes no window for copies longer than what it keeps.
  cfg.Duplicates = std::min<std::chrono::nanoseconds>(2min, s.age).count();
  cfg.AllowDirect = true;
  jsErrCode code = jsErrCode(0);
  jsStreamInfo* info = nullptr;
  natsStatus st = js_AddStream(&info, js_, &cfg, nullptr, &code);
  // Adding fails when the stream exists with other settings, so it is then updated; the error
  // reported is the update's.
  if (st != NATS_OK) st = js_UpdateStream(&info, js_, &cfg, nullptr, &code);
  if (info) jsStreamInfo_Destroy(info);
  if (st == NATS_OK) return true;
  error = std::string("cannot make the stream ") + s.name + ": " + natsStatus_GetText(st) + " (" +
          std::to_string(int(code)) + ")";
  return false;
}

// Blocks, so it belongs on the worker. A subject without messages and a failed call both give
// nullopt.
std::optional<Nats::Record> Nats::Last(const char* stream, const std::string& subject) {
  natsMsg* msg = nullptr;
  if (js_GetLastMsg(&msg, js_, stream, subject.c_str(), nullptr, nullptr) != NATS_OK)
    return std::nullopt;
  const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
  Record r{.seq = natsMsg_GetSequence(msg),
           .data = wire::Bytes(data, data + natsMsg_GetDataLength(msg))};
  natsMsg_Destroy(msg);
  return r;
}

void Nats::ReadLast(const char* stream, const std::string& subject,
                    std::function<void(std::optional<Record>)> then) {
  Job([this, stream, subject, then = std::move(then)]() mutable {
    // Last runs here on the worker, while the closure is being built; only `then` runs on the Asio
    // thread. `stream` is kept as a bare pointer and must outlive the job.
    Post([then = std::move(then), r = Last(stream, subject)]() mutable { then(std::move(r)); });
  });
}

void Nats::ReadAll(const char* stream, const std::string& subject,
                   std::function<void(Records)> then) {
  Job([this, stream, subject, then = std::move(then)]() mutable {
    Records out;
    // The last sequence is noted first, as the mark to read up to; without it a reader could not
    // tell the end from a pause.
    if (const auto last = Last(stream, subject)) {
      out.found = true;
      out.last = last->seq;
    }
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Ordered = true;
    so.Stream = stream;
    natsSubscription* sub = nullptr;
    if (out.found &&
        js_SubscribeSync(&sub, js_, subject.c_str(), nullptr, &so, nullptr) == NATS_OK) {
      while (*alive_ && !out.whole) {
        natsMsg* msg = nullptr;
        // Two seconds without a message end the reading, with `whole` left false and what came so
        // far still handed over.
        if (natsSubscription_NextMsg(&msg, sub, 2000) != NATS_OK) break;
        jsMsgMetaData* meta = nullptr;
        uint64_t seq = 0;
        if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
          seq = meta->Sequence.Stream;
          jsMsgMetaData_Destroy(meta);
        }
        const auto* d = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
        out.data.emplace_back(d, d + natsMsg_GetDataLength(msg));
        natsMsg_Destroy(msg);
        // Not plain equality: if the marked message was removed meanwhile, a later one ends the
        // reading too.
        out.whole = seq >= out.last;
      }
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
    }
    Post([then = std::move(then), out = std::move(out)]() mutable { then(std::move(out)); });
  });
}

void Nats::Purge(const char* stream, const std::string& subject) {
  Job([this, stream, subject] {
    if (*alive_) PurgeNow(stream, subject, 0);
  });
}

void Nats::PurgeNow(const char* stream, const std::string& subject, int waitMs) {
  // Null before Connect and after Close, when there is nothing to purge with. A `waitMs` of 0
  // keeps the library's own time limit.
  if (!js_) return;
  jsOptions jo;
  jsOptions_Init(&jo);
  if (waitMs > 0) jo.Wait = waitMs;
  jo.Stream.Purge.Subject = subject.c_str();
  js_PurgeStream(js_, stream, &jo, nullptr);
}

// --- stopping ---

void Nats::EndJobs() {
  expiry_.cancel();
  // Sends what is buffered, for at most a second, while the connection is still there. Once alive_
  // is false, posted closures do nothing, so requests still open never get their `then`.
  if (nc_) natsConnection_FlushTimeout(nc_, 1000);
  *alive_ = false;
  {
    std::lock_guard lock(jobsMutex_);
    // Set under the mutex, or the worker could check it, miss the notification and sleep on while
    // join waits.
    jobsEnd_ = true;
  }
  jobsReady_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void Nats::Close() {
  closed_ = true;
  while (!subscriptions_.empty()) Unsubscribe(subscriptions_.begin()->first);
  if (js_) jsCtx_Destroy(js_);
  js_ = nullptr;
  if (nc_) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
  nc_ = nullptr;
  // Shuts down the library for the whole process, so no other client may still be using it. It
  // waits up to two seconds for the library's threads, whose callbacks hold a bare pointer to this
  // object.
  nats_CloseAndWait(2000);
}

}  // namespace tekervo::server
