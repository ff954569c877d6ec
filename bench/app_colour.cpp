// Colour state costs of the player.
//
// stamp-overhead: the decode step of 1080p 10-bit HEVC pictures with the
// colour tags, the revision stamp, the output bit depth and the review
// reference attached, against the same decodes without them.
// description-to-labels: a stream description from its arrival on the
// media-ingress queue until its labels are published on an idle main loop,
// against one main-loop post round trip.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "app/audio_road/player_audio_road.hpp"
#include "app/base/player_runtime.hpp"
#include "app/session/player_session.hpp"
#include "app/support/player_model_parts.hpp"
#include "core/review_frame_reference.hpp"
#include "media/decoded_picture_tags.hpp"
#include "media/player_video_decoder.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "support/video_material.hpp"
#include "transport/playback/native_playback_color_configuration.hpp"
#include "transport/description/stream_metadata.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;

struct ColourBenchDecode {
  double decodeNs = 0;  // per frame
  double tagNs = 0;     // per frame, the attachments alone
};

// Decodes every unit, each awaited from this thread, and gives each picture
// the decode step's attachments; the attachments are timed on their own so
// that the decoder's noise on a shared machine does not swamp them.
ColourBenchDecode colourBenchDecode(const test_support::VideoMaterial& material, bool tagged) {
  platform::SerialQueue loop("com.qel.bench.colour-decode");
  const auto decoder = media::makeVideoToolboxPlayerDecoder(media::playerDecoderConfig());
  const auto configuration = transport::NativePlaybackColorConfiguration::make(transport::ColorConfig::hdr10());
  core::ReviewFrameReference reference{.streamId = "bench",
                                       .streamStartTime = "2026-12-14T05:00:00Z",
                                       .sourceName = "Programme",
                                       .mediaTimeUs = "0",
                                       .rateNumerator = 60,
                                       .rateDenominator = 1};
  // As the video road tags each picture it hands to the decode.
  const media::DecodedPictureTags tags{.colour = configuration,
                                       .overrideIsAuto = false,
                                       .colourRevision = {3, 4},
                                       .outputBitDepth = 10,
                                       .reviewSource = reference};
  std::uint64_t number = 0;
  double tagNs = 0;
  const auto start = Clock::now();
  for (const auto& unit : material.units) {
    codecs::DecoderInputFrame frame{.data = core::makeSharedBytes(unit.data),
                                    .isKeyframe = unit.isKeyframe,
                                    .codec = codecs::DecoderCodec::hevc,
                                    .timestamp = platform::MediaTime(unit.pts * 16'667, 1'000'000),
                                    .frameNumber = number++};
    auto task = platform::spawn(loop, [&, frame]() -> asio::awaitable<void> {
      auto decoding = decoder->decode(frame);
      auto result = co_await std::move(decoding);
      if (!tagged || !result || !*result) co_return;
      auto& picture = **result;
      const auto tagStart = Clock::now();
      tags.apply(picture, frame.timestamp.value);
      tagNs += std::chrono::duration<double, std::nano>(Clock::now() - tagStart).count();
    });
    task.join();
  }
  const double total = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return {.decodeNs = (total - tagNs) / double(number), .tagNs = tagNs / double(number)};
}

transport::StreamMetadata colourBenchDescription() {
  transport::StreamMetadata metadata;
  metadata.streamId = "bench";
  metadata.name = "Programme";
  metadata.video.codec = transport::SMVideoCodec::h265;
  metadata.video.width = 1920;
  metadata.video.height = 1080;
  metadata.video.frameRateNumerator = 60;
  metadata.video.frameRate = 60;
  metadata.video.bitDepth = 10;
  metadata.video.color = transport::ColorConfig::hdr10();
  return metadata;
}

// The 10th percentile: the quiet runs of a shared machine.
double colourBenchQuietNs(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 10];
}

}  // namespace

int main() {
  test_support::VideoMaterialSpec spec = test_support::materials::hevc(test_support::MaterialChroma::yuv420, 10);
  spec.width = 1920;
  spec.height = 1080;
  spec.frameCount = 60;
  spec.keyframeInterval = 30;
  spec.frameRate = 60;
  const auto& material = test_support::videoMaterial(spec);
  if (!material.error.empty()) {
    std::printf("no material: %s\n", material.error.c_str());
    return 1;
  }
  (void)colourBenchDecode(material, false);  // warm the decoder's libraries
  double bare = 1e300;
  double tag = 1e300;
  for (int round = 0; round < 3; ++round) {
    bare = std::min(bare, colourBenchDecode(material, false).decodeNs);
    tag = std::min(tag, colourBenchDecode(material, true).tagNs);
  }
  const double tagged = bare + tag;
  std::printf("decode %.0f us per frame, the stamp's attachments %.1f us\n", bare / 1000, tag / 1000);

  auto main = std::make_shared<platform::SerialQueue>("com.qel.bench.colour-main");
  auto ingress = std::make_shared<platform::SerialQueue>(std::string(app::kMediaIngressQueueLabel));
  app::PlayerRuntime runtime;
  runtime.mainLoop = main;
  runtime.mediaIngressQueue = ingress;
  runtime.backgroundLoop = std::make_shared<platform::SerialQueue>(std::string(app::kBackgroundQueueLabel));
  runtime.clocks = &platform::SystemClocks::instance();
  runtime.standardDefaults = std::make_shared<platform::MemoryKeyValueStore>();
  runtime.makeRenderer = [] { return std::shared_ptr<app::PlayerRenderer>(); };
  const auto attempt = platform::Uuid::generate();
  std::uint64_t generation = 0;
  auto model = main->sync([&] {
    auto made = app::test::PlayerModelParts::create(runtime, "https://service.test",
                                             std::make_shared<platform::MemoryKeyValueStore>());
    made->session().setActiveConnectionAttempt(attempt);
    generation = made->session().beginNewPipelineGeneration(attempt);
    made->audioRoad().setAudioIdentity(generation, attempt);
    return made;
  });
  const auto description = colourBenchDescription();
  std::vector<double> pipeline;
  std::vector<double> roundTrip;
  for (int i = 0; i < 1000; ++i) {
    // The description arrives on the media-ingress loop, as a receiver's
    // callback delivers it: the clock starts there, not on this thread, so
    // the hop to that loop and back to this thread (no part of the
    // description's road) stays out. A main-loop task posted after the
    // handler's own publications stops it: when it runs, they ran.
    std::promise<double> published;
    ingress->post([&] {
      const auto start = Clock::now();
      model->session().handleStreamMetadata(description, generation, attempt);
      main->post([&published, start] {
        published.set_value(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      });
    });
    pipeline.push_back(published.get_future().get());
    const auto start = Clock::now();
    main->sync([] {});
    roundTrip.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  const bool published = main->sync([&] { return model->published().streamResolution.value() == "1920x1080"; });
  std::printf("labels published: %s; description to labels %.1f us, main round trip %.1f us\n",
              published ? "yes" : "no", colourBenchQuietNs(pipeline) / 1000, colourBenchQuietNs(roundTrip) / 1000);
  main->sync([&] { model.reset(); });

  std::printf("ratio stamp-overhead: %.3f (goal <= 1.02)\n", tagged / bare);
  std::printf("ratio description-to-labels: %.2f (goal <= 3)\n",
              colourBenchQuietNs(pipeline) / colourBenchQuietNs(roundTrip));
  return 0;
}
