// A file's sound is not read on a clock of its own: it is released in step
// with the pictures. After each picture the source takes from the run's audio
// output what starts before that picture's end; the one buffer that straddles
// the end is split at the exact sample, its head released now and its tail
// kept for the next picture.
//
// Thread note: a pacer belongs to one run and is used by one drain at a time
// (the source serialises drains); it has no lock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/file/file_audio_buffer.hpp"
#include "platform/media/media_time.hpp"

namespace qel::capture {

// The audio side of a run's reader: its decoded sound, buffer by buffer in
// file order.
class FileAudioOutput {
 public:
  virtual ~FileAudioOutput() = default;

  // The next decoded buffer of the run, reading on in the file as far as
  // needed; none once the run's sound has ended or the reader has failed.
  // Called on the thread that pulls the run's pictures, never with a lock of
  // the source held.
  virtual std::optional<FileAudioBuffer> copyNextSampleBuffer() = 0;

 protected:
  FileAudioOutput() = default;
};

class FileAudioPacer {
 public:
  // The buffers, in order, that start before `limit`: at most `maxCount`
  // reads from the output (a buffer that cannot be paced, without a time,
  // frames or rate, is dropped and counts as one). A buffer that straddles
  // the limit is split; its tail waits here for a later limit.
  std::vector<FileAudioBuffer> take(const platform::MediaTime& limit, std::int64_t maxCount, FileAudioOutput& output);

 private:
  // Taken from the output and not yet wholly released.
  std::optional<FileAudioBuffer> pending_;
};

}  // namespace qel::capture
