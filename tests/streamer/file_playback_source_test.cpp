// The audio pipeline treats an audio source as file playback when it is the
// bridge over a file playback source, and only then.
#include <gtest/gtest.h>

#include <memory>

#include "capture/file/file_audio_bridge.hpp"
#include "capture/file/file_playback_source.hpp"
#include "services/streamer/file_playback_source.hpp"
#include "streamer_audio_fakes.hpp"

namespace qel::services {
namespace file_playback_source_test {

TEST(FilePlaybackSourceCheck, IsTrueForTheFileAudioBridgeOnly) {
  const capture::FileAudioBridge bridge(std::make_shared<capture::FilePlaybackSource>("file"));
  const test_audio::FakeAudioSource other;
  EXPECT_TRUE(isFilePlaybackSource(bridge));
  EXPECT_FALSE(isFilePlaybackSource(other));
}

}  // namespace file_playback_source_test
}  // namespace qel::services
