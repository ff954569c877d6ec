// The session orchestrator's tests share this rig: an orchestrator on a
// manual run loop with scripted encoders, its log captured and its session
// reports written into a folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/log.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "streamer_audio_fakes.hpp"
#include "support/log_capture.hpp"
#include "video_pipeline_fakes.hpp"

namespace qel::services::test_orchestrator {

using test_video_pipeline::ScriptedEncoders;

inline constexpr double kSettle = 10;  // seconds a stopped session's runs may take to end

// Session reports go to a folder of the test's own, through $TMPDIR.
class ReportFolder {
 public:
  ReportFolder() {
    if (const char* previous = std::getenv("TMPDIR")) previous_ = previous;
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-orchestrator-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create a temporary folder";
    path_ = pattern;
    setenv("TMPDIR", path_.c_str(), 1);
  }
  ~ReportFolder() {
    if (previous_) {
      setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ReportFolder(const ReportFolder&) = delete;
  ReportFolder& operator=(const ReportFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::size_t reports() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      if (entry.path().filename().string().starts_with("qel-session-")) ++count;
    }
    return count;
  }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

// One object that is both the video and the audio source, as a capture card is.
class CardSource final : public core::VideoSource, public core::AudioSource {
 public:
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

  std::string name() const override { return "card"; }
  std::expected<void, core::SourceError> start() override {
    ++starts;
    return {};
  }
  void stop() override { ++stops; }
  std::optional<core::CapturedVideoFrame> captureFrame() override {
    return core::CapturedVideoFrame{test_video_pipeline::smallPicture(), platform::MediaTime(1, 100), 1};
  }
  std::optional<core::VideoSourceInfo> sourceInfo() const override { return std::nullopt; }
  std::optional<core::CapturedAudioSamples> nextSamples() override { return std::nullopt; }
  std::int64_t sampleRate() const override { return 48000; }
  std::int64_t channelCount() const override { return 2; }
};

struct OrchestratorRig {
  explicit OrchestratorRig(core::SessionProfile profile = core::SessionProfile::colour()) {
    SessionOrchestratorOptions options;
    options.runLoop = &loop;
    options.videoPipeline.encoderFactory = encoders.factory();
    orchestrator = SessionOrchestrator::create(std::move(profile), std::nullopt, false, std::move(options));
  }
  ~OrchestratorRig() {
    orchestrator->stop();
    loop.runUntilIdle();
    EXPECT_TRUE(orchestrator->waitForStoppedVideoPipelines(kSettle));
  }

  ReportFolder reports;
  platform::ManualExecutor loop;
  ScriptedEncoders encoders;
  std::shared_ptr<SessionOrchestrator> orchestrator;
  test_support::LogCapture log{platform::logger("qel.services.orchestrator")};
};

// A 100 frames/s session configuration in one codec format, with a
// keyframe every 100 pictures and three pictures in flight.
inline core::VideoEncoderConfig configInFormat(core::VideoCodec codec, core::ChromaSubsampling chroma,
                                               core::BitDepth depth, std::int64_t bitrate) {
  auto config = test_video_pipeline::configAt(100, bitrate);
  config.codec = codec;
  config.chromaSubsampling = chroma;
  config.bitDepth = depth;
  config.keyframeInterval = 100;
  config.maxPendingFrames = 3;
  return config;
}

inline std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

}  // namespace qel::services::test_orchestrator
