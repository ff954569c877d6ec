// A bare view model on one ManualExecutor with in-memory stores and a recording
// renderer, for the app tests.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/base/player_renderer.hpp"
#include "app/support/manual_player_runtime.hpp"
#include "app/support/player_model_parts.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/storage/memory_key_value_store.hpp"

namespace qel::app::test {

// Records what the view model asks of the renderer.
class RecordingRenderer final : public PlayerRenderer {
 public:
  // This and the other call lists grow by one entry per call, repeats included, so a test can
  // check order as well as values.
  std::vector<bool> followsCalls;
  std::vector<std::optional<core::SignalRange>> rangeCalls;
  std::vector<media::ViewerColorProfile> profileCalls;
  std::vector<color::TransferFunction> hdrCalls;
  std::vector<color::VideoScopeSettings> scopeSettingsCalls;
  // The two scope handlers are whatever the view model installed last. A test calls them to play
  // the renderer's part, and must do so only after they are set: calling an empty std::function
  // throws.
  std::function<void(platform::FourCharCode)> onScopePixelFormat;
  std::function<void(const color::VideoScopeFrame&)> onScopeFrame;
  // What a capture returns, and what happens while it runs.
  ReviewCaptureResult captureResult = std::unexpected(reviewCaptureErrorCode(media::ReviewCaptureError::unavailable));
  std::function<void()> whileCapturing;
  int captureCalls = 0;

  void setFollowsInputColorContract(bool follows) override { followsCalls.push_back(follows); }
  void setSignalRangeOverride(std::optional<core::SignalRange> range) override { rangeCalls.push_back(range); }
  void setViewerColorProfile(media::ViewerColorProfile profile) override { profileCalls.push_back(profile); }
  // Only the transfer function is kept; the layer and the metadata are dropped.
  void configureHDR(color::TransferFunction transfer, platform::PresentationLayer&,
                    const std::optional<color::HDRMetadata>&) override {
    hdrCalls.push_back(transfer);
  }
  std::vector<std::shared_ptr<const media::NativePlaybackLUT>> lutCalls;
  // Keeps the table alive as long as the recorder, and records a null one as an entry too.
  void setLUT(std::shared_ptr<const media::NativePlaybackLUT> lut) override { lutCalls.push_back(std::move(lut)); }
  // Pictures handed over by the display tick (its thread).
  std::atomic<std::uint64_t> submitted{0};
  // Only the count remains; the recorder keeps no reference to the buffer.
  void submit(std::shared_ptr<platform::PixelBuffer>) override { ++submitted; }
  void resetPresentation(bool) override {}
  // Stays 0 however many pictures are submitted, so tests count `submitted` instead.
  std::uint64_t presentedFrameTotal() const override { return 0; }
  void setScopeSettings(const color::VideoScopeSettings& settings) override { scopeSettingsCalls.push_back(settings); }
  int resetScopeLightCalls = 0;
  void resetScopeLightMaximums() override { ++resetScopeLightCalls; }
  int resetScopeStateCalls = 0;
  void resetScopeState() override { ++resetScopeStateCalls; }
  std::vector<std::optional<core::VTColorPrimaries>> scopePrimariesCalls;
  void setScopeStreamPrimaries(std::optional<core::VTColorPrimaries> primaries) override {
    scopePrimariesCalls.push_back(primaries);
  }
  void setOnScopeFrame(std::function<void(const color::VideoScopeFrame&)> handler) override {
    onScopeFrame = std::move(handler);
  }
  void setOnScopePixelFormat(std::function<void(platform::FourCharCode)> handler) override {
    onScopePixelFormat = std::move(handler);
  }
  // An asio awaitable starts when it is awaited, so a capture that is created but not awaited is
  // not counted.
  asio::awaitable<ReviewCaptureResult> captureReviewFrame() override {
    ++captureCalls;
    // Runs before captureResult is read, so the hook can still change what this same capture
    // returns.
    if (whileCapturing) whileCapturing();
    co_return captureResult;
  }
};

// Answers camera and microphone questions with a scripted status and prompt
// answer, counting the questions.
class ScriptedCaptureAuthorization final : public CaptureAuthorization {
 public:
  explicit ScriptedCaptureAuthorization(CaptureAuthorizationStatus answer = CaptureAuthorizationStatus::authorized,
                                        bool promptAnswer = true)
      : answer(answer), promptAnswer(promptAnswer) {}

  CaptureAuthorizationStatus answer;
  bool promptAnswer;
  // Mutable because status() is const and still has to count.
  mutable int statusQuestions = 0;
  int prompts = 0;

  // The media type is ignored: camera and microphone share one answer.
  CaptureAuthorizationStatus status(CaptureMediaType) const override {
    ++statusQuestions;
    return answer;
  }
  // Leaves `answer` alone: after a granted prompt, status() still returns the scripted value until
  // the test changes it.
  asio::awaitable<bool> requestAccess(CaptureMediaType) override {
    ++prompts;
    co_return promptAnswer;
  }
};

// Holds the parts that the models made from it share. The runtime's renderer factory captures
// `this`, so the rig must stay in place and outlive any use of that factory; moving or copying it
// does not redirect the factory.
struct ViewModelRig {
  std::shared_ptr<platform::ManualExecutor> loop = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::MemoryKeyValueStore> standardDefaults = std::make_shared<platform::MemoryKeyValueStore>();
  // Kept apart from standardDefaults, which goes into the runtime, while this one is passed to
  // PlayerModelParts::create. A test can thus tell which store was written.
  std::shared_ptr<platform::MemoryKeyValueStore> injectedDefaults = std::make_shared<platform::MemoryKeyValueStore>();
  std::shared_ptr<RecordingRenderer> renderer = std::make_shared<RecordingRenderer>();
  bool withRenderer = true;

  PlayerRuntime runtime() {
    auto runtime = manualPlayerRuntime(loop, standardDefaults);
    // withRenderer is read when the factory is called, not when runtime() is, so it can still be
    // changed in between. Each call hands out the same recorder, or null when the flag is off.
    runtime.makeRenderer = [this]() -> std::shared_ptr<PlayerRenderer> { return withRenderer ? renderer : nullptr; };
    return runtime;
  }

  // Each call builds new parts over the same loop, stores and recorder, so a second make() finds
  // what the first one stored, as after a restart.
  std::shared_ptr<PlayerModelParts> make() {
    return PlayerModelParts::create(runtime(), "https://service.test", injectedDefaults);
  }
  // The view model itself, for the tests of its own methods.
  std::shared_ptr<PlayerViewModel> makeModel() { return make()->model(); }
};

}  // namespace qel::app::test
