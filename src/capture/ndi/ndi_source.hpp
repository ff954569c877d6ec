// Takes the programme picture and sound from one NDI source on the local
// network: lists what discovery finds, connects a receive bridge to the
// chosen source, keeps the newest 3 pictures and 32 audio blocks for the
// pipelines to pull, and reconnects by itself (1 s after a loss, then every
// 4 s) until stopped.
//
// The receiver slot is guarded by one lock with a generation that every
// start and stop advances: a reconnection attempt keeps the receiver it made
// only while the source is running and the generation is still its own, so
// an attempt racing stop() never leaves a connected receiver behind.
//
// Threads: the caller's (start, stop, selection, polling); the main loop
// (discovery updates, receiver notifications); the reconnect loop (delayed
// attempts); the receiver's frame-processing queue (delivery). The detected
// fields and counters are atomics: a reader may see fields of two frames
// mixed. Callbacks run with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "capture/base/capture_lock_ranks.hpp"
#include "capture/capture_sample_queue.hpp"
#include "capture/ndi/ndi_error.hpp"
#include "capture/ndi/ndi_source_info.hpp"
#include "capture/ndi/qel_ndi_discovery.hpp"
#include "capture/ndi/qel_ndi_receiver.hpp"
#include "core/audio_source.hpp"
#include "core/captured_audio_samples.hpp"
#include "core/captured_video_frame.hpp"
#include "core/video_source.hpp"
#include "core/video_source_info.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::platform {
class RunLoop;
class SerialQueue;
}  // namespace qel::platform

namespace qel::capture {

class QELNDIManager;

struct NDISourceEnvironment {
  // The runtime loader; null: the process's.
  QELNDIManager* manager = nullptr;
  // How receivers are made (their runtime table, clock and conversion).
  NDIReceiverEnvironment receiver;
  // Where delayed reconnection attempts run; null: a queue of the source's own.
  platform::RunLoop* reconnectLoop = nullptr;
  platform::Duration reconnectDelay = std::chrono::seconds(1);
  platform::Duration retryDelay = std::chrono::seconds(3);
};

class NDISource final : public core::VideoSource,
                        public core::AudioSource,
                        public QELNDIReceiverDelegate,
                        public QELNDIDiscoveryDelegate,
                        public std::enable_shared_from_this<NDISource> {
 public:
  static constexpr std::size_t kVideoBufferCapacity = 3;
  static constexpr std::size_t kAudioBufferCapacity = 32;
  static constexpr const char* kReceiverName = "QEL NDI Receiver";
  static constexpr const char* kErrorDomain = "NDISource";

  // `mainLoop` must outlive the source.
  static std::shared_ptr<NDISource> create(std::string name, platform::RunLoop& mainLoop,
                                           NDISourceEnvironment environment = {});
  ~NDISource() override;

  // Discovery.
  void startDiscovery();
  void stopDiscovery();
  std::vector<NDISourceInfo> availableSources() const;
  // Starts discovery and waits up to `timeoutSeconds` for its next list; an
  // update arriving meanwhile only wakes the caller. On the main loop's own
  // thread it always waits the full time.
  std::vector<NDISourceInfo> discoverSources(double timeoutSeconds);
  std::optional<QELNDISource> source(std::int64_t index) const;
  std::expected<void, NDIError> selectSource(std::int64_t index);
  void selectSource(QELNDISource source);
  void setOnSourcesUpdated(std::function<void(const std::vector<NDISourceInfo>&)> callback);
  void setOnTimecodeUpdate(std::function<void(const std::string&)> callback);

  // Capture. start() fails with the NDIError's text under kErrorDomain.
  std::string name() const override { return name_; }
  std::expected<void, core::SourceError> start() override;
  std::expected<void, NDIError> startCapture();
  void stop() override;
  std::optional<core::CapturedVideoFrame> captureFrame() override;
  std::optional<core::CapturedAudioSamples> nextSamples() override;
  std::optional<core::VideoSourceInfo> sourceInfo() const override;
  std::int64_t sampleRate() const override { return sampleRate_.load(); }
  std::int64_t channelCount() const override { return channelCount_.load(); }
  bool isRunning() const { return running_.load(); }
  // Whether a receiver is held (connected or connecting).
  bool hasReceiver() const;

  // The bridges' notifications.
  void ndiDiscoveryDidUpdateSources(const std::vector<QELNDISource>& sources) override;
  void ndiReceiverDidReceiveVideoFrame(QELNDIReceiver& receiver,
                                       std::shared_ptr<const NDIReceiverVideoFrame> frame) override;
  void ndiReceiverDidReceiveAudioFrame(QELNDIReceiver& receiver,
                                       std::shared_ptr<const QELNDIAudioFrame> frame) override;
  void ndiReceiverDidEncounterError(QELNDIReceiver& receiver, const BridgeError& error) override;
  void ndiReceiverDidConnect(QELNDIReceiver& receiver) override;
  void ndiReceiverDidDisconnect(QELNDIReceiver& receiver) override;

 private:
  struct Token {};

 public:
  NDISource(Token, std::string name, platform::RunLoop& mainLoop, NDISourceEnvironment environment);

 private:
  std::shared_ptr<QELNDIReceiver> makeReceiver();
  static void release(const std::shared_ptr<QELNDIReceiver>& receiver);
  void attemptReconnect();
  void runAttempt(QELNDISource source, std::uint64_t generation);
  void emptyBuffers();

  std::string name_;
  std::shared_ptr<spdlog::logger> logger_;
  platform::RunLoop& mainLoop_;
  NDISourceEnvironment environment_;
  QELNDIManager& manager_;
  std::shared_ptr<platform::SerialQueue> ownReconnectQueue_;
  platform::RunLoop& reconnectLoop_;
  std::shared_ptr<QELNDIDiscovery> discovery_;

  mutable platform::OrderedMutex receiverLock_{lock_rank::kNDISourceReceiver, "NDI source receiver"};
  std::shared_ptr<QELNDIReceiver> receiver_;       // under receiverLock_
  std::uint64_t generation_ = 0;                   // under receiverLock_
  std::optional<QELNDISource> selectedNDISource_;  // under receiverLock_

  CaptureSampleQueue<core::CapturedVideoFrame> videoFrameBuffer_{kVideoBufferCapacity};
  CaptureSampleQueue<core::CapturedAudioSamples> audioSampleBuffer_{kAudioBufferCapacity};

  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> frameCount_{0};
  std::atomic<std::int64_t> detectedWidth_{0};
  std::atomic<std::int64_t> detectedHeight_{0};
  std::atomic<double> detectedFrameRate_{0};
  std::atomic<std::int64_t> detectedBitDepth_{8};
  std::atomic<std::int64_t> detectedStorageBitDepth_{8};
  std::atomic<bool> detectedAlphaDiscarded_{false};
  std::atomic<std::uint32_t> detectedPixelFormat_;
  std::atomic<std::int64_t> sampleRate_{48000};
  std::atomic<std::int64_t> channelCount_{2};

  mutable platform::OrderedMutex callbackLock_{lock_rank::kNDISourceCallbacks, "NDI source callbacks"};
  std::function<void(const std::string&)> onTimecodeUpdate_;
  std::function<void(const std::vector<NDISourceInfo>&)> onSourcesUpdated_;

  mutable platform::OrderedMutex discoveryLock_{lock_rank::kNDISourceDiscovery, "NDI source discovery"};
  std::vector<QELNDISource> cachedSources_;  // under discoveryLock_
  bool discoveryRunning_ = false;            // under discoveryLock_
};

}  // namespace qel::capture
