/*
 * Drives a publisher from creation to shutdown. The handle owns the runtime and shares an Inner
 * with its sessions. connect() makes a queue and a stop signal, puts the caller's ends into Inner
 * and gives the other ends to a spawned session; send() reaches that session through the queue.
 * connect(), disconnect() and the destructor raise the generation before they stop the old
 * session, so its late reports are refused.
 */
#include "lib/relay_publisher_handle.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/c_text.hpp"
#include "common/stop_signal.hpp"

namespace qel::native::relay_publisher {

namespace {

// Runs `work` on a thread of its own named `name` and waits for it. False
// when the thread cannot be started (nothing ran then).
template <class F>
bool runOnNamedThread(const char* name, F work) {
  try {
    // work is captured by reference, which holds because the join below comes before the return.
    std::thread thread([name, &work] {
      ::pthread_setname_np(::pthread_self(), name);
      // An exception leaving a thread's function would end the process through std::terminate.
      try {
        work();
      } catch (...) {
        // A failing shutdown changes nothing for the caller: the handle goes
        // either way.
      }
    });
    thread.join();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::unique_ptr<RelayPublisherHandle> RelayPublisherHandle::create() {
  auto runtime =
      NativeRuntime::create(NativeRuntimeNames{"qel.native.relay-publisher", "qel-nrp-worker", "qel-nrp-block"});
  // No runtime means no handle, and the C function then returns null.
  if (!runtime) return nullptr;
  return std::unique_ptr<RelayPublisherHandle>(new RelayPublisherHandle(std::move(runtime), std::make_shared<Inner>()));
}

void RelayPublisherHandle::destroy(std::unique_ptr<RelayPublisherHandle> handle) { handle.reset(); }

RelayPublisherHandle::~RelayPublisherHandle() {
  // Callbacks go first, so that the teardown below reports nothing to a host that is letting go of
  // its context.
  inner_->clear_callbacks();
  inner_->next_generation();
  inner_->stop_session();
  // The shutdown joins the runtime's threads from a named thread of the
  // library's own: the caller only waits, and a shutdown that hangs shows up
  // under the library's name.
  auto runtime = std::move(runtime_);
  const bool joined = runOnNamedThread("qel-nrp-exit", [&runtime] {
    runtime->shutdown();
    runtime.reset();
  });
  // Nothing ran in this case, so the local pointer still owns the runtime.
  if (!joined) {
    std::fputs(kShutdownThreadFailure, stderr);
    std::fputc('\n', stderr);
    // Still running and possibly inside a session: it must never be freed.
    static_cast<void>(runtime.release());
  }
}

ConnectStatus RelayPublisherHandle::connect(const char* url, const char* token, const char* room,
                                            std::size_t queueCapacity) {
  // All three texts are read before anything changes, so a bad argument leaves a running session
  // untouched. The first bad one decides the answer: with url and token both null it is
  // invalidUrl.
  auto urlText = readCText(url);
  if (!urlText) return ConnectStatus::invalidUrl;
  auto tokenText = readCText(token);
  if (!tokenText) return ConnectStatus::invalidToken;
  auto roomText = readCText(room);
  if (!roomText) return ConnectStatus::invalidRoom;
  // Only disconnected and failed let a new connect through.
  const auto current = inner_->state.load(std::memory_order_acquire);
  if (current == PublisherState::connecting || current == PublisherState::authenticating ||
      current == PublisherState::connected) {
    return ConnectStatus::busy;
  }

  auto [sender, receiver] = makeFrameQueue(queueCapacity);
  auto [stopSender, stopReceiver] = makeStopSignal();
  // The order matters from here on. The generation goes up first to silence the old session, its
  // leftovers are then cleared, and the counters start afresh. "connecting" is reported before the
  // spawn, so it precedes anything the new session reports.
  const auto id = inner_->next_generation();
  inner_->stop_session();
  inner_->reset_session_counters();
  inner_->set_state(PublisherState::connecting, "connecting");
  // Both slots carry the session's id, by which stop_own_session() later recognises them as its
  // own.
  inner_->install_sender(std::move(sender), id);
  inner_->install_stop_signal(std::move(stopSender), id);

  SessionArgs args{std::move(*urlText),
                   std::move(*tokenText),
                   std::move(*roomText),
                   std::move(receiver),
                   inner_,
                   id,
                   std::move(stopReceiver),
                   limits_,
                   resolver_};
  auto& loop = runtime_->worker();
  // The session borrows the runtime through a raw pointer; the destructor shuts the runtime down
  // before freeing it.
  auto* runtime = runtime_.get();
  try {
    // The arguments are moved on into run_session, so the lambda must be mutable and can start a
    // session just once.
    runtime_->spawn(loop, [runtime, &loop, args = std::move(args)]() mutable {
      return run_session(*runtime, loop, std::move(args));
    });
  } catch (const std::exception& error) {
    // "connecting" is out already: the session fails as a task error would,
    // rather than leaving the handle busy for ever.
    if (inner_->is_current_session(id)) {
      // The queue and signal go before the failure is reported, so a callback that sees "failed"
      // can connect again at once. The report checks the id once more, as a newer connect may have
      // come in between.
      inner_->stop_own_session(id);
      inner_->set_state_if_current(id, PublisherState::failed, error.what());
    }
  }
  // Also the answer when the spawn failed: the caller learns of that through the state, not
  // through this status.
  return ConnectStatus::started;
}

bool RelayPublisherHandle::send(const std::uint8_t* data, std::size_t length) {
  // Frames offered outside the connected state are refused without being counted as drops.
  if (data == nullptr || length == 0 || inner_->state.load(std::memory_order_acquire) != PublisherState::connected) {
    return false;
  }
  // The bytes are copied, so the caller may reuse its buffer as soon as send returns.
  FrameBytes frame(data, data + length);
  auto sender = inner_->copy_sender();
  if (!sender) return false;
  // Counted before the frame is queued, because the session may take it at once. Counted
  // afterwards, the session's subtraction could come first, stop at 0 and leave the depth one too
  // high.
  const auto depthBefore = inner_->queueDepth.fetch_add(1, std::memory_order_acq_rel);
  inner_->queueBytes.fetch_add(length, std::memory_order_acq_rel);
  switch (sender->try_send(std::move(frame))) {
    case EnqueueResult::accepted:
      inner_->framesQueued.fetch_add(1, std::memory_order_acq_rel);
      // With 3 frames waiting before this one, the mark is raised to at least 4.
      inner_->raise_high_water(depthBefore);
      return true;
    case EnqueueResult::full:
      // Takes back the advance count; a refusal by a full queue is the one case that adds to
      // queueDrops.
      inner_->undo_enqueue(length);
      inner_->queueDrops.fetch_add(1, std::memory_order_acq_rel);
      return false;
    case EnqueueResult::closed: inner_->undo_enqueue(length); return false;
  }
  return false;
}

// Each value is loaded on its own, so while a session runs the figures need not belong to one
// instant: framesQueued may already include a frame that framesSent does not.
NativeRelayPublisherStats RelayPublisherHandle::stats() const {
  const auto& inner = *inner_;
  NativeRelayPublisherStats stats{};
  stats.state = std::to_underlying(inner.state.load(std::memory_order_acquire));
  stats.framesQueued = inner.framesQueued.load(std::memory_order_acquire);
  stats.framesSent = inner.framesSent.load(std::memory_order_acquire);
  stats.bytesSent = inner.bytesSent.load(std::memory_order_acquire);
  stats.queueDrops = inner.queueDrops.load(std::memory_order_acquire);
  stats.queueDepth = inner.queueDepth.load(std::memory_order_acquire);
  stats.connectAttempts = inner.connectAttempts.load(std::memory_order_acquire);
  stats.queueBytes = inner.queueBytes.load(std::memory_order_acquire);
  stats.queueHighWater = inner.queueHighWater.load(std::memory_order_acquire);
  return stats;
}

void RelayPublisherHandle::disconnect() {
  // Raised first, so the ending session cannot overwrite the "disconnected" stored below. The
  // callback is told even if no session was running.
  inner_->next_generation();
  inner_->stop_session();
  inner_->set_state(PublisherState::disconnected, "disconnect requested");
}

}  // namespace qel::native::relay_publisher
