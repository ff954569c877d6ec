// The file playback source's states as texts, and the texts of its errors.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "capture/file/file_playback_error.hpp"
#include "capture/file/file_playback_state.hpp"

namespace qel::capture {
namespace file_playback_values_test {

// Pins two tables of texts that other code can depend on. States are checked in both directions,
// text from state and state from text, so changing one side of the mapping without the other fails
// here.
TEST(FilePlaybackValues, StatesReadBackFromTheirTexts) {
  const std::vector<std::pair<FilePlaybackState, std::string>> cases{
      {FilePlaybackState::idle, "idle"},         {FilePlaybackState::loading, "loading"},
      {FilePlaybackState::paused, "paused"},     {FilePlaybackState::playing, "playing"},
      {FilePlaybackState::finished, "finished"},
  };
  for (const auto& [state, text] : cases) {
    EXPECT_EQ(rawValue(state), text);
    EXPECT_EQ(filePlaybackStateFromRawValue(text), state);
  }
  // Near misses must give no state: the match is exact, so "Idle" is not folded to lower case and
  // "playing " is not trimmed.
  for (const char* other : {"", "Idle", "stopped", "playing "}) {
    EXPECT_EQ(filePlaybackStateFromRawValue(other), std::nullopt) << other;
  }
}

TEST(FilePlaybackValues, ErrorTexts) {
  // The first two factories append their detail to a fixed prefix, the others give a fixed
  // sentence. The transport tests compare several of these texts too.
  const std::vector<std::pair<FilePlaybackError, std::string>> cases{
      {FilePlaybackError::cannotStartReading("Unknown error"), "Cannot start reading: Unknown error"},
      {FilePlaybackError::seekFailed("out of range"), "Seek failed: out of range"},
      {FilePlaybackError::noVideoTrack(), "No video track found in file"},
      {FilePlaybackError::noFileLoaded(), "No file loaded"},
      {FilePlaybackError::cannotAddOutput(), "Cannot add video output to reader"},
      {FilePlaybackError::startCancelled(), "File startup was replaced by a stop or seek."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}

}  // namespace file_playback_values_test
}  // namespace qel::capture
