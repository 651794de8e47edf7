// The log's writer thread and its per-address windows.
#include "log.h"

#include <algorithm>

namespace tekervo::server {

namespace {

using namespace std::chrono_literals;

constexpr auto kWindow = 1min;
// After the first line of a quiet spell the writer waits this long for more, so that a burst
// is one write; and no longer than until this much is waiting.
constexpr auto kGather = 100ms;
constexpr size_t kWriteAt = 64 * 1024;

}  // namespace

// writer_ starts running Write() as it is initialized, so it must stay the last member: the mutex,
// the condition and the buffer have to exist before the thread does.
Log::Log(std::ostream& sink, uint32_t linesPerMinute)
    : sink_(sink), linesPerMinute_(linesPerMinute), writer_([this] { Write(); }) {}

Log::~Log() {
  Close();
}

void Log::Close() {
  {
    std::lock_guard lock(mutex_);
    // Makes a second call harmless: the destructor after an explicit Close does not join the
    // writer twice.
    if (stop_) return;
    stop_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void Log::Line(std::string_view line) {
  Append(line);
}

void Log::From(const std::string& key, std::string_view what, Clock::time_point now) {
  if (windows_.size() >= sweepAt_) {
    Sweep(now);
    // The threshold follows what survived: 3000 windows left put the next sweep at 6000, so
    // walking the table stays cheap per line.
    sweepAt_ = std::max<size_t>(1024, 2 * windows_.size());
  }
  auto [it, made] = windows_.try_emplace(key);
  Window& w = it->second;
  if (made || now - w.start >= kWindow) {
    if (w.suppressed) Suppressed(key, w);
    w = {.start = now};
  }
  // With a limit of 20, a burst of 25 lines logs 20; the 21st is replaced by the notice but still
  // counted, so the later summary says 5.
  if (w.lines < linesPerMinute_) {
    ++w.lines;
    Append("address " + key + ": " + std::string(what));
  } else if (w.suppressed++ == 0) {
    Append("address " + key + ": more lines from " + key + " suppressed for up to a minute");
  }
}

void Log::Sweep(Clock::time_point now) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < kWindow) {
      ++it;
      continue;
    }
    if (it->second.suppressed) Suppressed(it->first, it->second);
    it = windows_.erase(it);
  }
}

void Log::Suppressed(const std::string& key, const Window& window) {
  Append("address " + key + ": " + std::to_string(window.suppressed) + " lines from " + key +
         " were suppressed");
}

void Log::Append(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    std::string dropped;
    // The note takes the place of the missing lines, just before the first line that fits again;
    // the count is cleared only once the note is in the buffer.
    if (dropped_)
      dropped = "log: " + std::to_string(dropped_) + " lines dropped, more than stderr took\n";
    if (pending_.size() + dropped.size() + line.size() + 1 > kCapacity) {
      ++dropped_;
      return;
    }
    wake = pending_.empty() || pending_.size() + line.size() + 1 >= kWriteAt;
    pending_ += dropped;
    pending_ += line;
    pending_ += '\n';
    dropped_ = 0;
  }
  if (wake) wake_.notify_one();
}

void Log::Write() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
    if (!stop_)
      wake_.wait_for(lock, kGather, [this] { return stop_ || pending_.size() >= kWriteAt; });
    std::string out;
    // Taking the whole buffer lets the sink be written without the mutex, so a slow sink does not
    // block Append.
    out.swap(pending_);
    const bool stop = stop_;
    lock.unlock();
    if (!out.empty()) {
      sink_.write(out.data(), std::streamsize(out.size()));
      sink_.flush();
    }
    lock.lock();
    // Lines may have arrived during the write, so a stopping writer goes round again until nothing
    // is pending.
    if (stop && pending_.empty()) {
      if (dropped_) {
        sink_ << "log: " << dropped_ << " lines dropped, more than stderr took\n";
        sink_.flush();
      }
      return;
    }
  }
}

Log::Lines::int_type Log::Lines::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize Log::Lines::xsputn(const char* s, std::streamsize n) {
  std::string_view text(s, size_t(n));
  // Append adds the newline itself, so lines go without theirs; an unfinished tail waits in line_:
  // "a\nb" logs "a" and keeps "b".
  for (size_t end; (end = text.find('\n')) != std::string_view::npos;) {
    line_ += text.substr(0, end);
    log_.Append(line_);
    line_.clear();
    text.remove_prefix(end + 1);
  }
  line_ += text;
  return n;
}

}  // namespace tekervo::server
