// The player's external outputs as one object: today the output test
// signal; the NDI sender, the LUT grading and the DeckLink control follow
// the same road out of the view model.
//
// Threads: the main loop for every method here (its own main-only fields
// abort debug builds when reached from another one). It publishes through
// `PlayerPublisher` and never includes the view model.
#pragma once

#include <memory>
#include <optional>

#include "capture/output_test_audio.hpp"
#include "capture/output_test_hdr.hpp"
#include "capture/output_test_pattern.hpp"
#include "platform/runtime/task.hpp"

namespace qel::capture {
class OutputTestGenerator;
}
namespace qel::media {
class VideoPresenter;
}
namespace qel::app {

class PlayerPublisher;
class PlayerRenderer;
struct PlayerRuntime;

class PlayerOutputs final : public std::enable_shared_from_this<PlayerOutputs> {
 public:
  struct Links {
    PlayerPublisher& publisher;
    const PlayerRuntime& runtime;
    // The test signal's pictures are shown in the player's own view too.
    std::shared_ptr<PlayerRenderer> renderer;
    media::VideoPresenter& presenter;
  };

  static std::shared_ptr<PlayerOutputs> create(Links links);
  PlayerOutputs(const PlayerOutputs&) = delete;
  PlayerOutputs& operator=(const PlayerOutputs&) = delete;

  // The output test signal.
  void startOutputTest();
  void configureOutputTest(std::optional<capture::OutputTestPattern> pattern,
                           std::optional<capture::OutputTestAudio> audio, std::optional<capture::OutputTestHDR> hdr);
  void stopOutputTest();
  void refreshOutputTestStats();
  const std::shared_ptr<capture::OutputTestGenerator>& outputTestGenerator() const;

 private:
  using TaskHandle = std::optional<platform::Task<void>>;

  explicit PlayerOutputs(Links links);
  void assertOnMainLoop() const;

  Links links_;
  // Main loop only.
  std::shared_ptr<capture::OutputTestGenerator> outputTestGenerator_;
  TaskHandle outputTestStatsTask_;
};

}  // namespace qel::app
