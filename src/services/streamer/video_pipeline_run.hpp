// One run of the video pipeline (private to its source files): what a start
// made, everything the capture thread, the reconfigure queue and the encoder
// events share, under the run's condition.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <optional>
#include <vector>

#include "services/streamer/video_pipeline.hpp"
#include "services/streamer/video_run_work.hpp"
#include "transport/sender/frame_slot.hpp"
#include "transport/sender/send_loop.hpp"

namespace qel::services {

// Retiring, finishing and closing replaced encoders: one queue for every
// pipeline of the process, since that work outlives the pipeline.
platform::SerialQueue& videoPipelineUtilityQueue();

struct VideoPipeline::Run {
  using Slot = transport::FrameSlot<core::EncodedFrameData>;

  struct Fallback {
    std::shared_ptr<Encoding> encoder;
    core::VideoEncoderConfig config;
    std::optional<core::VideoEncoderConfig> observed;
  };

  Run(std::shared_ptr<core::VideoSource> videoSource, const core::VideoEncoderConfig& startConfig)
      : config(startConfig), source(std::move(videoSource)), keepsEveryPicture(source->keepsEveryPicture()) {}

  bool isRecoveryBlocked(const std::shared_ptr<Encoding>& candidate) {
    std::erase_if(recoveryBlocked, [](const std::weak_ptr<Encoding>& entry) { return entry.expired(); });
    return std::ranges::any_of(recoveryBlocked,
                               [&](const std::weak_ptr<Encoding>& entry) { return entry.lock() == candidate; });
  }
  void blockRecovery(const std::shared_ptr<Encoding>& candidate) {
    if (!isRecoveryBlocked(candidate)) recoveryBlocked.push_back(candidate);
  }
  void unblockRecovery(const std::shared_ptr<Encoding>& candidate) {
    std::erase_if(recoveryBlocked, [&](const std::weak_ptr<Encoding>& entry) {
      const auto held = entry.lock();
      return !held || held == candidate;
    });
  }

  // Guards every mutable field below; every timed wait of the run's threads
  // waits on `changed`, which the retirement broadcasts.
  platform::OrderedMutex condition{lock_rank::kVideoRunCondition, "video run condition"};
  std::condition_variable_any changed;

  bool cancelled = false;
  // Null only until the start's encoder is made.
  std::shared_ptr<Encoding> encoder;
  core::VideoEncoderConfig config;
  std::optional<core::VideoEncoderConfig> observedConfig;
  std::optional<Fallback> fallback;
  std::optional<core::VideoEncoderConfig> pendingConfig;
  std::optional<std::int64_t> lateBitrate;
  std::optional<std::int64_t> appliedBitrate;
  std::optional<std::int64_t> replayBitrate;
  bool reconfiguring = false;
  std::shared_ptr<Encoding> recoveryTarget;
  // Encoders not to be rebuilt for a stall before their next frame.
  std::vector<std::weak_ptr<Encoding>> recoveryBlocked;
  const std::shared_ptr<core::VideoSource> source;
  // The source's pictures are all to be sent: back-pressure waits, never drops.
  const bool keepsEveryPicture;
  const std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  VideoRunWork work;  // its own lock
  std::shared_ptr<transport::SendLoop> sendLoop;
  bool captureThreadStarted = false;
  bool previewPending = false;
};

}  // namespace qel::services
