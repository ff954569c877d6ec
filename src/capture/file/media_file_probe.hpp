// Opens a video file with the demuxer and describes its first video and audio
// streams, without decoding a picture for the caller. Files are outside
// input: a damaged file ends in an error, never in a crash, and a picture
// larger than the source can carry is refused here, before any reader
// allocates for it.
//
// Thread note: blocking (the demuxer reads the file); call it with no lock
// held, from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "capture/file/file_format_inspection.hpp"
#include "capture/file/file_playback_error.hpp"
#include "platform/media/media_time.hpp"

namespace qel::capture {

// The widest or tallest picture a file may have.
inline constexpr std::int64_t kMaximumFilePictureSide = 16384;

// An error of the demuxer itself, in its own words.
struct MediaFileError {
  int code = 0;  // the library's negative error number
  std::string message;
  friend bool operator==(const MediaFileError&, const MediaFileError&) = default;
};

// What loading a file can end in: one of the source's own errors or the
// demuxer's, handed on unchanged.
using FileLoadError = std::variant<FilePlaybackError, MediaFileError>;
std::string description(const FileLoadError& error);

// The streams a run reads: the "asset" and its tracks.
struct MediaFileTracks {
  std::filesystem::path path;
  int videoStream = -1;
  std::optional<int> audioStream;
  friend bool operator==(const MediaFileTracks&, const MediaFileTracks&) = default;
};

struct MediaFileProbe {
  MediaFileTracks tracks;
  platform::MediaTime duration = platform::MediaTime::zero();  // zero when the file gives none
  std::int64_t width = 0;
  std::int64_t height = 0;
  double frameRate = 0;  // nominal; 0 when the file gives none
  VideoFormatDescriptions videoDescriptions;
  std::int64_t audioChannels = 0;    // 0 when the audio stream does not say
  double audioSampleRate = 48000.0;  // 48000 when the audio stream does not say
};

std::expected<MediaFileProbe, FileLoadError> probeMediaFile(const std::filesystem::path& path);

}  // namespace qel::capture
