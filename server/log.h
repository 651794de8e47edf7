// The server's log: lines gathered in memory and written by a thread of their own, so that a
// slow stderr never keeps the rooms waiting; what one address makes the server say is rate-limited.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace tekervo::server {

class Log {
 public:
  using Clock = std::chrono::steady_clock;

  // Lines waiting for the writer; beyond this they are dropped and counted.
  static constexpr size_t kCapacity = 1 << 20;

  // `linesPerMinute`: lines one address may cause in a minute before the rest of that
  // minute's are suppressed.
  explicit Log(std::ostream& sink, uint32_t linesPerMinute = 20);
  ~Log();
  // Writes what is still waiting and ends the writer; nothing is logged after.
  void Close();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // For those that write whole lines with <<, each ended by '\n'.
  std::ostream& Stream() { return stream_; }
  void Line(std::string_view line);
  // A line caused by a client: "address KEY: what", at most linesPerMinute a minute per key.
  void From(const std::string& key, std::string_view what, Clock::time_point now);

 private:
  class Lines : public std::streambuf {
   public:
    explicit Lines(Log& log) : log_(log) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    Log& log_;
    std::string line_;
  };

  struct Window {
    Clock::time_point start;
    uint32_t lines = 0;
    uint64_t suppressed = 0;
  };

  void Append(std::string_view line);
  void Write();
  // Ends the windows that are over, so that the table has only addresses heard from lately.
  void Sweep(Clock::time_point now);
  void Suppressed(const std::string& key, const Window& window);

  std::ostream& sink_;
  const uint32_t linesPerMinute_;
  Lines lines_{*this};
  std::ostream stream_{&lines_};
  std::unordered_map<std::string, Window> windows_;
  size_t sweepAt_ = 1024;

  // Shared with the writer.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  uint64_t dropped_ = 0;
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace tekervo::server
