// What the file playback source needs of a file: a probe that describes it,
// and, for every run, a reader that delivers its pictures from a start time
// to the end of the file. The real pair stands on the demuxer and the
// decoders (libav_file_reader.hpp); tests script their own.
//
// One reader serves one run and is never restarted: a pause, seek, stop or
// loop drops it and the next run makes a new one.
//
// Thread note: a reader's outputs are read by one thread at a time (the
// capture thread); status() and cancelReading() may come from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/file/file_audio_pacer.hpp"
#include "capture/file/media_file_probe.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::capture {

enum class FileAssetReaderStatus : std::uint8_t { unknown, reading, completed, failed, cancelled };

// One picture as the reader delivers it.
struct FileVideoSample {
  // None for a sample that carries no picture (the source treats it as the
  // end of the video).
  std::shared_ptr<platform::PixelBuffer> picture;
  platform::MediaTime presentationTime = platform::MediaTime::invalid();
  // Invalid or zero when the file does not say how long the picture lasts.
  platform::MediaTime duration = platform::MediaTime::invalid();
};

// A reader is also the run's audio output: its copyNextSampleBuffer() gives
// the sound, once addAudioOutput() took it, as interleaved 32-bit float at
// the file's own rate and channel count.
class FileAssetReader : public FileAudioOutput {
 public:
  virtual ~FileAssetReader() = default;

  // Asks for the pictures in `pixelFormat`; false when the reader cannot
  // deliver that format (nothing is added).
  virtual bool addVideoOutput(platform::FourCharCode pixelFormat) = 0;
  // Asks for the sound as interleaved 32-bit float at the file's own rate
  // and channel count; false when the file's sound cannot be decoded.
  virtual bool addAudioOutput() = 0;
  // Reading begins at `start` (what lies before it is decoded and dropped)
  // and runs to the end of the file. Zero unless set.
  virtual void setStartTime(platform::MediaTime start) = 0;
  // False when reading cannot begin; errorDescription() then says why.
  virtual bool startReading() = 0;
  virtual FileAssetReaderStatus status() const = 0;
  // Why the reader failed, in the library's words; none when it did not
  // say.
  virtual std::optional<std::string> errorDescription() const = 0;
  // The next picture; none at the end of the video or once the reader has
  // failed or been cancelled.
  virtual std::optional<FileVideoSample> copyNextVideoSample() = 0;
  // Stops reading; later reads give nothing.
  virtual void cancelReading() = 0;

 protected:
  FileAssetReader() = default;
};

// The file operations a playback source is built on.
struct FileMediaBackend {
  using ProbeFunction = std::function<std::expected<MediaFileProbe, FileLoadError>(const std::filesystem::path&)>;
  using ReaderFunction =
      std::function<std::expected<std::shared_ptr<FileAssetReader>, MediaFileError>(const MediaFileTracks&)>;

  // Blocking; runs on a worker thread with no lock held.
  ProbeFunction probe;
  // A reader over the file's tracks; the demuxer's error when it cannot
  // open the file. Blocking; called with no lock held.
  ReaderFunction makeReader;
};

}  // namespace qel::capture
