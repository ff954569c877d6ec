// Session review's costs on a participant, both from one run:
//   - verifying a held frame's still (512 KiB, 1920 x 1080) against the two
//     steps it cannot avoid, a bare SHA-256 of the bytes and a bare decode
//     of them to RGBA: the checks around those must cost next to nothing;
//     the absolute time is printed beside the frame interval, since a still
//     is verified on the main thread;
//   - reading the largest snapshot the service may send (200 notes of
//     16,000 bytes, 128 strokes of 256 points) against a bare parse of the
//     same bytes: the rules around the parse must not cost much beyond it.
//
// Ends with:
//   ratio review-still-verify: <verify ms ÷ (SHA-256 + decode) ms> (goal <= 1.1)
//   ratio review-snapshot-parse: <snapshot read ms ÷ bare parse ms> (goal <= 2)
#include <nettle/sha2.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "conference/review/session_review_parser.hpp"
#include "conference/review/verified_session_review_image.hpp"
#include "platform/image/jpeg_encoder.hpp"

namespace {

using namespace qel::conference;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTargetStillBytes = 512 * 1024;

// A 1920 x 1080 picture with enough fine detail that its JPEG comes close
// to the 512 KiB a still may have: the highest quality that stays within.
Bytes largestStill() {
  auto picture = qel::platform::Rgba8Image::create(1920, 1080).value();
  std::mt19937 random(7);
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920; ++x) {
      const auto noise = std::uint8_t(random() % 48);
      picture.setPixel(x, y,
                       {std::uint8_t(x / 8 + noise), std::uint8_t(y / 5 + noise), std::uint8_t(128 + noise), 255});
    }
  }
  Bytes best;
  for (int low = 1, high = 100; low <= high;) {
    const int quality = (low + high) / 2;
    auto jpeg = qel::platform::image::encodeJpeg(picture, quality).value();
    if (jpeg.size() <= kTargetStillBytes) {
      best = std::move(jpeg);
      low = quality + 1;
    } else {
      high = quality - 1;
    }
  }
  if (best.empty()) std::abort();
  return best;
}

const Bytes& still() {
  static const Bytes bytes = largestStill();
  return bytes;
}

const SessionReviewFrame& stillFrame() {
  static const SessionReviewFrame frame("9b2d4c6e-1a3f-4b5d-8c7e-0f1a2b3c4d5e", "s", "r", "0", std::nullopt, 30, 1,
                                        "browser-srgb-preview", reviewSHA256Hex(still()), 0, 1920, 1080, "p",
                                        std::nullopt, "t", std::nullopt);
  return frame;
}

void BM_VerifyStill(benchmark::State& state) {
  for (auto _ : state) {
    auto verified = VerifiedSessionReviewImage::verify(still(), std::string("image/jpeg"), stillFrame());
    if (!verified) state.SkipWithError("the still did not verify");
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_VerifyStill)->UseRealTime()->Unit(benchmark::kMillisecond);

// What verification cannot do without: the digest and one decode to RGBA,
// into a picture of its own (a verified still keeps its pixels), left
// uninitialised.
void BM_BareDigestAndDecode(benchmark::State& state) {
  const Bytes& bytes = still();
  tjhandle handle = tjInitDecompress();
  constexpr std::size_t kPixelBytes = std::size_t(1920) * 1080 * 4;
  for (auto _ : state) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), bytes.data());
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    benchmark::DoNotOptimize(digest);
    std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[kPixelBytes]);
    if (tjDecompress2(handle, bytes.data(), bytes.size(), pixels.get(), 1920, 1920 * 4, 1080, TJPF_RGBA,
                      TJFLAG_ACCURATEDCT) != 0) {
      state.SkipWithError("the still did not decode");
    }
    benchmark::DoNotOptimize(pixels.get());
  }
  tjDestroy(handle);
}
BENCHMARK(BM_BareDigestAndDecode)->UseRealTime()->Unit(benchmark::kMillisecond);

nlohmann::json maximalFrame() {
  return {{"id", "9B2D4C6E-1A3F-4B5D-8C7E-0F1A2B3C4D5E"},
          {"reference",
           {{"streamId", "presenter-1"},
            {"streamStartTime", "2024-05-01T12:00:00Z"},
            {"sourceName", "Programme"},
            {"mediaTimeUs", "3723456789"},
            {"rateNumerator", 30000},
            {"rateDenominator", 1001},
            {"sourceWidth", 3840},
            {"sourceHeight", 2160}}},
          {"image",
           {{"mimeType", "image/jpeg"},
            {"representation", "browser-srgb-preview"},
            {"sha256", std::string(64, 'a')},
            {"width", 1920},
            {"height", 1080}}}};
}

Bytes maximalSnapshot() {
  nlohmann::json points = nlohmann::json::array();
  for (int i = 0; i < 256; ++i) points.push_back({{"x", i / 255.0}, {"y", 1 - i / 255.0}, {"pressure", 0.5}});
  const nlohmann::json stroke = {
      {"id", "stroke"}, {"participantId", "editor-1"}, {"tool", "pen"},   {"color", "#FF8800"},
      {"width", 4.5},   {"timestamp", 1714564800000},  {"points", points}};
  // Words and line breaks, as a long note is written.
  std::string content;
  while (content.size() < 16000) content += "The highlights clip on the left of frame.\n";
  content.resize(16000);
  const nlohmann::json note = {{"id", "5a6b7c8d-9e0f-4a1b-b2c3-d4e5f6a7b8c9"},
                               {"frame", maximalFrame()},
                               {"content", content},
                               {"authorIdentity", "editor-2"},
                               {"authorName", "Editor Two"},
                               {"strokeCount", 128},
                               {"createdAt", "2024-05-01T12:00:00.123Z"}};
  nlohmann::json snapshot = {{"version", 1},
                             {"sessionId", "123e4567-e89b-12d3-a456-426614174000"},
                             {"revision", "4096"},
                             {"canPresent", true},
                             {"hasMoreNotes", false},
                             {"presenterIdentity", "presenter-1"},
                             {"presenterName", "Presenter"},
                             {"drawings", nlohmann::json::array()},
                             {"notes", nlohmann::json::array()},
                             {"frame", maximalFrame()}};
  for (int i = 0; i < 128; ++i) snapshot["drawings"].push_back(stroke);
  for (int i = 0; i < 200; ++i) snapshot["notes"].push_back(note);
  const std::string text = snapshot.dump();
  return {text.begin(), text.end()};
}

const Bytes& snapshotBytes() {
  static const Bytes bytes = maximalSnapshot();
  return bytes;
}

void BM_ReadSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    auto snapshot = SessionReviewParser::snapshot(snapshotBytes(), "0f8e2c4a-1b2c-4d3e-8f90-123456789abc");
    if (!snapshot) state.SkipWithError("the snapshot did not read");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_ReadSnapshot)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareParseSnapshot(benchmark::State& state) {
  const Bytes& bytes = snapshotBytes();
  for (auto _ : state) {
    auto object = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    benchmark::DoNotOptimize(object);
  }
}
BENCHMARK(BM_BareParseSnapshot)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qel::bench::runBenchmarks(argc, argv, [](const qel::bench::RecordingReporter& reporter) {
    const auto verify = reporter.seconds("BM_VerifyStill");
    const auto bare = reporter.seconds("BM_BareDigestAndDecode");
    const auto read = reporter.seconds("BM_ReadSnapshot");
    const auto parse = reporter.seconds("BM_BareParseSnapshot");
    std::printf("still: %zu bytes, 1920 x 1080; snapshot: %zu bytes\n", still().size(), snapshotBytes().size());
    if (verify) {
      std::printf("review still verification: %.2f ms per still against the frame interval of %.1f ms\n",
                  *verify * 1000.0, qel::bench::kFrameIntervalMs60);
    }
    qel::bench::printRatio("review-still-verify", verify && bare ? std::optional(*verify / *bare) : std::nullopt, 2,
                           "<= 1.1");
    qel::bench::printRatio("review-snapshot-parse", read && parse ? std::optional(*read / *parse) : std::nullopt, 2,
                           "<= 2");
  });
}
