/*
 * Runs a receive connection on a capture thread and passes converted pictures and sound to a
 * delegate. connectToSource builds a Capture that it shares with the thread; captureLoop repeats
 * captureStep, which makes one runtime call, converts the result, frees the record and posts to
 * the frame queue, or to the main loop for errors. disconnect sets shouldStop and waits; exitMutex
 * then decides which side releases the instance, and leaseMutex decides how long the thread may
 * use the clock and the main loop.
 */
#include "capture/ndi/qel_ndi_receiver.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "capture/ndi_log.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::capture {

namespace {

constexpr std::uint32_t kCaptureTimeoutMs = 33;
constexpr auto kErrorPause = std::chrono::milliseconds(50);
constexpr auto kDisconnectWait = std::chrono::milliseconds(500);
constexpr std::uint64_t kKeepaliveIntervalNs = 500'000'000;
constexpr std::int32_t kNDITimescale = 10'000'000;  // the runtime's 100 ns units
// The longest audio block taken, and the most channels: a runtime record
// beyond either is refused before anything is allocated for it.
constexpr std::int64_t kMaxAudioBlockSeconds = 10;
constexpr std::int64_t kMaxAudioChannels = 256;
constexpr std::int64_t kFallbackAudioRate = 48000;
// Linux keeps 15 bytes of a thread name; the full label is "QEL NDI Receiver".
constexpr const char* kCaptureThreadName = "QEL NDI Recv";

std::uint64_t monotonicNs(const platform::Clocks& clocks) {
  // Zero and negative readings become 0, since a negative one cast to unsigned would turn into a
  // huge time.
  const auto ticks = clocks.monotonicNow().time_since_epoch().count();
  return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0;
}

// The runtime's time when it gave one, else the host clock's.
platform::MediaTime receivedTime(std::int64_t ndiTimestamp, const platform::Clocks& clocks) {
  // Both 0 and the undefined marker count as no time given. A timestamp of 25'000'000 in 100 ns
  // units is 2.5 s.
  if (ndiTimestamp != 0 && ndiTimestamp != platform::kNDITimestampUndefined) {
    return platform::MediaTime(ndiTimestamp, kNDITimescale);
  }
  return platform::MediaTime(static_cast<std::int64_t>(monotonicNs(clocks)), 1'000'000'000);
}

BridgeError receiverError(std::int64_t code, const char* description) {
  return BridgeError{QELNDIReceiver::kErrorDomain, code, description};
}

}  // namespace

// The frame-processing queue, started when the first picture or sound is
// handed over: a receiver that never receives (a reconnection given up at
// once, a source that stays silent) costs no thread for it. Shared by the
// receiver's connections, so deliveries stay in order across a reconnect.
struct QELNDIReceiver::FrameQueue {
  std::mutex mutex;
  std::shared_ptr<platform::SerialQueue> queue;  // under mutex

  template <class Work>
  void post(Work work) {
    std::shared_ptr<platform::SerialQueue> target;
    {
      const std::lock_guard lock(mutex);
      if (!queue) queue = std::make_shared<platform::SerialQueue>("com.qel.ndi.frame-processing", "qel.ndi.frames");
      target = queue;
    }
    target->post(std::move(work));
  }
};

// One connection: what the capture thread works with, shared with the
// receiver until disconnect lets go of it.
struct QELNDIReceiver::Capture {
  const platform::NDIFunctionTable* table = nullptr;
  platform::NDIRecvInstance recv = nullptr;
  NDIReceiverVideo video;
  const platform::Clocks* clocks = nullptr;
  platform::RunLoop* mainLoop = nullptr;
  std::shared_ptr<FrameQueue> frameQueue;
  // Weak, because the thread holds this Capture: a strong pointer would keep the receiver alive
  // and its destructor, which disconnects, from running.
  std::weak_ptr<QELNDIReceiver> owner;
  std::atomic<bool> shouldStop{false};

  // The capture thread's own, while it runs.
  std::shared_ptr<const NDIReceiverVideoFrame> lastVideoFrame;
  // Host time of the last converted picture; repeats don't move it, so their stamps are measured
  // from the real picture.
  std::uint64_t lastFreshVideoNs = 0;
  std::uint64_t lastKeepaliveNs = 0;
  bool connectionErrorReported = false;

  // The hand-over of the instance and the pools between disconnect and the
  // thread: whichever comes last releases them.
  std::mutex exitMutex;
  std::condition_variable exited;
  bool ended = false;           // under exitMutex
  bool threadReleases = false;  // under exitMutex

  // The clock and the main loop are the receiver's, lent to the thread only
  // while disconnect still waits for it. The thread holds the lease for all
  // of a step but the runtime's call; a disconnect that stops waiting ends
  // the lease (after the step in progress), so a thread still inside the
  // runtime touches neither once it comes back, however soon their owner
  // goes.
  std::mutex leaseMutex;
  bool leaseEnded = false;  // under leaseMutex

  Capture(const platform::Clocks& hostClock, NDIVideoConversion conversion) : video(hostClock, std::move(conversion)) {}

  // Runs either in disconnect after the join or at the end of captureLoop, not in both, as it must
  // not overlap a runtime call on recv.
  void release() {
    if (recv != nullptr) table->recvDestroy(recv);
    recv = nullptr;
    video.releasePools();
  }

  template <class Call>
  void postToFrameQueue(Call call) {
    frameQueue->post([owner = owner, call = std::move(call)] {
      const auto receiver = owner.lock();
      if (!receiver) return;
      if (const auto target = receiver->delegate().lock()) call(*target, *receiver);
    });
  }

  template <class Call>
  void postToMain(Call call) {
    mainLoop->post([owner = owner, call = std::move(call)] {
      const auto receiver = owner.lock();
      if (!receiver) return;
      if (const auto target = receiver->delegate().lock()) call(*target, *receiver);
    });
  }
};

std::shared_ptr<QELNDIReceiver> QELNDIReceiver::create(std::string receiverName, platform::RunLoop& mainLoop,
                                                       Environment environment) {
  return std::make_shared<QELNDIReceiver>(Token{}, std::move(receiverName), mainLoop, std::move(environment));
}

QELNDIReceiver::QELNDIReceiver(Token, std::string receiverName, platform::RunLoop& mainLoop, Environment environment)
    : mainLoop_(mainLoop),
      environment_(std::move(environment)),
      clocks_(environment_.clocks != nullptr ? *environment_.clocks : platform::SystemClocks::instance()),
      frameProcessingQueue_(std::make_shared<FrameQueue>()),
      receiverName_(std::move(receiverName)) {}

QELNDIReceiver::~QELNDIReceiver() { disconnect(false); }

const platform::NDIFunctionTable* QELNDIReceiver::table() const {
  return platform::receiveCapable(environment_.tables ? environment_.tables() : QELNDIManager::currentFunctionTable());
}

void QELNDIReceiver::setDelegate(std::weak_ptr<QELNDIReceiverDelegate> delegate) {
  const std::lock_guard lock(delegateLock_);
  delegate_ = std::move(delegate);
}

std::weak_ptr<QELNDIReceiverDelegate> QELNDIReceiver::delegate() const {
  const std::lock_guard lock(delegateLock_);
  return delegate_;
}

std::string QELNDIReceiver::receiverName() const {
  const std::lock_guard lock(stateLock_);
  return receiverName_;
}

void QELNDIReceiver::setReceiverName(std::string name) {
  const std::lock_guard lock(stateLock_);
  receiverName_ = std::move(name);
}

// Waits while a disconnect is in progress, as that holds stateLock_ for its whole wait; afterwards
// capture_ is null and the answer is false.
bool QELNDIReceiver::isReceiving() const {
  const std::lock_guard lock(stateLock_);
  return captureThread_.joinable() && capture_ && !capture_->shouldStop.load();
}

template <class Call>
void QELNDIReceiver::postToMain(Call call) {
  mainLoop_.post([owner = weak_from_this(), call = std::move(call)] {
    const auto receiver = owner.lock();
    if (!receiver) return;
    if (const auto target = receiver->delegate().lock()) call(*target, *receiver);
  });
}

std::expected<void, BridgeError> QELNDIReceiver::connectToSource(const QELNDISource& source) {
  // Looked up before the old connection is touched, so a missing runtime leaves that connection
  // running.
  const platform::NDIFunctionTable* functions = table();
  if (functions == nullptr) return std::unexpected(receiverError(kRuntimeNotLoaded, "NDI runtime not loaded"));
  bool previous = false;
  {
    // Read in a scope of its own, since disconnect takes stateLock_ itself.
    const std::lock_guard lock(stateLock_);
    previous = capture_ != nullptr;
  }
  if (previous) disconnect(true);

  const std::lock_guard lock(stateLock_);
  platform::NDIRecvCreateV3Settings settings;
  // The settings borrow these strings: source outlives the call, and stateLock_ keeps
  // setReceiverName from replacing the name during it.
  settings.source.name = source.name().c_str();
  settings.source.urlAddress = source.urlAddress() ? source.urlAddress()->c_str() : nullptr;
  settings.colorFormat = platform::kNDIRecvColorFormatBest;
  settings.bandwidth = platform::kNDIRecvBandwidthHighest;
  settings.allowVideoFields = false;
  settings.name = receiverName_.c_str();
  platform::NDIRecvInstance recv = functions->recvCreateV3(&settings);
  if (recv == nullptr) return std::unexpected(receiverError(kCreateFailed, "Failed to create NDI receiver"));

  auto capture = std::make_shared<Capture>(clocks_, environment_.videoConversion);
  capture->table = functions;
  capture->recv = recv;
  capture->clocks = &clocks_;
  capture->mainLoop = &mainLoop_;
  capture->frameQueue = frameProcessingQueue_;
  capture->owner = weak_from_this();
  capture_ = capture;
  // Means that an instance exists, not that the source has sent anything; a connection error
  // leaves it true until disconnect.
  connected_.store(true);
  captureThread_ = std::thread(&QELNDIReceiver::captureLoop, std::move(capture));
  ndiInputLogger()->info("[NDI Receiver] Connected to: {}", source.name());
  postToMain([](QELNDIReceiverDelegate& target, QELNDIReceiver& receiver) { target.ndiReceiverDidConnect(receiver); });
  return {};
}

void QELNDIReceiver::captureLoop(std::shared_ptr<Capture> capture) {
  ::pthread_setname_np(::pthread_self(), kCaptureThreadName);
  std::uint64_t videoCount = 0;
  std::uint64_t audioCount = 0;
  while (!capture->shouldStop.load() && capture->recv != nullptr) captureStep(*capture, videoCount, audioCount);
  ndiInputLogger()->info("[NDI Receiver] Capture loop ended: {} video, {} audio frames", videoCount, audioCount);
  // The last picture is let go before ended is set, so this thread no longer holds it when the
  // pools are released.
  capture->lastVideoFrame.reset();
  const std::lock_guard lock(capture->exitMutex);
  capture->ended = true;
  if (capture->threadReleases) capture->release();
  capture->exited.notify_all();
}

// Makes one runtime call and then holds the lease for the rest of the step. The call itself runs
// without it: it may block, and a disconnect that has stopped waiting must still be able to end
// the lease. A video or audio record is freed once on each path, and not before the conversion has
// read it.
void QELNDIReceiver::captureStep(Capture& capture, std::uint64_t& videoCount, std::uint64_t& audioCount) {
  const platform::NDIFunctionTable& table = *capture.table;
  platform::NDIVideoFrameV2 video{};
  platform::NDIAudioFrameV2 audio{};
  const platform::NDIFrameType type = table.recvCaptureV2(capture.recv, &video, &audio, nullptr, kCaptureTimeoutMs);
  std::unique_lock lease(capture.leaseMutex);
  // The clock and the main loop may be gone by now, but recv is still valid: this thread releases
  // it only after the loop.
  if (capture.leaseEnded) {
    if (type == platform::NDIFrameType::video) table.recvFreeVideoV2(capture.recv, &video);
    if (type == platform::NDIFrameType::audio) table.recvFreeAudioV2(capture.recv, &audio);
    return;
  }
  switch (type) {
    case platform::NDIFrameType::video: {
      auto converted = capture.video.convert(video);
      // A rejected frame also ends keep-alive until the next good one.
      capture.lastVideoFrame.reset();
      if (converted) {
        auto frame = std::make_shared<const NDIReceiverVideoFrame>(std::move(*converted));
        capture.lastVideoFrame = frame;
        ++videoCount;
        capture.lastFreshVideoNs = capture.lastKeepaliveNs = monotonicNs(*capture.clocks);
        // Only a good picture re-arms the report: ten errors in a row give the delegate one
        // message, and an error after the next picture gives another.
        capture.connectionErrorReported = false;
        capture.postToFrameQueue([frame](QELNDIReceiverDelegate& target, QELNDIReceiver& receiver) {
          target.ndiReceiverDidReceiveVideoFrame(receiver, frame);
        });
      }
      table.recvFreeVideoV2(capture.recv, &video);
      break;
    }
    case platform::NDIFrameType::audio: {
      if (audio.data != nullptr) {
        if (auto block = convertAudioFrame(audio, *capture.clocks)) {
          ++audioCount;
          capture.postToFrameQueue([block](QELNDIReceiverDelegate& target, QELNDIReceiver& receiver) {
            target.ndiReceiverDidReceiveAudioFrame(receiver, block);
          });
        }
      }
      table.recvFreeAudioV2(capture.recv, &audio);
      break;
    }
    case platform::NDIFrameType::error:
      capture.lastVideoFrame.reset();
      if (!capture.connectionErrorReported) {
        capture.connectionErrorReported = true;
        ndiInputLogger()->error("[NDI Receiver] Connection error");
        capture.postToMain([](QELNDIReceiverDelegate& target, QELNDIReceiver& receiver) {
          target.ndiReceiverDidEncounterError(receiver, receiverError(kConnectionLost, "NDI connection lost"));
        });
      }
      // Given up before the pause, so a disconnect that ends the lease needn't wait out the 50 ms.
      // Returning here also skips keep-alive.
      lease.unlock();
      std::this_thread::sleep_for(kErrorPause);
      return;
    // Time-outs land here and go on to the keep-alive test, as video and audio do, so a source
    // that sends only sound still has its last picture repeated.
    default: break;
  }
  deliverKeepaliveIfIdle(capture, monotonicNs(*capture.clocks));
}

// Repeats the last good picture once 500 ms have passed since the last hand-over. The stamp is the
// picture's own time plus the host time elapsed since it came, less one frame. At 30000/1001 a
// frame is 1001 * 10'000'000 / 30000 = 333'666 units, so a repeat after 500 ms is stamped
// 5'000'000 - 333'666 = 4'666'334 units after the picture, and one after 1 s 9'666'334.
void QELNDIReceiver::deliverKeepaliveIfIdle(Capture& capture, std::uint64_t nowNs) {
  const auto& last = capture.lastVideoFrame;
  if (!last || nowNs - capture.lastKeepaliveNs < kKeepaliveIntervalNs) return;
  capture.lastKeepaliveNs = nowNs;
  const std::int64_t rateN = frameRateNumerator(*last);
  const std::int64_t rateD = frameRateDenominator(*last);
  const std::int64_t frameDuration = rateN > 0 && rateD > 0 ? rateD * kNDITimescale / rateN : 0;
  std::int64_t offset = static_cast<std::int64_t>((nowNs - capture.lastFreshVideoNs) / 100) - frameDuration;
  // At one picture a second the frame is 10'000'000 units and the offset after 500 ms is
  // -5'000'000; the floor keeps the repeat later than its picture.
  if (offset < 1) offset = 1;
  const platform::MediaTime stamp = frameTimestamp(*last) + platform::MediaTime(offset, kNDITimescale);
  auto repeat = std::make_shared<const NDIReceiverVideoFrame>(repeatedPicture(*last, stamp));
  capture.postToFrameQueue([repeat](QELNDIReceiverDelegate& target, QELNDIReceiver& receiver) {
    target.ndiReceiverDidReceiveVideoFrame(receiver, repeat);
  });
}

std::shared_ptr<const QELNDIAudioFrame> QELNDIReceiver::convertAudioFrame(const platform::NDIAudioFrameV2& frame,
                                                                          const platform::Clocks& clocks) {
  const std::int64_t channels = frame.channels;
  const std::int64_t samples = frame.samples;
  if (channels < 1 || samples < 1 || frame.data == nullptr || frame.channelStrideInBytes < 0) return nullptr;
  const std::int64_t rate = frame.sampleRate > 0 ? frame.sampleRate : kFallbackAudioRate;
  // Both limits are tested before the multiplication. At 48000 Hz a channel may have 480'000
  // samples, so 256 channels come to at most 122'880'000 floats, or 491'520'000 bytes.
  if (channels > kMaxAudioChannels || samples > rate * kMaxAudioBlockSeconds) return nullptr;
  const auto count = static_cast<std::size_t>(channels * samples);
  std::shared_ptr<std::vector<std::uint8_t>> bytes;
  // The limit grows with the rate the record claims, so this allocation can still fail. An
  // exception leaving the capture thread would end the program, so the block is dropped instead.
  try {
    bytes = std::make_shared<std::vector<std::uint8_t>>(count * sizeof(float));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  auto* interleaved = reinterpret_cast<float*>(bytes->data());
  // A stride of 0 is taken as planes that follow one another without a gap: 480 samples make 1920
  // bytes.
  const std::size_t strideBytes = frame.channelStrideInBytes != 0 ? static_cast<std::size_t>(frame.channelStrideInBytes)
                                                                  : static_cast<std::size_t>(samples) * sizeof(float);
  const auto* base = reinterpret_cast<const std::uint8_t*>(frame.data);
  for (std::int64_t c = 0; c < channels; ++c) {
    const auto* plane = reinterpret_cast<const float*>(base + static_cast<std::size_t>(c) * strideBytes);
    // With two channels, sample 3 of channel 1 lands at 3 * 2 + 1 = 7.
    for (std::int64_t k = 0; k < samples; ++k) interleaved[k * channels + c] = plane[k];
  }
  return std::make_shared<const QELNDIAudioFrame>(frame.sampleRate, frame.channels, frame.samples, std::move(bytes),
                                                  receivedTime(frame.timestamp, clocks));
}

void QELNDIReceiver::disconnect() { disconnect(true); }

// stateLock_ is held throughout, so a second caller waits and then finds capture_ empty.
void QELNDIReceiver::disconnect(bool notify) {
  const std::lock_guard lock(stateLock_);
  std::shared_ptr<Capture> capture = std::move(capture_);
  if (capture) {
    capture->shouldStop.store(true);
    std::unique_lock exitLock(capture->exitMutex);
    const bool ended = capture->exited.wait_for(exitLock, kDisconnectWait, [&] { return capture->ended; });
    if (ended) {
      exitLock.unlock();
      if (captureThread_.joinable()) captureThread_.join();
      capture->release();
    } else {
      // Still inside the runtime or a conversion: the thread lets go of the
      // instance and the pools on its way out, and gives up the clock and
      // the main loop once the step in progress is done.
      {
        // Taken inside exitMutex; the thread never asks for exitMutex while holding the lease, so
        // the two can't deadlock. A conversion in progress can stretch this call past 500 ms.
        const std::lock_guard lease(capture->leaseMutex);
        capture->leaseEnded = true;
      }
      // Still under the exitMutex of the wait: a thread that finishes meanwhile blocks there until
      // the unlock and then sees this flag.
      capture->threadReleases = true;
      exitLock.unlock();
      if (captureThread_.joinable()) captureThread_.detach();
    }
  }
  // The exchange comes first so that the flag is cleared even when notify is false, and repeated
  // calls post nothing.
  if (connected_.exchange(false) && notify) {
    postToMain(
        [](QELNDIReceiverDelegate& target, QELNDIReceiver& receiver) { target.ndiReceiverDidDisconnect(receiver); });
  }
  ndiInputLogger()->info("[NDI Receiver] Disconnected");
}

}  // namespace qel::capture
