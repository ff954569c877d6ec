/*
 * Checks how a stamper numbers successive stream descriptions. Content equal to the last stamped
 * content keeps its revision; different content gets the clock's milliseconds or the last revision
 * plus one, whichever is higher. The stamper carries that state from call to call, so the order of
 * calls inside a test matters and each test starts with a fresh stamper.
 */
#include "transport/description/stream_metadata_stamper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "platform/data/iso8601.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;

const platform::SystemTime kNow = *platform::parseIso8601("2024-05-01T12:34:56Z");
// kNow in milliseconds since 1970, written out so that the expected revisions do not rest on the
// conversion being tested.
constexpr std::uint64_t kNowMs = 1714566896000;

StreamMetadata description(std::string name) {
  return StreamMetadata{
      .streamId = "S",
      .name = std::move(name),
      .startTime = kNow - 1h,
      .video = VideoConfig(SMVideoCodec::h264, 1920, 1080, 30, 1, 8, ChromaSubsampling::yuv420, false, false, 8'000'000,
                           ColorConfig::rec709()),
      .audio = AudioConfig::none(),
  };
}

TEST(StreamMetadataStamper, RevisionChangesExactlyWithTheContent) {
  StreamMetadataStamper stamper;
  EXPECT_EQ(stamper.lastRevision(), 0u);
  EXPECT_EQ(stamper.stamped(description("Reel"), kNow).revision, kNowMs);
  // Republished unchanged, later: the same revision, whatever it carried.
  StreamMetadata again = description("Reel");
  again.revision = 42;
  EXPECT_EQ(stamper.stamped(again, kNow + 5s).revision, kNowMs);
  // Changed within the same millisecond: still strictly higher.
  EXPECT_EQ(stamper.stamped(description("Reel 2"), kNow).revision, kNowMs + 1);
  // The comparison is with the last content, not with all earlier ones: "Reel" follows "Reel 2"
  // here, so it counts as a change and takes the clock.
  EXPECT_EQ(stamper.stamped(description("Reel"), kNow + 2s).revision, kNowMs + 2000);
  EXPECT_EQ(stamper.lastRevision(), kNowMs + 2000);
}

TEST(StreamMetadataStamper, ClockBefore1970StillIncreases) {
  StreamMetadataStamper stamper;
  // A day before 1970 is negative in milliseconds, so the clock never wins and the revisions count
  // up from 0.
  const platform::SystemTime past = platform::SystemTime{} - 24h;
  EXPECT_EQ(stamper.stamped(description("a"), past).revision, 1u);
  EXPECT_EQ(stamper.stamped(description("b"), past).revision, 2u);
  EXPECT_EQ(stamper.stamped(description("b"), past).revision, 2u);
  EXPECT_EQ(stamper.stamped(description("c"), past - 1h).revision, 3u);
}

TEST(StreamMetadataStamper, UnencodableContentAlwaysCountsAsChanged) {
  StreamMetadataStamper stamper;
  StreamMetadata broken = description("Reel");
  // Infinity has no JSON form, so there is no encoded text to compare and the same value stamped
  // twice gets two revisions.
  broken.video.frameRate = std::numeric_limits<double>::infinity();
  EXPECT_EQ(stamper.stamped(broken, kNow).revision, kNowMs);
  EXPECT_EQ(stamper.stamped(broken, kNow).revision, kNowMs + 1);
  EXPECT_EQ(stamper.stamped(description("Reel"), kNow).revision, kNowMs + 2);
  EXPECT_EQ(stamper.stamped(description("Reel"), kNow).revision, kNowMs + 2);
}

TEST(StreamMetadataStamper, ConcurrentStampsNeverShareARevisionForDifferentContent) {
  StreamMetadataStamper stamper;
  std::vector<std::uint64_t> revisions(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    // The threads all pass the same time, so different revisions can come only from the stamper.
    // Each thread writes its own element of a vector sized beforehand, so the vector needs no
    // lock.
    threads.emplace_back([&, i] { revisions[i] = *stamper.stamped(description(std::to_string(i)), kNow).revision; });
  }
  for (auto& thread : threads) thread.join();
  std::sort(revisions.begin(), revisions.end());
  EXPECT_EQ(std::adjacent_find(revisions.begin(), revisions.end()), revisions.end());
  EXPECT_EQ(stamper.lastRevision(), revisions.back());
}

}  // namespace
}  // namespace qel::transport
