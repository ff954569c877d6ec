// Receives one NDI source through the runtime: a capture thread pulls video
// and audio with a 33 ms time-out, converts each picture into a pooled pixel
// buffer and each audio block into interleaved floats, and hands them to the
// delegate on a serial frame-processing queue (whose thread starts with the
// first hand-over). While the source sends no
// picture the last one is repeated every 500 ms (keep-alive), so pacing
// downstream never starves. Connect, disconnect and loss of the connection
// reach the delegate on the main loop.
//
// Disconnect waits up to 500 ms for the capture thread. A thread still inside
// the runtime after that releases the receive instance and the buffer pools
// itself when it leaves, so neither is ever freed under it.
//
// Threads: connect and disconnect from any thread (serialised); the delegate
// is read when each posted block runs, and nothing happens without one. A
// block holds the receiver only weakly: a receiver let go before its blocks
// ran notifies nobody. The main loop must outlive the receiver.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "capture/base/bridge_error.hpp"
#include "capture/base/capture_lock_ranks.hpp"
#include "capture/ndi/qel_ndi_audio_frame.hpp"
#include "capture/ndi/qel_ndi_receiver_video.hpp"
#include "capture/ndi/qel_ndi_source.hpp"
#include "platform/ndi/ndi_function_table.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::platform {
class Clocks;
class RunLoop;
}  // namespace qel::platform

namespace qel::capture {

class QELNDIReceiver;

class QELNDIReceiverDelegate {
 public:
  virtual ~QELNDIReceiverDelegate() = default;
  virtual void ndiReceiverDidReceiveVideoFrame(QELNDIReceiver& receiver,
                                               std::shared_ptr<const NDIReceiverVideoFrame> frame) = 0;
  virtual void ndiReceiverDidReceiveAudioFrame(QELNDIReceiver& receiver,
                                               std::shared_ptr<const QELNDIAudioFrame> frame) = 0;
  virtual void ndiReceiverDidEncounterError(QELNDIReceiver& receiver, const BridgeError& error) = 0;
  virtual void ndiReceiverDidConnect(QELNDIReceiver& receiver) = 0;
  virtual void ndiReceiverDidDisconnect(QELNDIReceiver& receiver) = 0;
};

struct NDIReceiverEnvironment {
  // Where every operation fetches the runtime's table; empty: the shared
  // manager's.
  std::function<const platform::NDIFunctionTable*()> tables;
  // The host clock of timestamps and keep-alive; null: the system's.
  const platform::Clocks* clocks = nullptr;
  // The picture conversion; empty: the receiver's own.
  NDIVideoConversion videoConversion;
};

class QELNDIReceiver : public std::enable_shared_from_this<QELNDIReceiver> {
 public:
  static constexpr const char* kErrorDomain = "QELNDIReceiver";
  static constexpr std::int64_t kRuntimeNotLoaded = -1;
  static constexpr std::int64_t kCreateFailed = -2;
  static constexpr std::int64_t kConnectionLost = -3;

  using Environment = NDIReceiverEnvironment;

  static std::shared_ptr<QELNDIReceiver> create(std::string receiverName, platform::RunLoop& mainLoop,
                                                Environment environment = {});

  // Disconnects without notifying anyone.
  ~QELNDIReceiver();
  QELNDIReceiver(const QELNDIReceiver&) = delete;
  QELNDIReceiver& operator=(const QELNDIReceiver&) = delete;

  std::expected<void, BridgeError> connectToSource(const QELNDISource& source);
  // Safe at any time, any number of times.
  void disconnect();

  bool isConnected() const { return connected_.load(); }
  bool isReceiving() const;

  void setDelegate(std::weak_ptr<QELNDIReceiverDelegate> delegate);
  std::weak_ptr<QELNDIReceiverDelegate> delegate() const;
  std::string receiverName() const;
  void setReceiverName(std::string name);

  // The interleaved block of a runtime audio record, or none when it has no
  // samples, its counts are not positive or too large, or memory is short.
  static std::shared_ptr<const QELNDIAudioFrame> convertAudioFrame(const platform::NDIAudioFrameV2& frame,
                                                                   const platform::Clocks& clocks);

 private:
  struct Token {};
  struct Capture;
  struct FrameQueue;

 public:
  QELNDIReceiver(Token, std::string receiverName, platform::RunLoop& mainLoop, Environment environment);

 private:
  static void captureLoop(std::shared_ptr<Capture> capture);
  static void captureStep(Capture& capture, std::uint64_t& videoCount, std::uint64_t& audioCount);
  static void deliverKeepaliveIfIdle(Capture& capture, std::uint64_t nowNs);
  void disconnect(bool notify);
  const platform::NDIFunctionTable* table() const;
  template <class Call>
  void postToMain(Call call);

  platform::RunLoop& mainLoop_;
  Environment environment_;
  const platform::Clocks& clocks_;
  std::shared_ptr<FrameQueue> frameProcessingQueue_;
  std::atomic<bool> connected_{false};

  mutable platform::OrderedMutex stateLock_{lock_rank::kNDIReceiverState, "NDI receiver state"};
  std::string receiverName_;          // under stateLock_
  std::shared_ptr<Capture> capture_;  // under stateLock_: the current connection
  std::thread captureThread_;         // under stateLock_

  mutable platform::OrderedMutex delegateLock_{lock_rank::kNDIBridgeDelegate, "NDI receiver delegate"};
  std::weak_ptr<QELNDIReceiverDelegate> delegate_;
};

}  // namespace qel::capture
