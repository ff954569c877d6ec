// The audio player on the virtual device and virtual time: lifecycle and
// graph recovery, the write path, and the buffer plans sample by sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "media/audio_player.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "support/log_capture.hpp"

namespace qel::media {
namespace {

using namespace std::chrono_literals;
using platform::MediaTime;
using platform::audio::FakeSystemSleepMonitor;
using platform::audio::VirtualAudioDevice;

// A recognisable signal: frame k of the source, channel c.
float audioPlayerTestSignal(std::int64_t k, std::int64_t c) {
  // The modulo and the added 1 keep the value between 0.0001 (k = 0) and 0.9973, so no frame is
  // ever zero and tests can tell signal from silence by an exact comparison. Neighbouring frames
  // differ by 0.0001 except at the wrap after 9973 frames, which makes a shift by a single frame
  // visible.
  const float v = static_cast<float>((k % 9973) + 1) / 10000.0f;
  // The opposite sign on the other channels shows up swapped or misaligned channels.
  return c == 0 ? v : -v;
}

// Builds interleaved float frames that continue the signal at firstFrame. Two packets with
// consecutive ranges therefore join without a seam, whatever timestamps they are later given.
std::vector<std::uint8_t> audioPlayerTestPacket(std::int64_t firstFrame, std::int64_t frames, std::int64_t channels) {
  std::vector<float> samples(static_cast<std::size_t>(frames * channels));
  for (std::int64_t i = 0; i < frames; ++i) {
    for (std::int64_t c = 0; c < channels; ++c) samples[i * channels + c] = audioPlayerTestSignal(firstFrame + i, c);
  }
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// With a timescale of 48000 the frame number is the timestamp's value, so no rounding enters the
// placement checks.
MediaTime audioPlayerTestPts(std::int64_t frame) { return MediaTime(frame, 48000); }

// Everything a player needs, on virtual time: nothing moves until the loop is advanced. The order
// of the members matters. The device is built on the loop, and the player gets plain pointers to
// the device and the sleep monitor, so it is declared after them and its own reference goes before
// they do.
struct AudioPlayerTestRig {
  std::shared_ptr<platform::ManualExecutor> loop = std::make_shared<platform::ManualExecutor>();
  VirtualAudioDevice device;
  FakeSystemSleepMonitor sleep;
  std::shared_ptr<MediaPlaybackClock> clock;
  std::shared_ptr<AudioPlayer> player;
  // The next source frame to write, used both for the signal and for the timestamp, so packets
  // from writePacket() are contiguous. A test that calls write() directly does not move it.
  std::int64_t writtenFrames = 0;

  explicit AudioPlayerTestRig(std::int64_t channels = 2, bool withClock = false)
      : device(*loop, platform::audio::VirtualAudioDeviceOptions{.channels = channels}) {
    if (withClock) clock = std::make_shared<MediaPlaybackClock>(0.2, loop->clocks());
    AudioPlayer::Options options;
    options.channelCount = channels;
    options.playbackClock = clock;
    player = AudioPlayer::create(options, {loop, &device, &sleep, {}});
  }

  void writePacket(std::int64_t frames = 960) {
    // The packet must have as many channels as the player's format. Before a format exists the
    // stereo default is used.
    const auto channels = player->snapshot().outputFormat ? player->snapshot().outputFormat->channelCount : 2;
    player->write(audioPlayerTestPacket(writtenFrames, frames, channels), audioPlayerTestPts(writtenFrames));
    writtenFrames += frames;
  }
  // Real-time pace: a 20 ms packet every 20 ms of virtual time.
  void play(platform::Duration duration) {
    // A duration that is no multiple of 20 ms is rounded up to whole packets: 50 ms would write
    // three and advance 60 ms.
    for (auto left = duration; left > platform::Duration::zero(); left -= 20ms) {
      writePacket();
      loop->advance(20ms);
    }
  }
};

TEST(AudioPlayerLifecycle, Table) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  // Each case builds its own rig, so no state passes from one to the next and their order does not
  // matter.
  const std::vector<Case> cases = {
      {"start on a running player does nothing",
       [] {
         AudioPlayerTestRig rig;
         ASSERT_TRUE(rig.player->start());
         const auto generation = rig.player->snapshot().graphGeneration;
         ASSERT_TRUE(rig.player->start());
         // A restart would show as a new generation, a rebuilt graph as a second stream; both are
         // ruled out.
         EXPECT_EQ(rig.player->snapshot().graphGeneration, generation);
         EXPECT_EQ(rig.device.streamsOpened(), 1);
       }},
      {"a format failure leaves it stopped without observers",
       [] {
         // Zero channels admit no output format, so start() fails before there is an engine to
         // run.
         AudioPlayerTestRig rig(0);
         const auto started = rig.player->start();
         ASSERT_FALSE(started);
         EXPECT_EQ(started.error().description(), "Audio output format creation failed.");
         EXPECT_FALSE(rig.player->snapshot().running);
         EXPECT_EQ(rig.sleep.observerCount(), 0u);
       }},
      {"an engine that does not start is reported with its reason",
       [] {
         AudioPlayerTestRig rig;
         rig.device.refuseStarts(1);
         const auto started = rig.player->start();
         ASSERT_FALSE(started);
         EXPECT_EQ(started.error().description(), "Audio engine start failed: the device refused to start");
         EXPECT_FALSE(rig.player->isRunning());
       }},
      {"deferred playback waits for the first write",
       [] {
         AudioPlayerTestRig rig;
         ASSERT_TRUE(rig.player->start());
         EXPECT_EQ(rig.sleep.observerCount(), 1u);
         // Time alone must not start playback: the graph stands, but not one buffer is scheduled
         // until audio arrives.
         rig.loop->advance(100ms);
         EXPECT_TRUE(rig.player->snapshot().hasGraph);
         EXPECT_FALSE(rig.player->snapshot().playbackStarted);
         EXPECT_EQ(rig.player->snapshot().scheduledFrames, 0);
         rig.writePacket();
         EXPECT_TRUE(rig.player->snapshot().playbackStarted);
         // One packet of 960 frames is enough to schedule three buffers of 1024. What the packet
         // cannot fill is silence.
         EXPECT_EQ(rig.player->snapshot().scheduledFrames, 3 * 1024);
       }},
      {"setDelay clamps and ignores an unchanged value",
       [] {
         AudioPlayerTestRig rig;
         // The range is 0 to 2000 ms. Values that are not finite become 0, so infinity is not
         // clamped to the upper end as 3000 is.
         for (const auto& [asked, stored] : std::vector<std::pair<double, double>>{
                  {3000, 2000}, {-5, 0}, {std::nan(""), 0}, {120, 120}, {INFINITY, 0}}) {
           rig.player->setDelay(asked);
           EXPECT_EQ(rig.player->snapshot().delayMs, stored) << asked;
         }
         ASSERT_TRUE(rig.player->start());
         // A delay of 50 ms primes 2400 frames. With the packet of 960, less 3072 scheduled, 288
         // frames stay in the ring. A needless restart would disturb that rest and change the
         // generation.
         rig.player->setDelay(50);
         rig.writePacket();
         const auto before = rig.player->snapshot();
         rig.player->setDelay(50);
         const auto after = rig.player->snapshot();
         EXPECT_EQ(after.ringSamples, before.ringSamples);
         EXPECT_EQ(after.graphGeneration, before.graphGeneration);
       }},
      {"five failed attempts, exhausted, then a write recovers at once",
       [] {
         AudioPlayerTestRig rig;
         test_support::LogCapture capture(platform::logger("qel.media.audioplayer"));
         ASSERT_TRUE(rig.player->start());
         rig.writePacket();
         // More refusals than there are attempts, so recovery has to end by giving up and not by a
         // lucky start.
         rig.device.refuseStarts(100);
         rig.device.failStream();
         // Attempts at 0, 0.1, 0.3, 0.7 and 1.5 s after the change.
         rig.loop->advance(1400ms);
         auto failures = std::count_if(capture.messages().begin(), capture.messages().end(), [](const std::string& m) {
           return m.starts_with("Audio graph recovery attempt");
         });
         // The waits double: 0.1, 0.2, 0.4, then 0.8 s. At 1.4 s four attempts have failed and the
         // fifth is still 0.1 s away.
         EXPECT_EQ(failures, 4);
         // Long enough for the fifth attempt and for a sixth, had the doubling gone on (1.6 s
         // later, at 3.1 s). The count of five shows that the retries stop.
         rig.loop->advance(5s);
         failures = std::count_if(capture.messages().begin(), capture.messages().end(),
                                  [](const std::string& m) { return m.starts_with("Audio graph recovery attempt"); });
         EXPECT_EQ(failures, 5);
         EXPECT_EQ(capture.messages().back(), "Audio graph recovery exhausted after audio-engine configuration change");
         EXPECT_NE(std::find(capture.messages().begin(), capture.messages().end(),
                             "Audio graph recovery attempt 1 failed: Audio engine start failed: the device refused "
                             "to start"),
                   capture.messages().end());
         EXPECT_FALSE(rig.player->snapshot().hasGraph);
         EXPECT_FALSE(rig.player->snapshot().recoveryScheduled);
         rig.device.refuseStarts(0);
         // With no attempt scheduled any more, arriving audio is what sets off the next one. It is
         // posted to the loop, hence the run until idle before the graph is checked.
         rig.writePacket();
         rig.loop->runUntilIdle();
         EXPECT_TRUE(rig.player->snapshot().hasGraph);
         EXPECT_EQ(capture.messages().back(), "Audio graph recovered after audio arrived without a valid graph");
         // What waited without a graph is not played late: the next write starts afresh.
         EXPECT_FALSE(rig.player->snapshot().playbackStarted);
         rig.writePacket();
         EXPECT_TRUE(rig.player->snapshot().playbackStarted);
       }},
      {"an attempt that fires after stop does nothing",
       [] {
         AudioPlayerTestRig rig;
         ASSERT_TRUE(rig.player->start());
         // Just one refusal: the device would accept the second attempt, so an attempt that
         // outlived stop() would be seen as an opened stream and a graph.
         rig.device.refuseStarts(1);
         rig.device.failStream();
         rig.loop->runUntilIdle();  // the immediate attempt fails, the next waits 0.1 s
         EXPECT_TRUE(rig.player->snapshot().recoveryScheduled);
         const auto opened = rig.device.streamsOpened();
         rig.player->stop();
         // Well past the 0.1 s at which the pending attempt was due.
         rig.loop->advance(2s);
         EXPECT_EQ(rig.device.streamsOpened(), opened);
         EXPECT_FALSE(rig.player->snapshot().hasGraph);
         EXPECT_EQ(rig.sleep.observerCount(), 0u);
       }},
      {"a stale configuration change is ignored",
       [] {
         AudioPlayerTestRig rig;
         ASSERT_TRUE(rig.player->start());
         rig.writePacket();
         rig.device.changeDefaultOutput();  // posted with the current generation
         rig.player->setDelay(40);          // playback restarts under a new one first
         rig.loop->runUntilIdle();
         // The change carries the generation from before setDelay() and is dropped. The count of
         // one also shows that a new delay restarts playback on the stream already open.
         EXPECT_EQ(rig.device.streamsOpened(), 1);
         // The same event again, now with no restart in between: its generation matches, and the
         // graph is rebuilt on a second stream.
         rig.device.changeDefaultOutput();
         rig.loop->runUntilIdle();
         EXPECT_EQ(rig.device.streamsOpened(), 2);
         EXPECT_TRUE(rig.player->snapshot().hasGraph);
       }},
      {"sleep tears down and ignores writes, wake rebuilds at once",
       [] {
         AudioPlayerTestRig rig;
         ASSERT_TRUE(rig.player->start());
         rig.writePacket();
         rig.sleep.simulateSleep();
         rig.loop->runUntilIdle();
         EXPECT_FALSE(rig.player->snapshot().hasGraph);
         EXPECT_TRUE(rig.player->snapshot().platformSuspended);
         // Without a graph a write would normally set off a recovery. During sleep it must neither
         // do that nor leave audio in the ring, and the second that follows would give a wrongly
         // scheduled retry time to run.
         rig.writePacket();
         rig.loop->advance(1s);
         EXPECT_EQ(rig.player->snapshot().ringSamples, 0);
         EXPECT_FALSE(rig.player->snapshot().hasGraph);
         rig.sleep.simulateWake();
         rig.loop->runUntilIdle();
         EXPECT_TRUE(rig.player->snapshot().hasGraph);
         EXPECT_FALSE(rig.player->snapshot().playbackStarted);  // timing was reset: waits for a write
       }},
      {"nine channels give a discrete format",
       [] {
         AudioPlayerTestRig rig(9);
         ASSERT_TRUE(rig.player->start());
         const auto format = rig.player->snapshot().outputFormat;
         ASSERT_TRUE(format);
         EXPECT_EQ(format->channelCount, 9);
         EXPECT_FALSE(format->layout);
         // The counterpart with a known layout, which shows that the missing layout above comes
         // from the channel count.
         AudioPlayerTestRig six(6);
         ASSERT_TRUE(six.player->start());
         EXPECT_EQ(six.player->snapshot().outputFormat->layout->tag, platform::audio::AudioLayoutTag::mpeg51A);
       }},
  };
  for (const auto& c : cases) {
    // A failed ASSERT returns from the case's lambda alone, so the later cases still run. The
    // trace names the case the failure belongs to.
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST(AudioPlayerWritePath, PrimesTheDelayAsSilence) {
  AudioPlayerTestRig rig;
  // 120 ms at 48 kHz are 5760 frames of priming, the figure the checks below are built on.
  rig.player->setDelay(120);
  ASSERT_TRUE(rig.player->start());
  rig.writePacket(960);
  // 5760 frames of silence, the packet, less the three buffers scheduled.
  EXPECT_EQ(rig.player->snapshot().ringSamples, (5760 + 960 - 3072) * 2);
  // Virtual time has stood still since the write, so the capture misses nothing of the playback
  // even though it is switched on after it.
  rig.device.captureToMemory(true);
  rig.loop->advance(200ms);
  const auto& out = rig.device.capturedSamples();
  // An index into interleaved samples, hence the halving below to get frames. The exact comparison
  // with zero works because the signal's first frame is 0.0001 and the priming is true silence.
  const auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.0f; }) - out.begin();
  // Playback began within the first callback; the packet follows 120 ms later.
  EXPECT_GE(first / 2, 5760);
  EXPECT_LT(first / 2, 5760 + 480);
  EXPECT_FLOAT_EQ(out[first], audioPlayerTestSignal(0, 0));
}

TEST(AudioPlayerWritePath, PlacesPacketsOnTheTimeline) {
  struct Case {
    const char* name;
    std::int64_t secondOffset;  // frames after the first packet's timestamp
    std::int64_t trimmed;
    std::int64_t ringGrowth;  // frames
  };
  // The second packet always holds 960 frames; just its timestamp differs. At 480 its first half
  // overlaps and is skipped, leaving 480. At 1440 a gap of 480 frames is filled first, making
  // 1440. Equal timestamps are not taken for a full overlap: the packet is appended whole.
  for (const Case c : {Case{"equal timestamps end to end", 0, 0, 960}, Case{"contiguous", 960, 0, 960},
                       Case{"overlap skipped and counted", 480, 480, 480}, Case{"gap filled", 1440, 0, 1440}}) {
    SCOPED_TRACE(c.name);
    AudioPlayerTestRig rig;
    // 4800 primed frames and the first packet, less 3072 scheduled, leave 2688 in the ring. The
    // second write's growth can then be read directly, with no buffer taking part of it.
    rig.player->setDelay(100);  // the three buffers come out of the priming
    ASSERT_TRUE(rig.player->start());
    rig.player->write(audioPlayerTestPacket(0, 960, 2), audioPlayerTestPts(0));
    const auto before = rig.player->snapshot();
    rig.player->write(audioPlayerTestPacket(960, 960, 2), audioPlayerTestPts(c.secondOffset));
    const auto after = rig.player->snapshot();
    EXPECT_EQ(after.trimmedFrames - before.trimmedFrames, c.trimmed);
    EXPECT_EQ((after.ringSamples - before.ringSamples) / 2, c.ringGrowth);
    EXPECT_EQ(after.graphGeneration, before.graphGeneration);
  }
}

TEST(AudioPlayerWritePath, AJumpRestartsUnderANewGeneration) {
  AudioPlayerTestRig rig;
  rig.player->setDelay(20);
  ASSERT_TRUE(rig.player->start());
  rig.play(200ms);
  const auto before = rig.player->snapshot();
  // 28800 frames beyond the expected timestamp is too far to be filled as a gap, unlike the 480
  // frames of the placement test. The player starts its timeline over at this packet.
  rig.player->write(audioPlayerTestPacket(0, 960, 2), audioPlayerTestPts(rig.writtenFrames + 28800));  // +0.6 s
  const auto after = rig.player->snapshot();
  EXPECT_NE(after.graphGeneration, before.graphGeneration);
  EXPECT_TRUE(after.playbackStarted);
  EXPECT_EQ(after.scheduledFrames, 3072);
  // Primed again: 20 ms of silence and the packet, less three buffers.
  EXPECT_EQ(after.ringSamples, std::max<std::int64_t>(960 + 960 - 3072, 0) * 2);
  // The timeline counts from the new packet's first frame and leaves the priming out: 960 frames
  // of packet and 1152 of silent fill give 2112, which is 3072 scheduled less 960 primed.
  EXPECT_EQ(after.timeline->queuedEnd, 960 + (3072 - 1920));
}

TEST(AudioPlayerWritePath, AnEmptyRingPlaysSilenceAndAdvancesQueuedEnd) {
  AudioPlayerTestRig rig;
  ASSERT_TRUE(rig.player->start());
  rig.writePacket(960);
  // The first buffer holds the packet and 64 frames of fill; two silent ones follow.
  EXPECT_EQ(rig.player->snapshot().timeline->queuedEnd, 3072);
  // 500 ms are 24000 frames of playback with nothing arriving. The bound below, 20 buffers or
  // 20480 frames, leaves room for the buffer under way.
  rig.loop->advance(500ms);
  const auto s = rig.player->snapshot();
  EXPECT_GT(s.scheduledFrames, 3072 + 20 * 1024);
  // The two are equal because no delay was set: without priming each scheduled frame counts on the
  // timeline, silence included.
  EXPECT_EQ(s.timeline->queuedEnd, s.scheduledFrames);
  // The next contiguous packet lands right behind what was played.
  const auto trimmed = s.trimmedFrames;
  // The timestamp 960 lies far behind queuedEnd by now. Judged by that alone the packet would be
  // trimmed as late, and after a dry spell all later audio with it. It has to be kept whole.
  rig.player->write(audioPlayerTestPacket(960, 960, 2), audioPlayerTestPts(960));
  EXPECT_EQ(rig.player->snapshot().trimmedFrames, trimmed);
  EXPECT_EQ(rig.player->snapshot().ringSamples, 960 * 2);
}

TEST(AudioPlayerWritePath, PlayoutLeadMovesAtMost64FramesABuffer) {
  AudioPlayerTestRig rig;
  rig.player->setDelay(100);
  ASSERT_TRUE(rig.player->start());
  rig.play(100ms);
  rig.player->setPlayoutLead(10);  // 480 frames more lead, taken by reading less
  rig.loop->runUntilIdle();
  std::int64_t previous = rig.player->snapshot().appliedPlayoutLeadFrames;
  // Setting the lead changes nothing by itself. It is applied as buffers are planned, and none has
  // been since the call.
  EXPECT_EQ(previous, 0);
  // 480 frames at 64 a buffer need eight buffers. Thirty packets are 28800 frames, about 28
  // buffers, so the lead has time to arrive and to show that it stops at 480.
  for (int i = 0; i < 30; ++i) {
    rig.play(20ms);
    const auto applied = rig.player->snapshot().appliedPlayoutLeadFrames;
    EXPECT_LE(applied - previous, 64 * 2);  // at most two buffers per packet
    previous = applied;
  }
  EXPECT_EQ(previous, 480);
}

TEST(AudioPlayerWritePath, MutedPlaysSilence) {
  AudioPlayerTestRig rig;
  rig.device.captureToMemory(true);
  ASSERT_TRUE(rig.player->start());
  // Muted before the first write, so no audible buffer can already be scheduled when the check
  // begins.
  rig.player->setMuted(true);
  rig.play(200ms);
  const auto& out = rig.device.capturedSamples();
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
  rig.player->setMuted(false);
  rig.play(200ms);
  // This searches the whole capture, the muted part too. As that part was found to be all zero, a
  // non-zero sample must come from after the unmuting.
  EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; }));
}

// The buffer plans, sample by sample: the node's output is found in the
// capture from the first non-zero frame (the source never is zero).
struct AudioPlayerPlanRig : AudioPlayerTestRig {
  AudioPlayerPlanRig() {
    // Capturing starts before the player does, so the first source frame is in the capture and can
    // serve as the reference point for out().
    device.captureToMemory(true);
    player->setDelay(200);  // deep enough never to run dry
    EXPECT_TRUE(player->start());
    play(400ms);
  }
  // Maps a frame counted from the start of playback to the captured sample. Node frame 9600 is
  // source frame 0, after 200 ms of priming, and lies at `first`. Node frame 10624 on channel 1 is
  // therefore sample first + 2049.
  float out(std::int64_t nodeFrame, std::int64_t c) {
    const auto& samples = device.capturedSamples();
    // Searched once and kept: the capture grows at its end, so the position stays valid. It needs
    // some audio to have been captured already.
    if (first < 0)
      first = std::find_if(samples.begin(), samples.end(), [](float v) { return v != 0.0f; }) - samples.begin();
    return samples[static_cast<std::size_t>(first + (nodeFrame - 9600) * 2 + c)];
  }
  std::ptrdiff_t first = -1;
};

TEST(AudioPlayerPlans, AHoldOf4000Frames) {
  AudioPlayerPlanRig rig;
  // The next buffer scheduled starts at node frame S, which is source frame
  // S − 9600 (the 200 ms of priming).
  const auto s = rig.player->snapshot().scheduledFrames;
  // As the follower serves a hold of 4000 frames: 1024 at a time.
  using D = AudioClockFollower::Decision;
  // One decision is used per buffer, and 3 × 1024 + 928 make 4000. The fourth buffer has 96 frames
  // left, exactly the length of the fade-in.
  rig.player->forceNextDecisionsForTesting({D::hold(1024), D::hold(1024), D::hold(1024), D::hold(928)});
  rig.play(300ms);
  const auto src = s - 9600;
  for (std::int64_t c = 0; c < 2; ++c) {
    for (std::int64_t i = 0; i < 5 * 1024; ++i) {
      // Silence is the default; it remains for frames 240 to 3999 of the hold.
      float expected = 0;
      if (i < 240) {
        // The fade-out runs from 240/241 down to 1/241, so it joins full level before it and
        // silence after it without repeating either.
        expected = (1 - static_cast<float>(i + 1) / 241) * audioPlayerTestSignal(src + i, c);
      } else if (i >= 3 * 1024 + 928) {
        const auto j = i - (3 * 1024 + 928);
        // The source resumes at src, not at src + 240: the frames heard in the fade-out were not
        // consumed and are played again. The gain climbs from 1/97 to 96/97 and then stays at 1.
        expected = audioPlayerTestSignal(src + j, c) * (j < 96 ? static_cast<float>(j + 1) / 97 : 1.0f);
      }
      // One frame of misplacement changes the signal by 0.0001, a hundred times the tolerance,
      // which still covers the rounding of the fades.
      ASSERT_NEAR(rig.out(s + i, c), expected, 1e-6) << "frame " << i << " channel " << c;
    }
  }
}

TEST(AudioPlayerPlans, ADropOf1000Frames) {
  AudioPlayerPlanRig rig;
  const auto s = rig.player->snapshot().scheduledFrames;
  rig.player->forceNextDecisionsForTesting({AudioClockFollower::Decision::drop(1000)});
  rig.play(200ms);
  const auto src = s - 9600;
  for (std::int64_t c = 0; c < 2; ++c) {
    for (std::int64_t i = 0; i < 2 * 1024; ++i) {
      // The source continues 1000 frames further on, and everything after the crossfade is that
      // later audio at full level.
      float expected = audioPlayerTestSignal(src + 1000 + i, c);
      if (i < 240) {
        const float k = static_cast<float>(i + 1) / 241;
        // Over 240 frames the audio that would have followed fades out while the audio behind the
        // drop fades in. The weights sum to 1, from 1/241 of the new at i = 0 to 240/241 at i =
        // 239.
        expected = (1 - k) * audioPlayerTestSignal(src + i, c) + k * expected;
      }
      ASSERT_NEAR(rig.out(s + i, c), expected, 1e-6) << "frame " << i << " channel " << c;
    }
  }
  // Frames dropped by a plan are counted together with those trimmed on writing, hence a lower
  // bound and not an exact value.
  EXPECT_GE(rig.player->snapshot().trimmedFrames, 1000);
}

TEST(AudioPlayerPlans, HoldsNeverGrowTheRingPastWhatARunNeeds) {
  // Holds steered by the sender's timestamps, one after another: each asks
  // for more room than the last.
  AudioPlayerTestRig rig;
  ASSERT_TRUE(rig.player->start());
  rig.play(200ms);
  for (int i = 0; i < 3; ++i) {
    // Four seconds of held silence while audio keeps arriving; each buffer
    // of the hold asks for the ring's content, the pending hold and 0.6 s.
    rig.player->editClockFollowerForTesting([](AudioClockFollower& f) { f.pendingHoldFrames = 4 * 48000; });
    // 188 buffers of 1024 are 192512 frames, just enough to cover the 192000 of a four-second
    // hold.
    rig.player->forceNextDecisionsForTesting(
        std::vector<AudioClockFollower::Decision>(188, AudioClockFollower::Decision::hold(1024)));
    rig.play(5s);
  }
  const auto s = rig.player->snapshot();
  // The three holds leave about 577000 frames unread, more than twice the limit of 273600 frames.
  // Equality shows that the ring grew to its limit and no further.
  EXPECT_EQ(s.ringCapacity, rig.player->ringCapacityLimit());
  EXPECT_EQ(rig.player->ringCapacityLimit(), 2 * (52800 + 192000 + 28800));
  // Past the limit the ring keeps its newest audio.
  EXPECT_GT(s.overwrittenSamples, 0);
}

TEST(AudioPlayerNullOutput, PlaysInRealTimeOnASerialQueue) {
  // The virtual device paced by the real clock on the player's own state
  // queue: no timing is checked, only that audio flows end to end.
  auto queue = AudioPlayer::makeStateQueue();
  // Atomic because the sink counts on the state queue while the test's thread polls.
  std::atomic<int> loudFrames{0};
  auto device = std::make_shared<VirtualAudioDevice>(*queue);
  // The cast relies on makeStateQueue() returning a SerialQueue. It is needed for sync(), which
  // runs work on the queue and waits for it.
  auto& serial = static_cast<platform::SerialQueue&>(*queue);
  serial.sync([&] {
    device->setCaptureSink([&](const VirtualAudioDevice::Block& block) {
      for (std::int64_t i = 0; i < block.frames; ++i) {
        // Looks at the first channel alone, so the count is in frames. Every source frame counts,
        // as the signal has no zeros.
        if (block.samples[i * block.channels] != 0.0f) loudFrames.fetch_add(1);
      }
    });
  });
  AudioPlayer::Options options;
  auto player = AudioPlayer::create(options, {queue, device.get(), nullptr, {}});
  ASSERT_TRUE(player->start());
  // 25 packets are 24000 frames, half a second of audio, handed over at once. The loop below waits
  // for just as many loud frames, so losing any of them would run into the deadline.
  for (std::int64_t n = 0; n < 25; ++n) {
    player->write(audioPlayerTestPacket(n * 960, 960, 2), audioPlayerTestPts(n * 960));
  }
  // The deadline bounds a failing run; a good one ends as soon as the frames have been heard.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (loudFrames.load() < 24000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(loudFrames.load(), 24000);
  EXPECT_GE(player->snapshot().scheduledFrames, 24000);
  player->stop();
  // The device is destroyed on the queue its callbacks run on, after stop(), so none of them can
  // be under way at that moment.
  serial.sync([&] { device.reset(); });
}

TEST(AudioPlayerNullOutput, AWriteThatDoesNotWaitKeepsItsPlaceAmongTheCallsAroundIt) {
  // From a thread other than the state queue's, as the ingest writes: each
  // call after it finds it done, a write after stop() is dropped, and one
  // still queued when the player goes is let go.
  auto queue = AudioPlayer::makeStateQueue();
  auto device = std::make_shared<VirtualAudioDevice>(*queue);
  AudioPlayer::Options options;
  options.deferPlaybackUntilFirstWrite = true;
  auto player = AudioPlayer::create(options, {queue, device.get(), nullptr, {}});
  ASSERT_TRUE(player->start());
  EXPECT_FALSE(player->snapshot().playbackStarted);

  player->writeWithoutWaiting(audioPlayerTestPacket(0, 960, 2), audioPlayerTestPts(0));
  // No sleep or polling is needed: the snapshot is answered after the write queued before it, and
  // so already sees playback started.
  EXPECT_TRUE(player->snapshot().playbackStarted);

  player->stop();
  player->writeWithoutWaiting(audioPlayerTestPacket(960, 960, 2), audioPlayerTestPts(960));
  const auto stopped = player->snapshot();
  EXPECT_FALSE(stopped.running);
  EXPECT_FALSE(stopped.playbackStarted);
  // An empty ring shows that the late write was discarded, not stored for the next start.
  EXPECT_EQ(stopped.ringSamples, 0);

  player->writeWithoutWaiting(audioPlayerTestPacket(1920, 960, 2), audioPlayerTestPts(1920));
  // Drops the test's reference while the last write may still be waiting in the queue.
  player.reset();
  auto& serial = static_cast<platform::SerialQueue&>(*queue);
  // On a serial queue this block runs after everything queued earlier, so the leftover write is
  // dealt with before the device goes.
  serial.sync([&] { device.reset(); });
}

}  // namespace
}  // namespace qel::media
