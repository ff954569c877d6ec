/*
 * Moves frames from a shared slot to a replaceable send function on a detached thread. The loop
 * object and that thread share one Inner, so the thread can finish its work after the loop object
 * is gone. start() counts the thread before creating it, run() alternates between waiting on the
 * slot and sending, and leave() removes the thread from the count and wakes waitForQuiescence(). A
 * stop() only asks the thread to end, so a caller that needs the last send finished must wait for
 * quiescence afterwards.
 */
#include "transport/sender/send_loop.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/runtime/log.hpp"

namespace qel::transport {

struct SendLoop::Inner {
  Inner(std::shared_ptr<Slot> slot, std::shared_ptr<SendDiagnostics> diagnostics, std::string threadName,
        const platform::Clocks& clocks, std::chrono::nanoseconds waitInterval)
      : slot(std::move(slot)),
        threadName(std::move(threadName)),
        diagnostics(std::move(diagnostics)),
        clocks(clocks),
        waitInterval(waitInterval) {}

  const std::shared_ptr<Slot> slot;
  const std::string threadName;
  const std::shared_ptr<SendDiagnostics> diagnostics;
  const platform::Clocks& clocks;
  const std::chrono::nanoseconds waitInterval;

  mutable std::mutex stateLock;
  std::condition_variable quiet;  // with stateLock: runningThreads reached 0
  // Guarded by stateLock:
  bool running = false;
  // Compared only for equality, so wrapping does not disturb the check.
  std::uint64_t generation = 0;  // wraps
  std::uint64_t runningThreads = 0;
  bool sending = false;
  SendFunction sendFrame;
  std::uint64_t sentCount = 0;
  std::uint64_t sentBytes = 0;

  void run(std::uint64_t startedGeneration) {
    std::unique_lock lock(stateLock);
    while (running) {
      if (generation != startedGeneration) return;
      lock.unlock();
      const bool signalled = slot->waitForSignal(std::chrono::steady_clock::now() + waitInterval);
      lock.lock();
      // The wait ran without the lock, so a stop may have come meanwhile; leaving here keeps the
      // thread from taking another frame. A stop that arrives after this check can still let one
      // frame go out.
      if (!running || generation != startedGeneration) return;
      lock.unlock();
      if (signalled) {
        // A signal does not promise a frame: stop() empties the slot and then signals it, and in
        // that case nothing is sent.
        if (auto taken = slot->take()) sendOne(std::move(taken->value));
      }
      lock.lock();
    }
  }

  void sendOne(core::EncodedFrameData frame) {
    // Read before the frame is moved into the send function, which may leave it empty.
    const std::uint64_t bytes = frame.data.size();
    const auto start = clocks.monotonicNow();
    SendFunction send;
    {
      const std::lock_guard lock(stateLock);
      sending = true;
      // The copy keeps the function alive for this send even if setSendFrame() replaces it
      // meanwhile, and lets the call run without the lock.
      send = sendFrame;
    }
    if (send) send(std::move(frame));
    {
      const std::lock_guard lock(stateLock);
      sending = false;
    }
    const auto elapsed = std::max(clocks.monotonicNow() - start, platform::Duration::zero());
    // The division drops the remainder, so a count of 1999 is reported as 1.
    const auto durationUs = static_cast<std::uint64_t>(elapsed.count() / 1000);
    {
      const std::lock_guard lock(stateLock);
      // Counted after the send returns, so a frame still in flight is missing from both totals.
      ++sentCount;
      sentBytes += bytes;
    }
    if (diagnostics) diagnostics->recordSend(durationUs, bytes);
  }

  void leave() {
    {
      const std::lock_guard lock(stateLock);
      --runningThreads;
    }
    quiet.notify_all();
  }
};

SendLoop::SendLoop(std::shared_ptr<Slot> slot, std::shared_ptr<SendDiagnostics> diagnostics, std::string threadName,
                   const platform::Clocks& clocks, std::chrono::nanoseconds waitInterval)
    : inner_(std::make_shared<Inner>(std::move(slot), std::move(diagnostics), std::move(threadName), clocks,
                                     waitInterval)) {}

SendLoop::~SendLoop() { stop(); }

SendLoop::SendFunction SendLoop::sendFrame() const {
  const std::lock_guard lock(inner_->stateLock);
  return inner_->sendFrame;
}

void SendLoop::setSendFrame(SendFunction sendFrame) {
  // The replaced function is destroyed after the lock is released.
  const std::lock_guard lock(inner_->stateLock);
  std::swap(inner_->sendFrame, sendFrame);
}

void SendLoop::start() {
  std::uint64_t startedGeneration = 0;
  {
    const std::lock_guard lock(inner_->stateLock);
    if (inner_->running || inner_->runningThreads > 0) return;
    inner_->running = true;
    startedGeneration = ++inner_->generation;
    // Counted before the thread exists, so a waitForQuiescence() straight after start() cannot
    // mistake the loop for idle.
    ++inner_->runningThreads;
  }
  try {
    std::thread([inner = inner_, startedGeneration] {
      // Linux rejects a longer name outright instead of shortening it, so it is cut here first.
      const std::string name = inner->threadName.substr(0, 15);
      pthread_setname_np(pthread_self(), name.c_str());
      inner->run(startedGeneration);
      inner->leave();
    }).detach();
  } catch (const std::system_error& error) {
    platform::logger("qel.transport.send-loop")->error("cannot start the send thread: {}", error.what());
    {
      const std::lock_guard lock(inner_->stateLock);
      // The count raised above blocked any other start() until now, so this cannot cancel a newer
      // thread.
      inner_->running = false;
      --inner_->runningThreads;
    }
    inner_->quiet.notify_all();
  }
}

void SendLoop::stop() {
  const std::lock_guard lock(inner_->stateLock);
  inner_->running = false;
  ++inner_->generation;
  inner_->slot->clear();
  inner_->slot->signal();
}

// This does not request a stop: without a deadline it blocks for as long as the loop keeps
// running. A loop that was never started is idle at once. The send function must not wait here
// without a deadline, because its own thread is still counted.
bool SendLoop::waitForQuiescence(std::optional<Deadline> deadline) {
  std::unique_lock lock(inner_->stateLock);
  const auto idle = [&] { return inner_->runningThreads == 0; };
  if (!deadline) {
    inner_->quiet.wait(lock, idle);
    return true;
  }
  return inner_->quiet.wait_until(lock, *deadline, idle);
}

bool SendLoop::isSending() const {
  const std::lock_guard lock(inner_->stateLock);
  return inner_->sending;
}

std::uint64_t SendLoop::sentCount() const {
  const std::lock_guard lock(inner_->stateLock);
  return inner_->sentCount;
}

std::uint64_t SendLoop::sentBytes() const {
  const std::lock_guard lock(inner_->stateLock);
  return inner_->sentBytes;
}

}  // namespace qel::transport
