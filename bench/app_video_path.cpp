// The player's video road against a bare decoder on the same 1080p60 H.264
// access units, in the same run:
//
//   ratio video-path-overhead: <ns per frame through ingest, the decode
//                       queue, the decoder and the playout buffer ÷ ns per
//                       frame of the bare decoder> (goal <= 1.1)
//   ratio ingest-share: <p99 of one ingest call ÷ the 16.7 ms frame
//                       interval> (goal <= 0.005)
//   ratio tick-share:   <p99 of one display tick with a frame due ÷ the
//                       16.7 ms refresh interval> (goal <= 0.02)
//
// Both roads hand one access unit over and wait for its picture before the
// next, so each frame pays the same thread hops.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "app/support/player_model_parts.hpp"
#include "app/support/playback_pipeline_fixture.hpp"
#include "app/support/serial_queue_player_runtime.hpp"
#include "app/video_road/player_video_road.hpp"
#include "core/session_diagnostics.hpp"
#include "media/color_revision_attachments.hpp"
#include "media/display_link_provider.hpp"
#include "media/video_playout_buffer.hpp"
#include "media/video_presenter.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "support/video_material.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;
constexpr double kIntervalNs = 1e9 / 60.0;

double percentile99(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// A display link that is never started: the tick reads its target time.
class BenchDisplayLink final : public media::DisplayLinkProvider {
 public:
  explicit BenchDisplayLink(std::shared_ptr<media::MediaPlaybackClock> clock) : clock_(std::move(clock)) {}
  FrameCallback frameCallback() const override { return callback_; }
  void setFrameCallback(FrameCallback c) override { callback_ = std::move(c); }
  void modifyFrameCallback(const std::function<void(FrameCallback&)>& change) override { change(callback_); }
  double refreshRate() const override { return 60; }
  // A refresh far enough ahead that the newest decoded picture is due, and
  // at least one refresh after the one before: the display takes each
  // picture as it comes, as a screen at the stream's rate does. The loop
  // runs faster than real time; refreshes named by the host's now alone
  // would come a few milliseconds apart, and the road would hold pictures
  // back for a 60 Hz screen and pile them up in its playout buffer.
  platform::MediaTime targetTimestamp() const override {
    if (!clock_) return {};
    auto target = clock_->hostNow() + platform::MediaTime(1, 1);
    if (lastTarget_ && target < *lastTarget_ + kRefresh) target = *lastTarget_ + kRefresh;
    lastTarget_ = target;
    return target;
  }
  void start() override {}
  void stop() override {}
  void setDisplay(platform::DisplayId) override {}
  std::shared_ptr<media::MediaPlaybackClock> clock_;

 private:
  inline static const platform::MediaTime kRefresh{1, 60};
  FrameCallback callback_;
  mutable std::optional<platform::MediaTime> lastTarget_;
};

codecs::DecoderInputFrame benchFrame(const test_support::EncodedUnit& unit, std::uint64_t number) {
  return {.data = core::makeSharedBytes(unit.data),
          .isKeyframe = unit.isKeyframe,
          .codec = codecs::DecoderCodec::h264,
          .timestamp = platform::MediaTime(unit.pts * 16'667, 1'000'000),
          .frameNumber = number};
}

// ns per frame of a bare decoder, each frame awaited from this thread.
double bareDecoderNs(const test_support::VideoMaterial& material, int rounds) {
  platform::SerialQueue loop("com.qel.bench.bare-decode");
  const auto decoder = media::makeVideoToolboxPlayerDecoder(media::playerDecoderConfig());
  std::uint64_t number = 0;
  const auto start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) decoder->reset();
    for (const auto& unit : material.units) {
      auto task = platform::spawn(
          loop, [&decoder, frame = benchFrame(unit, number++)]() -> asio::awaitable<media::PlayerVideoDecoder::Result> {
            auto decoding = decoder->decode(frame);
            co_return co_await std::move(decoding);
          });
      task.join();
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(number);
}

struct RoadResult {
  double perFrameNs = 0;
  std::uint64_t handedOff = 0;
  std::vector<double> ingestNs;
  std::vector<double> tickNs;
};

// `warmRounds` run first, untimed and unsampled, as the bare decoder is
// warmed: the road's first round would otherwise pay the first touch of its
// fresh picture memory, which the bare decoder's timed rounds never do.
RoadResult playerRoad(const test_support::VideoMaterial& material, int warmRounds, int rounds) {
  auto main = std::make_shared<platform::SerialQueue>("com.qel.bench.main");
  auto runtime = app::test::serialQueuePlayerRuntime(main);
  auto model = main->sync([&] {
    return app::test::PlayerModelParts::create(runtime, "https://bench.test",
                                        std::make_shared<platform::MemoryKeyValueStore>());
  });
  auto pipeline = std::make_unique<app::test::PlaybackPipelineFixture>(model);
  auto link = std::make_shared<BenchDisplayLink>(nullptr);
  const auto attempt = platform::Uuid::generate();
  const auto generation = main->sync([&] { return pipeline->start(attempt, link); });
  link->clock_ = pipeline->clock();
  // The stream description names the codec in a session.
  model->videoRoad().state().with(
      [](app::PlayerVideoState& video) { video.playbackVideoCodec.advertised = codecs::DecoderCodec::h264; });

  RoadResult result;
  std::mutex mutex;
  std::condition_variable decoded;
  std::uint64_t sent = 0;
  std::uint64_t timedFrom = 0;
  std::uint64_t handedOff = 0;  // guarded by mutex
  auto start = Clock::now();
  for (int round = 0; round < warmRounds + rounds; ++round) {
    const bool timed = round >= warmRounds;
    if (round == warmRounds) {
      timedFrom = sent;
      start = Clock::now();
    }
    if (round > 0) model->videoRoad().resetDecodePipeline(generation, attempt);
    for (const auto& unit : material.units) {
      const auto expected = [&] {
        const std::lock_guard lock(mutex);
        return handedOff + 1;
      }();
      const auto data = core::makeSharedBytes(unit.data);
      const auto us = static_cast<std::int64_t>(sent++) * 16'667;
      runtime.mediaIngressQueue->post([&, data, keyframe = unit.isKeyframe, us, timed] {
        const auto before = Clock::now();
        model->videoRoad().ingestVideoAccessUnit(data, keyframe, us, std::nullopt, generation, attempt, [&] {
          const std::lock_guard lock(mutex);
          ++handedOff;
          decoded.notify_all();
        });
        const auto took = std::chrono::duration<double, std::nano>(Clock::now() - before).count();
        if (!timed) return;
        const std::lock_guard lock(mutex);
        result.ingestNs.push_back(took);
      });
      std::unique_lock lock(mutex);
      decoded.wait_for(lock, std::chrono::seconds(1), [&] { return handedOff >= expected; });
      lock.unlock();
      if (const auto tick = link->frameCallback()) tick();
    }
  }
  result.handedOff = handedOff;
  result.perFrameNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                      double(std::max<std::uint64_t>(sent - timedFrom, 1));

  // Ticks with a frame due: a newest-frame buffer always has one.
  auto picture = qel::platform::PixelBuffer::create(qel::platform::fourCC("420v"), 1920, 1080).value();
  const auto stamp =
      model->videoRoad().state().with([](app::PlayerVideoState& video) { return video.colorRevisionPolicy.current; });
  media::writeColorRevisionAttachments(*picture, stamp.colorState, stamp.detectedTransfer);
  auto newest =
      std::make_shared<media::VideoPlayoutBuffer>(2, pipeline->clock(), media::VideoPlayoutPolicy::latestFrame, 0.05);
  auto& presenter = model->videoRoad().presenter();
  presenter.startPlayout(newest);
  const std::weak_ptr<media::DisplayLinkProvider> tickLink = link;
  for (int i = 0; i < 2000; ++i) {
    newest->enqueue(picture, platform::MediaTime(i, 60), platform::MediaTime(), true);
    const auto before = Clock::now();
    presenter.tick(generation, attempt, tickLink);
    result.tickNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - before).count());
  }
  main->sync([&] { pipeline->stop(); });
  main->sync([&] { model.reset(); });
  return result;
}

}  // namespace

int main() {
  test_support::VideoMaterialSpec spec;
  spec.width = 1920;
  spec.height = 1080;
  spec.frameCount = 120;
  spec.keyframeInterval = 60;
  spec.frameRate = 60;
  const auto& material = test_support::videoMaterial(spec);
  if (!material.error.empty()) {
    std::printf("no material: %s\n", material.error.c_str());
    return 1;
  }
  constexpr int kRounds = 3;
  // Runs of each taken in turn, the fastest of each compared, so both meet
  // the same machine load and a run that met a busy moment counts for
  // neither.
  constexpr int kRuns = 5;
  (void)bareDecoderNs(material, 1);  // warm the decoder's libraries
  double reference = 0;
  double fastestRoad = 0;
  RoadResult road;  // every run's frames and calls, for the counts and shares
  for (int run = 0; run < kRuns; ++run) {
    const double bare = bareDecoderNs(material, kRounds);
    const auto roadRun = playerRoad(material, 1, kRounds);
    reference = run == 0 ? bare : std::min(reference, bare);
    fastestRoad = run == 0 ? roadRun.perFrameNs : std::min(fastestRoad, roadRun.perFrameNs);
    road.handedOff += roadRun.handedOff;
    road.ingestNs.insert(road.ingestNs.end(), roadRun.ingestNs.begin(), roadRun.ingestNs.end());
    road.tickNs.insert(road.tickNs.end(), roadRun.tickNs.begin(), roadRun.tickNs.end());
  }
  road.perFrameNs = fastestRoad;
  std::printf("%llu of %zu frames reached the playout buffer\n", static_cast<unsigned long long>(road.handedOff),
              material.units.size() * (kRounds + 1) * kRuns);
  std::printf("fastest of %d runs each: bare decoder %.0f us per frame, player road %.0f us per frame\n", kRuns,
              reference / 1000, road.perFrameNs / 1000);
  auto ingestSorted = road.ingestNs;
  std::sort(ingestSorted.begin(), ingestSorted.end());
  std::printf("ingest median %.1f us, p99 %.1f us\n", ingestSorted[ingestSorted.size() / 2] / 1000,
              percentile99(road.ingestNs) / 1000);
  std::printf("ratio video-path-overhead: %.3f (goal <= 1.1)\n", road.perFrameNs / reference);
  std::printf("ratio ingest-share: %.5f (goal <= 0.005)\n", percentile99(road.ingestNs) / kIntervalNs);
  std::printf("ratio tick-share: %.5f (goal <= 0.02)\n", percentile99(road.tickNs) / kIntervalNs);
  return 0;
}
