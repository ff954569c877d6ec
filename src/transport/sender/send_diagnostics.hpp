// Where the send loop reports each video send: the session diagnostics of
// the sending application implement it.
//
// Thread note: recordSend is called on the send loop's thread; implementations
// must be safe from any thread.
#pragma once

#include <cstdint>

namespace qel::transport {

class SendDiagnostics {
 public:
  virtual ~SendDiagnostics() = default;
  // One video frame handed to the send function: how long the send took and
  // how many bytes the frame had.
  virtual void recordSend(std::uint64_t durationUs, std::uint64_t bytes) = 0;
};

}  // namespace qel::transport
