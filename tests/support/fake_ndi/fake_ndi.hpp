// What the stand-in NDI runtime saw, read by tests through the C functions
// below (found with dlsym on the loaded library's handle, so the library
// the loader opened is the one asked).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ndi/ndi_records.hpp"

namespace qel::test {

// What each video frame keeps of its pixels.
// With none, frames are only counted (nothing is allocated per frame, for
// benchmarks); hash and copy keep a record of each.
enum class FakeNdiCapture : int { none = 0, hash = 1, copy = 2 };

struct FakeNdiSendRecord {
  std::string name;
  bool hasGroups = false;
  bool clockVideo = false;
  bool clockAudio = false;
  bool destroyed = false;
};

struct FakeNdiVideoRecord {
  platform::NDIVideoFrameV2 frame;  // the pointers as sent, not to be followed
  bool asynchronous = false;
  bool hasMetadata = false;
  std::string metadata;
  std::uint64_t pixelHash = 0;
  std::vector<std::uint8_t> pixels;  // copy mode, the last 16 frames only
};

struct FakeNdiAudioRecord {
  platform::NDIAudioFrameV2 frame;
  std::vector<float> samples;  // planar, at most 4096 a frame
};

struct FakeNdiSnapshot {
  int initializeCount = 0;
  int destroyCount = 0;
  std::vector<FakeNdiSendRecord> sends;
  std::vector<FakeNdiVideoRecord> videoFrames;
  int videoFrameCount = 0;  // every frame, recorded or not
  int nullFlushes = 0;
  std::vector<FakeNdiAudioRecord> audioFrames;
  // An asynchronous frame whose pixels or metadata changed before the next
  // video send: its buffer was freed or reused too early.
  int lifetimeViolations = 0;
  // Two P216 frames in a row from one buffer.
  int alternationViolations = 0;
};

}  // namespace qel::test

extern "C" {
void qel_fake_ndi_reset();
void qel_fake_ndi_set_capture(int mode);
void qel_fake_ndi_set_connections(int count);
void qel_fake_ndi_snapshot(qel::test::FakeNdiSnapshot* out);
}
