/*
 * Checks that one object can serve as both a VideoSource and an AudioSource without having two
 * identities. A fake source counts its starts and can be told to fail, and the test drives it by
 * turns through each interface.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/audio_source.hpp"
#include "core/video_source.hpp"

namespace qel::core {
namespace {

// A source of both picture and sound, as a capture card is.
class PictureAndSoundSource final : public VideoSource, public AudioSource {
 public:
  std::string name() const override { return "Card 1"; }
  std::expected<void, SourceError> start() override {
    // Failing before any state changes leaves starts and running as they were.
    if (failStart) return std::unexpected(SourceError{"Card", 3, "no signal"});
    ++starts;
    running = true;
    return {};
  }
  void stop() override { running = false; }
  std::optional<CapturedVideoFrame> captureFrame() override { return std::nullopt; }
  std::optional<VideoSourceInfo> sourceInfo() const override { return std::nullopt; }
  std::optional<CapturedAudioSamples> nextSamples() override { return std::nullopt; }
  std::int64_t sampleRate() const override { return 48000; }
  std::int64_t channelCount() const override { return 2; }

  bool failStart = false;
  bool running = false;
  int starts = 0;
};

TEST(MediaSourceTest, ASourceOfBothKindsHasOneNameStartAndStop) {
  auto source = std::make_shared<PictureAndSoundSource>();
  VideoSource& video = *source;
  AudioSource& audio = *source;

  // The addresses match only if both interfaces share a single MediaSource base, which takes
  // virtual inheritance. With two separate bases, each cast would reach its own subobject.
  EXPECT_EQ(&static_cast<MediaSource&>(video), &static_cast<MediaSource&>(audio));
  EXPECT_EQ(video.name(), audio.name());
  ASSERT_TRUE(video.start());
  EXPECT_TRUE(source->running);
  audio.stop();
  EXPECT_FALSE(source->running);
  EXPECT_EQ(source->starts, 1);

  source->failStart = true;
  const auto failed = audio.start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (SourceError{"Card", 3, "no signal"}));
  EXPECT_EQ(failed.error().description(), "no signal");
}

}  // namespace
}  // namespace qel::core
