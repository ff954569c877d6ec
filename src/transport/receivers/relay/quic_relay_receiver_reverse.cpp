// Reverse records (types 5 to 7) from the viewer towards the sender: through
// the native core, on the v2 auth stream (motion input coalesced), or on
// the v1 stream. The decision is taken under the lock on the caller's
// thread; the QUIC writes are posted to the network loop in hand-in order.
// An empty record is refused on every path: it is no record, and on v1 it
// would be a zero length the relay treats as a protocol error.
#include "common/relay_auth.hpp"
#include "transport/receivers/relay/quic_relay_receiver_impl.hpp"

namespace qel::transport {
namespace {

// Chooses the path from one locked snapshot of state, adapter, path and generation, then sends
// without holding the lock. On v2, sendAuthenticatedReverse numbers motion records at hand-in, the
// posted task passes each record to reverseInput_, and sendFramedReverse writes what that
// releases. Completion of a motion write asks for the next one, which keeps the chain going.
// Failures on all paths meet in recordReverseSendFailure.
constexpr std::uint8_t kMotionInput = 0x05;

std::vector<std::uint8_t> framed(std::span<const std::uint8_t> record) {
  // Reverse records are small; the length always fits.
  return native::build_v3_frame_record(record).value_or(std::vector<std::uint8_t>{});
}

}  // namespace

// True means the record was handed on, not that it was delivered; a QUIC write that fails later
// shows up only through recordReverseSendFailure.
bool QUICRelayReceiver::Impl::sendReverseRecord(std::span<const std::uint8_t> record, bool coalescible,
                                                std::optional<std::int64_t> generation) {
  if (record.empty()) return false;
  std::shared_ptr<NativeTransportCoreAdapter> adapter;
  PlatformPath path;
  std::int64_t current = 0;
  {
    std::lock_guard lock(mutex_);
    if (state_ != QUICRelayReceiverState::connected) return false;
    // A caller that names a generation has its record refused once the connection it was meant for
    // has been replaced.
    if (generation && *generation != generation_) return false;
    adapter = nativeReceiver_;
    path = path_;
    current = generation_;
  }
  if (adapter) {
    // The native core answers at once, so a refusal here is returned to the caller and the record
    // is not counted as queued.
    if (auto sent = adapter->sendRawRelayPacket(record); !sent) {
      recordReverseSendFailure("Native relay receiver rejected the reverse record: " + sent.error().description(),
                               std::nullopt);
      return false;
    }
    std::lock_guard lock(mutex_);
    ++reverseFramesQueued_;
    return true;
  }
  if (!path.stream) return false;
  if (path.multiplexed) {
    // The record is copied because the span covers the caller's memory, which need not outlive
    // this call, while the write happens later on the network loop.
    sendAuthenticatedReverse(Bytes(record.begin(), record.end()), coalescible, path.stream, current);
    return true;
  }
  {
    std::lock_guard lock(mutex_);
    ++reverseFramesQueued_;
  }
  // Framing runs in the capture list, so the bytes are copied before this method returns and the
  // caller's buffer may be reused.
  net_.post([weak = weak_from_this(), stream = path.stream, bytes = framed(record)] {
    stream->send(bytes, false, [weak](std::expected<void, platform::quic::QuicError> sent) {
      const auto self = weak.lock();
      if (self && !sent) {
        self->recordReverseSendFailure("QUIC relay v1 reverse send failed: " + sent.error().description(),
                                       std::nullopt);
      }
    });
  });
  return true;
}

void QUICRelayReceiver::Impl::sendAuthenticatedReverse(Bytes record, bool coalescible, const StreamPtr& stream,
                                                       std::int64_t g) {
  std::uint64_t sequence = 0;
  bool motion = false;
  {
    std::lock_guard lock(mutex_);
    if (generation_ != g) return;
    ++reverseFramesQueued_;
    // Reading the first byte is valid because sendReverseRecord has already refused empty records.
    if (coalescible && record[0] == kMotionInput) {
      motion = true;
      // The number is given at hand-in, not when the task runs. Three motion records handed in
      // quickly carry 1, 2 and 3, and the first task may already find the latest at 3.
      sequence = ++reverseInput_.latestMotionSequence;
    }
  }
  net_.post([weak = weak_from_this(), record = std::move(record), g, sequence, motion,
             held = std::weak_ptr(stream)]() mutable {
    const auto self = weak.lock();
    const auto stream = held.lock();
    if (!self || !stream) return;
    std::vector<QUICRelayReverseInputStream::Write> writes;
    {
      std::lock_guard lock(self->mutex_);
      // The connection may have been replaced while the task was queued; its record must not enter
      // the reverse input state of the new one.
      if (self->generation_ != g) return;
      writes = self->reverseInput_.admit(std::move(record), g, sequence, motion);
    }
    // The writes go out after the lock is released, since a send's completion takes mutex_ itself.
    for (const auto& write : writes) self->sendFramedReverse(write.record, stream, g, write.motionInFlight);
  });
}

// A motion write, once completed, fetches the record that motionCompleted hands back and sends it
// the same way, until there is none. Other records end with their own write.
void QUICRelayReceiver::Impl::sendFramedReverse(const Bytes& record, const StreamPtr& stream, std::int64_t g,
                                                bool motion) {
  stream->send(framed(record), false,
               [weak = weak_from_this(), held = std::weak_ptr(stream), g,
                motion](std::expected<void, platform::quic::QuicError> sent) {
                 const auto self = weak.lock();
                 if (!self) return;
                 if (!sent) {
                   // The failure is recorded with g, so an error from a replaced connection is
                   // neither counted nor passed to the handler. A failed motion write still goes
                   // on to motionCompleted while the generation and stream remain.
                   self->recordReverseSendFailure(
                       "QUIC relay v2 authenticated reverse send failed: " + sent.error().description(), g);
                 }
                 const auto stream = held.lock();
                 if (!motion || !stream) return;
                 std::optional<Bytes> next;
                 {
                   std::lock_guard lock(self->mutex_);
                   if (self->generation_ != g) return;
                   next = self->reverseInput_.motionCompleted(g);
                 }
                 if (next) self->sendFramedReverse(*next, stream, g, true);
               });
}

// With nullopt, as the native and v1 paths pass, the failure counts whatever the generation. The
// handler is copied and called outside both locks, on the thread that met the failure.
void QUICRelayReceiver::Impl::recordReverseSendFailure(const std::string& text,
                                                       std::optional<std::int64_t> generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation && *generation != generation_) return;
    ++reverseSendFailures_;
    lastReverseSendError_ = text;
  }
  log_->warn("{}", text);
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(handlerMutex_);
    handler = onReverseSendFailure_;
  }
  if (handler) handler(text);
}

}  // namespace qel::transport
