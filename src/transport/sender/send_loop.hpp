// The consumer of the video pipeline's frame slot: a thread of its own that
// waits for a frame, takes it and hands it to the pipeline's send function,
// so a slow network send never blocks encoding. It measures each send and
// counts frames and bytes.
//
//   SendLoop loop(slot, diagnostics, "qel.video-send");
//   loop.setSendFrame([sender](core::EncodedFrameData frame) { sender->send(std::move(frame)); });
//   loop.start();
//   ...
//   loop.stop();
//   loop.waitForQuiescence(deadline);
//
// At most one send thread exists per loop: start() while a stopped thread
// has not yet ended (it is still inside a send) starts nothing; callers wait
// for quiescence before starting again. Every start and stop changes the
// generation, and the thread checks it before and after each wait, so it
// never goes on under another generation than the one it was started with.
// stop() empties the slot and wakes the thread, which ends at once; without
// a wake it would notice within one wait interval (500 ms). A frame taken
// while no send function is installed is dropped and still counted.
// Destroying the loop stops it without waiting; the thread keeps what it
// needs alive until it ends.
//
// Threads: every member may be called from any thread. stateLock guards the
// running flag, the generation, the send function, the sending flag, the
// counters and the running-thread count; it is never held while the thread
// waits on the slot or while the send function runs. stop() takes the slot's
// lock inside stateLock (the thread takes the slot's lock only without it).
// The thread is named after threadName (cut to Linux's 15 bytes); its
// user-interactive priority class has no unprivileged counterpart on Linux
// and is not applied.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/encoded_frame_data.hpp"
#include "platform/runtime/clocks.hpp"
#include "transport/sender/frame_slot.hpp"
#include "transport/sender/send_diagnostics.hpp"

namespace qel::transport {

class SendLoop {
 public:
  using Slot = FrameSlot<core::EncodedFrameData>;
  using SendFunction = std::function<void(core::EncodedFrameData frame)>;
  using Deadline = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::milliseconds kWaitInterval{500};

  // `clocks` measures the sends (and must outlive the thread); `waitInterval`
  // bounds each wait on the slot.
  SendLoop(std::shared_ptr<Slot> slot, std::shared_ptr<SendDiagnostics> diagnostics, std::string threadName,
           const platform::Clocks& clocks = platform::SystemClocks::instance(),
           std::chrono::nanoseconds waitInterval = kWaitInterval);
  ~SendLoop();
  SendLoop(const SendLoop&) = delete;
  SendLoop& operator=(const SendLoop&) = delete;

  SendFunction sendFrame() const;
  // A running thread uses the new function from its next frame on.
  void setSendFrame(SendFunction sendFrame);

  void start();
  // Returns at once.
  void stop();
  // True when every started thread has ended by the deadline (no deadline:
  // waits as long as it takes).
  bool waitForQuiescence(std::optional<Deadline> deadline);

  bool isSending() const;
  std::uint64_t sentCount() const;
  std::uint64_t sentBytes() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace qel::transport
