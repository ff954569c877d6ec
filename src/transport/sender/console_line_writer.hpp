// Frequent send events (every direct video call, every audio packet) are
// worth seeing while a stream runs, but a log line each would drown the log:
// the sender writes a sample of them, the first few and then every Nth, as
// plain lines on standard output with its own prefix. Tests capture the
// lines by installing a sink.
//
// Thread note: write may be called from any thread; lines never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qel::transport {

class ConsoleLineWriter {
 public:
  using Sink = std::function<void(const std::string& line)>;

  // `owner` names the writer in each line's prefix: "[owner] ".
  explicit ConsoleLineWriter(std::string owner);

  // Writes "[owner] " + message as one line.
  void write(std::string_view message);
  // Lines go to `sink` (without the newline) instead of standard output;
  // an empty sink restores standard output.
  void setSink(Sink sink);

  // Whether the nth occurrence (counted from 1) is written: n < firstBelow
  // or n a multiple of every.
  static bool sampled(std::uint64_t n, std::uint64_t firstBelow, std::uint64_t every) {
    return n < firstBelow || (every != 0 && n % every == 0);
  }

 private:
  std::string prefix_;
  std::mutex mutex_;
  Sink sink_;  // guarded by mutex_
};

}  // namespace qel::transport
