// A view model with a simulated DeckLink API installed, on one manual
// executor: the card's clock is virtual, the output test generator runs on
// the same executor, and a pipeline identity is current so frames and hops
// are accepted.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/outputs/player_outputs.hpp"
#include "app/support/player_model_parts.hpp"
#include "app_test_support.hpp"
#include "capture/decklink_output_device.hpp"
#include "capture/decklink_output_format_state.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "capture/output_test_generator.hpp"
#include "color/video_color_signal.hpp"
#include "core/review_frame_reference.hpp"
#include "platform/decklink/decklink_runtime.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::app::test {

namespace dl = platform::decklink;

// A progressive mode of `width`×`height` at timeScale/frameDuration.
inline dl::SimulatedMode deckLinkTestMode(std::string name, std::int64_t width, std::int64_t height,
                                          std::int64_t timeScale, std::int64_t frameDuration) {
  // The counter steps before it is read, so the first mode gets 0x6d000001 and no two modes built
  // here share a code, even across cards. A local static of an inline function is one object for
  // the whole test binary, so the codes a test sees depend on what ran earlier: read them from the
  // returned mode rather than writing them out.
  static std::int64_t nextCode = 0x6d000000;
  return dl::SimulatedMode{.code = ++nextCode,
                           .name = std::move(name),
                           .width = width,
                           .height = height,
                           .frameDuration = frameDuration,
                           .timeScale = timeScale};
}

inline dl::SimulatedDeviceDescription deckLinkTestCard(std::string name, std::int64_t id, std::int64_t connections,
                                                       bool hdr, std::vector<dl::SimulatedMode> modes) {
  dl::SimulatedDeviceDescription card;
  card.displayName = std::move(name);
  card.persistentID = id;
  card.videoOutputConnections = connections;
  card.supportsHDRMetadata = hdr;
  card.maximumAudioChannels = 16;
  card.modes = std::move(modes);
  return card;
}

// A small BT.709 video-range 4:2:0 picture, tagged.
inline std::shared_ptr<platform::PixelBuffer> deckLinkTestPicture(
    int width = 64, int height = 36,
    core::VideoColorContract contract = {core::VTColorPrimaries::bt709, core::VTTransferFunction::bt709,
                                         core::VTMatrixCoefficients::bt709, core::SignalRange::video}) {
  // 4:2:0 halves the chroma in both directions, so the default 64×36 gives 32×18 chroma samples;
  // keep custom sizes even.
  auto buffer = platform::PixelBuffer::create(platform::fourCC("420v"), width, height);
  // The contract is attached before the picture is handed out, so a test gets other colour tags by
  // passing a contract, not by changing the buffer later.
  color::VideoColorSignal::attach(contract, **buffer);
  return *buffer;
}

// Member order matters here. Members are destroyed in reverse, so the model goes first, then the
// base rig with its loop, then the installation, and the simulated card last.
struct DeckLinkRig {
  std::shared_ptr<dl::SimulatedDeckLink> sim = std::make_shared<dl::SimulatedDeckLink>();
  dl::DeckLinkRuntime::Installation installation = dl::DeckLinkRuntime::install(sim);
  ViewModelRig base;
  std::shared_ptr<test::PlayerModelParts> vm;
  platform::Uuid attempt = platform::Uuid::generate();
  std::uint64_t generation = 0;

  DeckLinkRig() {
    auto runtime = base.runtime();
    // The seams factory must be in the runtime before the model is created from it. The lambda
    // keeps its own copy of the loop pointer, so it does not depend on the rig's address.
    runtime.makeOutputTestSeams = [loop = base.loop] {
      capture::OutputTestGeneratorSeams seams;
      seams.queue = loop.get();
      // Answers -1 whatever it is asked, so no real inhibitor request leaves the test.
      seams.inhibitorRequest = [](const auto&, const std::string&) { return -1; };
      return seams;
    };
    vm = test::PlayerModelParts::create(runtime, "https://service.test", base.injectedDefaults);
    // One generation and attempt pair is shared by the session, the audio road and each later
    // deliver() call. The generation is known only once the session has begun it, which fixes the
    // order of these steps.
    generation = vm->session().beginNewPipelineGeneration(attempt);
    vm->session().setActiveConnectionAttempt(attempt);
    vm->audioRoad().setAudioIdentity(generation, attempt);
  }
  ~DeckLinkRig() {
    // Both outputs are stopped while the model, the loop and the card are still alive.
    vm->outputs().stopOutputTest();
    vm->outputs().stopDeckLinkOutput();
    // Arrivals the card's hot-plug thread is still delivering post to the
    // loop, which goes before the card: let them land first.
    sim->waitForHotPlug();
    base.loop->runUntilIdle();
  }

  PlayerPublishedState& state() { return vm->published(); }
  std::optional<std::string> error() { return state().errorMessage.value(); }
  // Work posted to the loop waits until a test calls this, so a test can look at the state before
  // and after a hop.
  void run() { base.loop->runUntilIdle(); }

  // The programme as the decode step names it.
  void setSource(std::int64_t width, std::int64_t height, std::int64_t numerator, std::int64_t denominator) {
    vm->videoRoad().state().with([&](PlayerVideoState& video) {
      // Starts from a blank reference, so fields not set here go back to their defaults on each
      // call. The rate is a fraction: 30000 over 1001 is about 29.97 frames a second.
      core::ReviewFrameReference reference;
      reference.sourceWidth = width;
      reference.sourceHeight = height;
      reference.rateNumerator = numerator;
      reference.rateDenominator = denominator;
      video.reviewSourceReference = reference;
      video.advertisedVideoBitDepth = 8;  // as the decode step says for the test pictures
    });
  }
  void setAudioChannels(std::int64_t channels) {
    vm->audioRoad().state().with([&](PlayerAudioState& audio) { audio.configuredAudioChannels = channels; });
  }
  std::shared_ptr<capture::DeckLinkOutputDevice> output() {
    return vm->outputs().deckLinkOutputState().with([](PlayerDeckLinkOutputState& o) { return o.deckLinkOutput; });
  }
  // Copies the format out, so the test can compare it after the state has been released; nullopt
  // means no format is held.
  std::optional<capture::DeckLinkOutputFormatState> formatState() {
    return vm->outputs().deckLinkOutputState().with(
        [](PlayerDeckLinkOutputState& o) -> std::optional<capture::DeckLinkOutputFormatState> {
          if (!o.deckLinkVideoFormat) return std::nullopt;
          return *o.deckLinkVideoFormat;
        });
  }
  void refreshAndSelect(std::int64_t index = 0) {
    // The list is refreshed before the selection so that the index refers to the current devices.
    // The loop is not run here; call run() for anything these steps post.
    vm->outputs().refreshDeckLinkDevices();
    vm->outputs().applyDeckLinkDeviceSelection(index);
  }
  // One frame of the current pipeline at `seconds`.
  void deliver(double seconds, std::shared_ptr<platform::PixelBuffer> picture = deckLinkTestPicture(),
               std::optional<core::ReviewFrameReference> reference = std::nullopt) {
    // Without a reference the frame takes the one setSource stored, so one setSource call serves
    // many frames. A reference passed in applies to this frame alone and leaves the stored one as
    // it was.
    if (!reference)
      reference = vm->videoRoad().state().with([](PlayerVideoState& video) { return video.reviewSourceReference; });
    // Times are in millionths of a second: 0.04 becomes 40,000 ticks. The default picture is made
    // anew on each call, so frames delivered without one do not share a buffer.
    vm->outputs().deliverDeckLinkVideoFrame(std::move(picture), platform::MediaTime::fromSeconds(seconds, 1'000'000),
                                            reference, generation, attempt);
  }
};

}  // namespace qel::app::test
