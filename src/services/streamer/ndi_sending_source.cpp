#include "services/streamer/ndi_sending_source.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "capture/ndi/ndi_source.hpp"
#include "capture/ndi/ndi_source_info.hpp"
#include "capture/ndi/qel_ndi_source.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::services::streamer {

namespace {

using Clock = std::chrono::steady_clock;

// How often the silence watch looks: a tenth of the silence, at most a
// second, so the loss is told at most that late.
constexpr Clock::duration kLongestLook = std::chrono::seconds(1);

// The NDI source with what it needs beyond itself (the main loop its
// discovery and receivers post to, which must outlive it) and the silence
// watch over the pictures the session takes.
//
// Threads: the pipelines call the source's faces; the watch runs on a thread
// of its own from connect until destruction and calls `lost` at most once,
// after which it touches nothing of this object. mutex_ guards the watch's
// state.
class NdiSendingCapture final : public core::VideoSource, public core::AudioSource {
 public:
  NdiSendingCapture(std::shared_ptr<platform::SerialQueue> main, std::shared_ptr<capture::NDISource> source,
                    Clock::duration silence)
      : main_(std::move(main)), source_(std::move(source)), silence_(silence) {}

  ~NdiSendingCapture() override {
    {
      const std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    if (watch_.joinable()) {
      // The road may let the source go from inside `lost`.
      if (watch_.get_id() == std::this_thread::get_id()) {
        watch_.detach();
      } else {
        watch_.join();
      }
    }
    source_.reset();
    // Whatever the source posted to its main loop runs before the loop goes.
    main_->sync([] {});
  }

  void watch(std::function<void(const std::string&)> lost) {
    if (!lost || watch_.joinable()) return;
    watch_ = std::thread([this, lost = std::move(lost)] { runWatch(lost); });
  }

  std::string name() const override { return source_->name(); }
  std::expected<void, core::SourceError> start() override {
    auto started = source_->start();
    if (started) {
      const std::lock_guard lock(mutex_);
      watching_ = true;
    }
    return started;
  }
  void stop() override {
    {
      const std::lock_guard lock(mutex_);
      watching_ = false;
    }
    source_->stop();
  }
  std::optional<core::CapturedVideoFrame> captureFrame() override {
    auto frame = source_->captureFrame();
    if (frame && frame->pixelBuffer) notePicture(frame->pixelBuffer);
    return frame;
  }
  std::optional<core::VideoSourceInfo> sourceInfo() const override { return source_->sourceInfo(); }
  std::optional<core::CapturedAudioSamples> nextSamples() override { return source_->nextSamples(); }
  std::int64_t sampleRate() const override { return source_->sampleRate(); }
  std::int64_t channelCount() const override { return source_->channelCount(); }

 private:
  // A keep-alive repeat hands out the last picture's buffer again. The last
  // one is held, so the pool cannot give its buffer to a new picture.
  void notePicture(const std::shared_ptr<platform::PixelBuffer>& picture) {
    const std::lock_guard lock(mutex_);
    if (picture == lastPicture_) return;
    lastPicture_ = picture;
    lastNewPicture_ = Clock::now();
  }

  void runWatch(const std::function<void(const std::string&)>& lost) {
    const auto look = std::clamp<Clock::duration>(silence_ / 10, std::chrono::milliseconds(10), kLongestLook);
    std::unique_lock lock(mutex_);
    while (!ending_) {
      changed_.wait_for(lock, look);
      if (ending_) return;
      if (!watching_ || !lastNewPicture_ || Clock::now() - *lastNewPicture_ < silence_) continue;
      const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(silence_).count();
      lock.unlock();
      lost(fmt::format("no pictures for {:g} s", seconds));
      return;
    }
  }

  const std::shared_ptr<platform::SerialQueue> main_;
  std::shared_ptr<capture::NDISource> source_;
  const Clock::duration silence_;
  std::thread watch_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ending_ = false;                                 // mutex_
  bool watching_ = false;                               // mutex_: between start and stop
  std::shared_ptr<platform::PixelBuffer> lastPicture_;  // mutex_
  std::optional<Clock::time_point> lastNewPicture_;     // mutex_
};

bool isNamed(const capture::NDISourceInfo& info, const std::string& name) {
  return info.name() == name || info.streamName() == name;
}

// Discovery lists sources as they are found: looks again until the source
// is there or the time is up.
std::optional<capture::NDISourceInfo> discover(capture::NDISource& source, const std::string& name,
                                               Clock::time_point deadline, std::vector<std::string>& seen) {
  while (true) {
    const auto listed = source.availableSources();
    seen.clear();
    for (const auto& info : listed) {
      if (isNamed(info, name)) return info;
      seen.push_back(info.name());
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    source.discoverSources(std::chrono::duration<double>(left).count());
  }
}

// One short connection for the source's format: the encoder is configured
// for it before the session starts.
std::expected<core::VideoSourceInfo, std::string> readNdiFormat(capture::NDISource& source, const std::string& name,
                                                                Clock::duration timeout) {
  if (auto started = source.start(); !started) return std::unexpected(started.error().description());
  const auto deadline = Clock::now() + timeout;
  std::optional<core::VideoSourceInfo> info;
  while (!info && Clock::now() < deadline) {
    (void)source.captureFrame();  // waits at most 0.1 s for a picture
    info = source.sourceInfo();
  }
  source.stop();
  if (!info) {
    return std::unexpected(fmt::format("NDI source \"{}\" sent no picture within {:g} s", name,
                                       std::chrono::duration<double>(timeout).count()));
  }
  return *info;
}

}  // namespace

std::expected<SendingSource, std::string> openNdiSendingSource(const NdiSendingSourceOptions& options) {
  auto& runtime = capture::QELNDIManager::shared();
  if (!runtime.initialize()) {
    return std::unexpected(
        fmt::format("the NDI runtime is not installed ({})", runtime.loadError().value_or("not found")));
  }
  auto main = std::make_shared<platform::SerialQueue>("com.qel.streamer.ndi-main", "qel.ndi-main");
  auto ndi = capture::NDISource::create("NDI", *main);
  const auto seconds = std::chrono::duration<double>(options.timeout).count();
  std::vector<std::string> seen;
  const auto found = discover(*ndi, options.name, Clock::now() + options.timeout, seen);
  if (!found) {
    auto line = fmt::format("no NDI source named \"{}\" within {:g} s", options.name, seconds);
    if (!seen.empty()) line += fmt::format(" (found: {})", fmt::join(seen, ", "));
    return std::unexpected(std::move(line));
  }
  ndi->selectSource(capture::QELNDISource(
      found->name(), found->url().empty() ? std::nullopt : std::optional<std::string>(found->url())));
  const auto info = readNdiFormat(*ndi, found->name(), options.timeout);
  if (!info) return std::unexpected(info.error());

  auto capture = std::make_shared<NdiSendingCapture>(std::move(main), std::move(ndi), options.silence);
  SendingSource source;
  source.videoConfig = options.video;
  source.videoConfig.width = info->width;
  source.videoConfig.height = info->height;
  source.videoConfig.frameRate = info->frameRate;
  source.audioSettings = options.audio;
  source.description = "NDI " + found->name();
  source.live = true;
  source.connect = [weak = std::weak_ptr(capture)](SendingSourceSignals signals) {
    if (const auto capture = weak.lock()) capture->watch(std::move(signals.lost));
  };
  source.audio = capture;
  source.video = std::move(capture);
  return source;
}

}  // namespace qel::services::streamer
