// The DeckLink output while it runs, on a simulated card's virtual clock:
// the output colour, frames reaching the card and its playback start, the
// full queue, the problem reports, the restarts (stream change, refused mode,
// audio), the timeline's jump thresholds and its pull-in, and the 48 kHz
// audio for the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "app/audio_road/player_audio_road.hpp"
#include "app/base/app_lock_ranks.hpp"
#include "app/outputs/player_deck_link_output_state.hpp"
#include "app/outputs/player_deck_link_sound.hpp"
#include "audio/audio_reconciler.hpp"
#include "decklink_output_rig.hpp"
#include <fmt/format.h>

#include "log_capture.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using capture::DeckLinkPixelFormat;
using core::SignalRange;
using core::VideoColorContract;
using core::VTColorPrimaries;
using core::VTMatrixCoefficients;
using core::VTTransferFunction;
using test::DeckLinkRig;
using test::deckLinkTestCard;
using test::deckLinkTestMode;
using test::deckLinkTestPicture;
namespace dl = test::dl;

constexpr double kFrame = 1.0 / 60.0;

// A rig whose card runs 64x36 (and 96x54) at 60 frames/s, started on the
// 64x36 programme in automatic configuration.
struct RunningRig : DeckLinkRig {
  explicit RunningRig(std::function<bool(std::int64_t, std::int64_t, std::uint32_t, std::uint32_t)> supports = {}) {
    auto card = deckLinkTestCard("Card A", 7, 1, true,
                                 {deckLinkTestMode("36p60", 64, 36, 60, 1), deckLinkTestMode("54p60", 96, 54, 60, 1)});
    card.supports = std::move(supports);
    smallMode = card.modes[0].code;
    largeMode = card.modes[1].code;
    sim->addDevice(std::move(card));
    vm->outputs().refreshDeckLinkDevices();
    setSource(64, 36, 60, 1);
    vm->outputs().enableDeckLinkOutput();
    EXPECT_TRUE(state().isDeckLinkOutputEnabled.value()) << error().value_or("");
  }
  std::size_t scheduledFrames() const { return sim->callsNamed("ScheduleVideoFrame").size(); }
  std::int64_t smallMode = 0;
  std::int64_t largeMode = 0;
};

TEST(DeckLinkFrames, OutputContractByTargetAndWhatTheCardCarries) {
  using T = PlayerOutputColorTarget;
  const VideoColorContract pq{VTColorPrimaries::bt2020, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc,
                              SignalRange::video};
  const VideoColorContract rec709{VTColorPrimaries::bt709, VTTransferFunction::bt709, VTMatrixCoefficients::bt709,
                                  SignalRange::video};
  const auto sdr = [](VTColorPrimaries primaries, VTTransferFunction transfer = VTTransferFunction::bt709,
                      VTMatrixCoefficients matrix = VTMatrixCoefficients::bt709) {
    return VideoColorContract{primaries, transfer, matrix, SignalRange::full};
  };
  struct Case {
    const char* name;
    T target;
    VideoColorContract source;
    VideoColorContract expected;
  };
  const std::vector<Case> cases = {
      {"Rec.709 target", T::rec709SDR, pq, rec709},
      {"PQ target keeps the range",
       T::rec2020PQ,
       sdr(VTColorPrimaries::bt709),
       {VTColorPrimaries::bt2020, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc, SignalRange::full}},
      {"HLG target",
       T::rec2020HLG,
       rec709,
       {VTColorPrimaries::bt2020, VTTransferFunction::hlg, VTMatrixCoefficients::bt2020nc, SignalRange::video}},
      {"match an HDR source", T::matchSource, pq, pq},
      {"match Display P3", T::matchSource, sdr(VTColorPrimaries::displayP3, VTTransferFunction::srgb),
       sdr(VTColorPrimaries::bt709)},
      {"match BT.2020 SDR", T::matchSource, sdr(VTColorPrimaries::bt2020, VTTransferFunction::gamma24),
       sdr(VTColorPrimaries::bt2020, VTTransferFunction::bt709, VTMatrixCoefficients::bt2020nc)},
      {"match EBU 3213", T::matchSource, sdr(VTColorPrimaries::ebu3213),
       sdr(VTColorPrimaries::ebu3213, VTTransferFunction::bt709, VTMatrixCoefficients::bt601)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PlayerOutputs::deckLinkOutputContract(c.target, c.source), c.expected) << c.name;

  // A PQ stream goes out as PQ only on a card with HDR metadata in 'v210'.
  const auto format = capture::DeckLinkVideoFormat::progressive(64, 36, 60, 1);
  struct Limit {
    bool cardHDR;
    std::int32_t pixelFormat;
    bool keepsPQ;
  };
  for (const auto& l : {Limit{true, DeckLinkPixelFormat::yuv10, true}, Limit{false, DeckLinkPixelFormat::yuv10, false},
                        Limit{true, DeckLinkPixelFormat::yuv8, false}}) {
    const capture::DeckLinkOutputFormatState state(format, format, true, l.pixelFormat, std::nullopt, l.cardHDR);
    EXPECT_EQ(state.outputColorContract(pq), l.keepsPQ ? pq : rec709);
  }
}

TEST(DeckLinkFrames, FramesReachTheCardWhichPlaysAfterThree) {
  RunningRig rig;
  EXPECT_EQ(rig.state().selectedPixelFormat.value(), DeckLinkPixelFormat::yuv10);
  for (int i = 0; i < 2; ++i) rig.deliver(10.0 + i * kFrame);
  EXPECT_EQ(rig.scheduledFrames(), 2U);
  EXPECT_TRUE(rig.sim->callsNamed("StartScheduledPlayback").empty());
  rig.deliver(10.0 + 2 * kFrame);
  EXPECT_EQ(rig.sim->callsNamed("StartScheduledPlayback").size(), 1U);
  // A frame of another attempt never reaches the card.
  rig.vm->outputs().deliverDeckLinkVideoFrame(deckLinkTestPicture(), platform::MediaTime::fromSeconds(10.1, 1'000'000),
                                              std::nullopt, rig.generation + 1, rig.attempt);
  EXPECT_EQ(rig.scheduledFrames(), 3U);
  rig.vm->outputs().refreshDeckLinkOutputStats();
  EXPECT_EQ(rig.state().deckLinkOutputStats.value().scheduled, 3U);
}

// The card is called under the outputs' own lock alone: meanwhile another
// thread can take the audio, video and NDI state, never the DeckLink output
// state, which keeps the audio road's blocks out of the sound until the
// frame that anchors the timeline has drained the preroll.
TEST(DeckLinkFrames, TheCardIsCalledUnderTheDeckLinkOutputLockAlone) {
  RunningRig rig;
  auto& outputs = rig.vm->outputs();
  struct Seen {
    bool noOtherLockHere = false;
    bool othersFree = false;
    bool deckLinkHeld = false;
  };
  std::vector<Seen> seen;
  outputs.setDeckLinkSchedulingProbeForTesting([&] {
    const auto takes = [](platform::OrderedMutex& mutex) {
      if (!mutex.try_lock()) return false;
      mutex.unlock();
      return true;
    };
    auto elsewhere = std::async(std::launch::async, [&] {
      return Seen{.noOtherLockHere = false,
                  .othersFree = takes(rig.vm->audioRoad().state().mutex()) && takes(rig.vm->videoRoad().state().mutex()) &&
                                takes(outputs.ndiOutputState().mutex()),
                  .deckLinkHeld = !takes(outputs.deckLinkOutputState().mutex())};
    });
    auto view = elsewhere.get();
    view.noOtherLockHere =
        !platform::holdsOrderedMutexInRange(lock_rank::kAudioState, lock_rank::kDeckLinkOutput - 1) &&
        !platform::holdsOrderedMutexInRange(lock_rank::kDeckLinkOutput + 1, lock_rank::kScope);
    seen.push_back(view);
  });
  for (int i = 0; i < 3; ++i) rig.deliver(10.0 + i * kFrame);
  EXPECT_EQ(rig.scheduledFrames(), 3U);
  ASSERT_EQ(seen.size(), 3U);
  for (const auto& view : seen) {
    EXPECT_TRUE(view.noOtherLockHere);
    EXPECT_TRUE(view.othersFree);
    EXPECT_TRUE(view.deckLinkHeld);
  }
}

TEST(DeckLinkFrames, AFullQueueDropsFramesWithoutAMessage) {
  RunningRig rig;
  for (int i = 0; i < 3; ++i) rig.deliver(10.0 + i * kFrame);
  // The card stops telling its clock, so nothing paces the frames: its
  // queue fills.
  rig.sim->injectFailure("GetScheduledStreamTime", dl::kResultFail);
  for (int i = 3; i < 12; ++i) rig.deliver(10.0 + i * kFrame);
  rig.run();
  rig.vm->outputs().refreshDeckLinkOutputStats();
  EXPECT_GT(rig.state().deckLinkOutputStats.value().dropped, 0U);
  EXPECT_EQ(rig.error(), std::nullopt);
  EXPECT_FALSE(rig.vm->outputs().deckLinkVideoFailureReportedForTesting());
  EXPECT_TRUE(rig.state().isDeckLinkOutputEnabled.value());
}

TEST(DeckLinkFrames, ProblemReportsStopOnceOrForced) {
  struct Case {
    const char* name;
    bool reportedBefore;
    bool stop;
    bool force;
    bool shown;
    bool running;
  };
  const Case cases[] = {
      {"first", false, false, false, true, true},
      {"again", true, false, false, false, true},
      {"forced", true, false, true, true, true},
      {"stopping", true, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningRig rig;
    rig.vm->outputs().setDeckLinkVideoFailureReportedForTesting(c.reportedBefore);
    rig.vm->outputs().reportDeckLinkVideoProblem(rig.generation, rig.attempt, rig.output(), "trouble", c.stop, c.force);
    EXPECT_EQ(rig.error() == std::optional<std::string>("trouble"), c.shown);
    EXPECT_EQ(rig.state().isDeckLinkOutputEnabled.value(), c.running);
  }
  // A report about a card no longer running, or another pipeline, is dropped.
  RunningRig rig;
  rig.vm->outputs().reportDeckLinkVideoProblem(rig.generation, rig.attempt, nullptr, "other", false, true);
  rig.vm->outputs().reportDeckLinkVideoProblem(rig.generation + 1, rig.attempt, rig.output(), "stale", false, true);
  EXPECT_EQ(rig.error(), "other");
}

TEST(DeckLinkFrames, AStreamChangeRestartsInTheNewSizeOnceItHeld) {
  RunningRig rig;
  test_support::LogCapture log(platform::logger("qel.app.playback"));
  double t = 10.0;
  for (int i = 0; i < 3; ++i, t += kFrame) rig.deliver(t);
  const auto before = rig.scheduledFrames();
  // Pictures of a new size while the description still names the old: no
  // restart, and none of them reaches the card, until they held for 1 s.
  for (int i = 0; i < 30; ++i, t += kFrame) {
    rig.deliver(t, deckLinkTestPicture(96, 54));
    rig.base.loop->advance(20ms);
  }
  EXPECT_EQ(rig.scheduledFrames(), before);
  EXPECT_EQ(rig.state().selectedDisplayModeIndex.value(), 0);
  for (int i = 0; i < 30; ++i, t += kFrame) {
    rig.deliver(t, deckLinkTestPicture(96, 54));
    rig.base.loop->advance(20ms);
  }
  rig.run();
  EXPECT_EQ(rig.state().selectedDisplayModeIndex.value(), 1);
  EXPECT_TRUE(rig.state().isDeckLinkOutputEnabled.value()) << rig.error().value_or("");
  const auto lines = log.messages();
  EXPECT_NE(std::ranges::find(lines,
                              "[Player] Reconfiguring Blackmagic output for stream change 64x36@60 fps \u2192 "
                              "96x54@60 fps"),
            lines.end());
  // The card runs the new mode and takes the new pictures.
  const auto enables = rig.sim->callsNamed("EnableVideoOutput");
  ASSERT_FALSE(enables.empty());
  EXPECT_TRUE(enables.back().arguments.starts_with(fmt::format("{:08x}", rig.largeMode))) << enables.back().arguments;
  EXPECT_GT(rig.scheduledFrames(), before);
}

TEST(DeckLinkFrames, ARestartIntoARefusedModeRestoresTheOldOneOnce) {
  std::int64_t refused = 0;
  RunningRig rig([&refused](std::int64_t, std::int64_t mode, std::uint32_t, std::uint32_t) { return mode != refused; });
  refused = rig.largeMode;
  rig.vm->outputs().restartDeckLinkWithMode(capture::DeckLinkVideoFormat::progressive(96, 54, 60, 1), 1,
                                            DeckLinkPixelFormat::yuv10);
  EXPECT_TRUE(rig.state().isDeckLinkOutputEnabled.value());
  EXPECT_EQ(rig.state().selectedDisplayModeIndex.value(), 0);
  const auto text = rig.error().value_or("");
  EXPECT_TRUE(text.starts_with("DeckLink output failed: ")) << text;
  EXPECT_TRUE(text.ends_with(" Restored Blackmagic output at 64x36@60 fps.")) << text;
  const auto state = rig.formatState();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->failedSource());
  EXPECT_EQ(state->failedSource()->format.width, 96);
  EXPECT_EQ(rig.sim->callsNamed("EnableVideoOutput").size(), 2U);  // the first start and the restore
}

TEST(DeckLinkFrames, AnAudioChangeTheCardCannotTakeRestartsKeepingTheMessage) {
  RunningRig rig;
  rig.state().errorMessage.set("keep me");
  const auto first = rig.output();
  rig.vm->outputs().restartDeckLinkForAudioChange();
  EXPECT_EQ(rig.output(), first);  // 2 channels still fit
  rig.setAudioChannels(0);
  rig.vm->outputs().restartDeckLinkForAudioChange();
  EXPECT_NE(rig.output(), first);
  EXPECT_TRUE(rig.state().isDeckLinkOutputEnabled.value());
  EXPECT_FALSE(rig.output()->config().enableAudio);
  EXPECT_EQ(rig.error(), "keep me");
  EXPECT_FALSE(rig.formatState()->restartPending());
}

TEST(DeckLinkFrames, TimestampJumpsReanchorTheTimeline) {
  struct Case {
    const char* name;
    double jump;
    bool reanchors;
  };
  const Case cases[] = {
      {"0.2 s back", -0.2, false},
      {"0.3 s back", -0.3, true},
      {"0.4 s ahead", 0.4, false},
      {"0.6 s ahead", 0.6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningRig rig;
    test_support::LogCapture log(platform::logger("qel.app.playback"));
    double t = 10.0;
    for (int i = 0; i < 3; ++i, t += kFrame) rig.deliver(t);
    rig.vm->outputs().deckLinkOutputState().with([](PlayerDeckLinkOutputState& output) {
      output.sound.preroll().push_back(DeckLinkAudioBlock{
          .samples = std::vector<float>(96, 0.0F), .pts = 1.0, .channels = 2, .sourceLayout = std::nullopt});
    });
    const auto flushes = rig.sim->callsNamed("FlushBufferedAudioSamples").size();
    rig.deliver(t - kFrame + c.jump);
    const auto lines = log.messages();
    const bool reanchored = std::ranges::any_of(lines, [](const std::string& line) {
      return line.starts_with("[Player] Blackmagic timeline re-anchored after a timestamp jump to ");
    });
    EXPECT_EQ(reanchored, c.reanchors);
    EXPECT_EQ(rig.sim->callsNamed("FlushBufferedAudioSamples").size() > flushes, c.reanchors);
    if (c.reanchors)
      EXPECT_TRUE(rig.vm->outputs().deckLinkOutputState().with(
          [](PlayerDeckLinkOutputState& output) { return output.sound.preroll().empty(); }));
  }
}

// A picture whose luma is `value` throughout (8-bit code).
std::shared_ptr<platform::PixelBuffer> flatPicture(std::uint8_t value) {
  auto picture = deckLinkTestPicture();
  for (int y = 0; y < picture->planeHeight(0); ++y)
    for (auto& sample : picture->row(0, y)) sample = value;
  return picture;
}

// The first luma sample of a 'v210' frame as it aired, back in 8 bits.
int firstLuma(const dl::SimulatedAiredFrame& frame) {
  if (frame.bytes.size() < 4) return -1;
  const std::uint32_t word = std::uint32_t(frame.bytes[0]) | std::uint32_t(frame.bytes[1]) << 8 |
                             std::uint32_t(frame.bytes[2]) << 16 | std::uint32_t(frame.bytes[3]) << 24;
  return int((word >> 10) & 0x3FF) >> 2;
}

// Frames that arrive in a burst put the card five frames ahead; the
// timeline then pulls the next frames in to two frames ahead of the
// playhead, into slots that still hold frames. The card must refuse those
// (they are the frames the pull-in means to drop) and never have two frames
// in one slot or a frame written while it waits to air: every slot airs
// once, on time, with the picture scheduled there, in programme order.
TEST(DeckLinkFrames, APullInDropsFramesWithoutReusingASlot) {
  RunningRig rig;
  rig.sim->keepFrameBytes(true);
  double t = 10.0;
  std::uint8_t luma = 20;
  const auto deliver = [&] {
    rig.deliver(t, flatPicture(luma));
    t += kFrame;
    luma = static_cast<std::uint8_t>(luma + 2);
  };
  for (int i = 0; i < 3; ++i) deliver();  // slots 0 to 2; playback starts
  for (int i = 0; i < 3; ++i) deliver();  // the burst: five frames ahead
  for (int i = 0; i < 40; ++i) {
    rig.sim->advance(1, 60);
    rig.run();
    deliver();
  }
  rig.sim->advance(10, 60);
  rig.run();

  std::vector<std::int64_t> slots;
  for (const auto& call : rig.sim->callsNamed("ScheduleVideoFrame")) slots.push_back(std::stoll(call.arguments));
  ASSERT_GE(slots.size(), 20U);
  EXPECT_TRUE(std::ranges::adjacent_find(slots, std::greater_equal<>()) == slots.end())
      << "a slot scheduled twice or out of order";
  EXPECT_LT(slots.size(), 46U) << "the pull-in dropped no frame";

  const auto aired = rig.sim->airedFrames(0);
  ASSERT_EQ(aired.size(), slots.size());
  int last = 0;
  for (std::size_t i = 0; i < aired.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(aired[i].displayTime, slots[i]);
    EXPECT_EQ(aired[i].result, dl::kFrameCompleted);
    const int value = firstLuma(aired[i]);
    EXPECT_GT(value, last) << "a picture out of programme order or written over";
    last = value;
  }
  EXPECT_EQ(rig.error(), std::nullopt);
  EXPECT_TRUE(rig.state().isDeckLinkOutputEnabled.value());
}

// ---- Audio for the card ----

std::vector<std::uint8_t> floatBlock(std::size_t frames, std::int64_t channels) {
  std::vector<float> samples(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25F * std::sin(0.05F * static_cast<float>(i));
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

TEST(DeckLinkAudioForTheCard, ResamplesTo48kHzAndFollowsTheChannelCount) {
  PlayerDeckLinkSound sound;
  const auto at = platform::MediaTime(0, 48000);
  EXPECT_TRUE(sound.resample(floatBlock(480, 2), 0, 2, at).empty());
  EXPECT_TRUE(sound.resample(floatBlock(480, 2), 48000, 0, at).empty());
  const auto same = floatBlock(480, 2);
  EXPECT_EQ(sound.resample(same, 48000, 2, at), same);

  // One second of 44.1 kHz stereo in 10 ms blocks comes out near 48,000
  // frames.
  std::size_t bytes = 0;
  for (int i = 0; i < 100; ++i)
    bytes += sound.resample(floatBlock(441, 2), 44100, 2, platform::MediaTime(i * 441, 44100)).size();
  const double frames = static_cast<double>(bytes) / (2 * sizeof(float));
  EXPECT_NEAR(frames, 48000.0, 2500.0);  // less the converter's own delay
  // Six channels next: the converter's target follows.
  std::size_t sixBytes = 0;
  for (int i = 0; i < 50; ++i) sixBytes += sound.resample(floatBlock(441, 6), 44100, 6, at).size();
  EXPECT_EQ(sixBytes % (6 * sizeof(float)), 0U);
  EXPECT_EQ(sound.resampler()->target().channelCount, 6);
}

TEST(DeckLinkAudioForTheCard, LayoutTagsComeFromTheLayoutName) {
  using Tag = capture::AudioChannelLayoutTag;
  struct Case {
    std::optional<std::string> name;
    std::int64_t channels;
    std::optional<Tag> tag;
  };
  const Case cases[] = {
      {std::nullopt, 1, Tag::mono}, {std::nullopt, 2, std::nullopt}, {"Stereo", 2, Tag::stereo},
      {"5.1", 6, Tag::mpeg51A},     {"5.1", 8, std::nullopt},        {"7.1", 8, Tag::mpeg71C},
  };
  for (const auto& c : cases) {
    std::optional<std::uint32_t> expected;
    if (c.tag) expected = static_cast<std::uint32_t>(*c.tag);
    EXPECT_EQ(deckLinkAudioLayoutTag(c.name, c.channels), expected) << c.name.value_or("none") << " " << c.channels;
  }
}

}  // namespace
}  // namespace qel::app
