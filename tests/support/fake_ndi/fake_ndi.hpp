// What the stand-in NDI runtime saw, read by tests through the C functions
// below (found with dlsym on the loaded library's handle, so the library
// the loader opened is the one asked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ndi/ndi_receive_records.hpp"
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

// One source to list; either text may be null (the runtime then gives none).
struct FakeNdiSource {
  const char* name = nullptr;
  const char* url = nullptr;
};

struct FakeNdiReceiverRecord {
  std::string sourceName;
  bool hasSourceUrl = false;
  std::string sourceUrl;
  std::int32_t colorFormat = 0;
  std::int32_t bandwidth = 0;
  bool allowVideoFields = true;
  std::string name;
  bool destroyed = false;
};

struct FakeNdiFinderRecord {
  bool showLocalSources = false;
  bool hasGroups = false;
  bool hasExtraIps = false;
  bool destroyed = false;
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

  // The receive and find side.
  std::vector<FakeNdiReceiverRecord> receivers;
  std::vector<FakeNdiFinderRecord> finders;
  int captureCalls = 0;
  int capturesWithMetadataRecord = 0;  // a capture call given a metadata record
  int videoFrees = 0;
  int audioFrees = 0;
  int framesOutstanding = 0;  // handed out by a capture and not yet freed
  int scriptedLeft = 0;       // scripted frames no capture has taken yet
};

}  // namespace qel::test

extern "C" {
void qel_fake_ndi_reset();
void qel_fake_ndi_set_capture(int mode);
void qel_fake_ndi_set_connections(int count);
void qel_fake_ndi_snapshot(qel::test::FakeNdiSnapshot* out);
// Replaces the listed sources; a finder's wait sees the change.
void qel_fake_ndi_set_sources(const qel::test::FakeNdiSource* sources, int count);
// Queue what the next capture calls answer, in order. Pixel, sample and
// metadata bytes are copied; the record's pointers are replaced by the
// runtime's own copies when a capture hands the frame out.
void qel_fake_ndi_push_video(const qel::platform::NDIVideoFrameV2* frame, std::size_t dataBytes);
void qel_fake_ndi_push_audio(const qel::platform::NDIAudioFrameV2* frame, std::size_t dataBytes);
// A frame type without a record: error, status change, or none.
void qel_fake_ndi_push_event(int frameType);
// Every capture call and every finder's wait sleeps this long before it
// looks at its instance.
void qel_fake_ndi_set_capture_delay_ms(int milliseconds);
// An idle capture call returns after at most this long (below 0: its own
// time-out), so receivers end quickly in cases that make many.
void qel_fake_ndi_set_idle_capture_limit_ms(int milliseconds);
}
