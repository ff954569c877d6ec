// The stand-in runtime. Variants leave out or bend one piece each (chosen
// by a QEL_FAKE_NDI_<VARIANT> definition) so the loader's failures can be
// met one by one.
#include "fake_ndi.hpp"

#include "fake_ndi_receive.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

using namespace qel;

namespace {

// How many video records keep a full copy of their pixels. Older ones lose the copy but keep their
// hash, metadata and frame fields.
constexpr std::size_t kCopiedFrames = 16;
// Only the audio send uses this, and one variant compiles that function out, hence the attribute.
[[maybe_unused]] constexpr std::size_t kKeptSamples = 4096;  // samples kept per audio frame

// The last asynchronous frame, held twice over: borrowed pointers into the sender's memory, and a
// hash and text taken when it was sent. Comparing the two later shows whether the sender changed
// the buffers. The pointers are read again at the next check, so the sender's memory must still
// exist then.
struct PendingAsync {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint64_t hash = 0;
  const char* metadata = nullptr;
  std::string metadataText;
};

struct State {
  std::mutex mutex;
  test::FakeNdiSnapshot seen;
  test::FakeNdiCapture capture = test::FakeNdiCapture::hash;
  int connections = 0;
  std::optional<PendingAsync> pending;
  // Kept only to compare addresses; it is not read through.
  const std::uint8_t* lastP216 = nullptr;
  int nextInstance = 1;
};

// Allocated once and not deleted, so calls made during process exit, after static destructors have
// begun, still find a live mutex and state.
State& state() {
  static auto* const s = new State();
  return *s;
}

// Depends on byte order as well as values. The multiplication wraps, which is well defined for
// unsigned integers. With size 0 the pointer is not touched.
std::uint64_t hashBytes(const std::uint8_t* data, std::size_t size) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ULL;
  return hash;
}

// P216 counts two planes of the same height and stride: 1080 lines of 3840 bytes give 8,294,400.
// Null data or a height or stride of zero or less gives 0; testing the signs first keeps a
// negative value from becoming a huge size in the casts.
std::size_t frameBytes(const platform::NDIVideoFrameV2& frame) {
  if (frame.data == nullptr || frame.height <= 0 || frame.lineStrideInBytes <= 0) return 0;
  const std::size_t planes = frame.fourCC == platform::kNDIFourCCP216 ? 2 : 1;
  return std::size_t(frame.height) * std::size_t(frame.lineStrideInBytes) * planes;
}

// Every video send first checks that the last asynchronous frame was left
// alone until now.
void checkPending(State& s) {
  // The caller holds the mutex. A frame whose pixels and metadata both changed counts as one
  // violation, and the reset below means no frame is judged twice.
  if (!s.pending) return;
  const bool pixelsKept = s.pending->data == nullptr || hashBytes(s.pending->data, s.pending->size) == s.pending->hash;
  const bool metadataKept = s.pending->metadata == nullptr || s.pending->metadataText == s.pending->metadata;
  if (!pixelsKept || !metadataKept) ++s.seen.lifetimeViolations;
  s.pending.reset();
}

// Common path of both video sends. The pending frame is checked before anything else, so even a
// null frame ends its lifetime.
void recordVideo(const platform::NDIVideoFrameV2* frame, bool asynchronous) {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  checkPending(s);
  if (frame == nullptr) {
    ++s.seen.nullFlushes;
    // After a flush the sender may use the same buffer again without it counting as a repeat.
    s.lastP216 = nullptr;
    return;
  }
  ++s.seen.videoFrameCount;
  const std::size_t size = frameBytes(*frame);
  if (asynchronous) {
    if (frame->fourCC == platform::kNDIFourCCP216) {
      // Two asynchronous P216 frames in a row from one address are a violation: buffers A, B, A
      // give none, A, A gives one. A synchronous send in between does not break the run, but an
      // asynchronous frame of another format does.
      if (frame->data != nullptr && frame->data == s.lastP216) ++s.seen.alternationViolations;
      s.lastP216 = frame->data;
    } else {
      s.lastP216 = nullptr;
    }
    s.pending.emplace();
    s.pending->data = frame->data;
    s.pending->size = size;
    s.pending->metadata = frame->metadata;
    if (s.capture != test::FakeNdiCapture::none) {
      s.pending->hash = size > 0 ? hashBytes(frame->data, size) : 0;
      if (frame->metadata != nullptr) s.pending->metadataText = frame->metadata;
    } else {
      s.pending->data = nullptr;  // not hashed, so not checked
      s.pending->metadata = nullptr;
    }
  }
  // Without capture the frame has still been counted and its buffer alternation checked; only the
  // record is skipped.
  if (s.capture == test::FakeNdiCapture::none) return;
  test::FakeNdiVideoRecord record;
  // This copies the structure with its pointers, which still lead to the sender's memory. Text and
  // pixels are therefore copied separately below.
  record.frame = *frame;
  record.asynchronous = asynchronous;
  record.hasMetadata = frame->metadata != nullptr;
  if (frame->metadata != nullptr) record.metadata = frame->metadata;
  if (size > 0) record.pixelHash = hashBytes(frame->data, size);
  if (s.capture == test::FakeNdiCapture::copy && size > 0) {
    record.pixels.assign(frame->data, frame->data + size);
    // Walks back from the newest stored record. The sixteenth that still has pixels loses them,
    // leaving fifteen beside the one about to be added.
    std::size_t copies = 0;
    for (auto it = s.seen.videoFrames.rbegin(); it != s.seen.videoFrames.rend(); ++it) {
      if (!it->pixels.empty() && ++copies >= kCopiedFrames) it->pixels = {};
    }
  }
  s.seen.videoFrames.push_back(std::move(record));
}

}  // namespace

extern "C" {

void qel_fake_ndi_reset() {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  // This count alone survives the reset. The list of sends is emptied, so handles start again at 1
  // and one from before the reset may match a new instance.
  const int initializeCount = s.seen.initializeCount;
  s.seen = {};
  s.seen.initializeCount = initializeCount;
  s.capture = test::FakeNdiCapture::hash;
  s.connections = 0;
  // Dropped without a check, because the sender's buffers may already be gone.
  s.pending.reset();
  s.lastP216 = nullptr;
  test::resetReceiveSide();
}

void qel_fake_ndi_set_capture(int mode) {
  const std::lock_guard lock(state().mutex);
  state().capture = static_cast<test::FakeNdiCapture>(mode);
}

void qel_fake_ndi_set_connections(int count) {
  const std::lock_guard lock(state().mutex);
  state().connections = count;
}

void qel_fake_ndi_snapshot(test::FakeNdiSnapshot* out) {
  const std::lock_guard lock(state().mutex);
  *out = state().seen;
  // Must come after the copy above, which would otherwise overwrite what the receive side fills
  // in.
  test::fillReceiveSnapshot(*out);
}

#if !defined(QEL_FAKE_NDI_NO_LOAD)
// The vendor's table is never read by its layout: any non-null answer will do.
const void* NDIlib_v6_load() {
#if defined(QEL_FAKE_NDI_LOAD_NULL)
  return nullptr;
#else
  static const int table = 6;
  return &table;
#endif
}
#endif

bool NDIlib_initialize() {
  const std::lock_guard lock(state().mutex);
  // Counted in the variant that reports failure too.
  ++state().seen.initializeCount;
#if defined(QEL_FAKE_NDI_INITIALIZE_FALSE)
  return false;
#else
  return true;
#endif
}

void NDIlib_destroy() {
  const std::lock_guard lock(state().mutex);
  ++state().seen.destroyCount;
}

#if !defined(QEL_FAKE_NDI_NO_VERSION)
const char* NDIlib_version() {
#if defined(QEL_FAKE_NDI_VERSION_NULL)
  return nullptr;
#else
  return "fake 6.0";
#endif
}
#endif

platform::NDISendInstance NDIlib_send_create(const platform::NDISendCreateSettings* settings) {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  // The name "refuse" lets a test meet a failed creation without a separate variant.
  if (settings == nullptr || settings->name == nullptr || std::strcmp(settings->name, "refuse") == 0) return nullptr;
  s.seen.sends.push_back(
      {settings->name, settings->groups != nullptr, settings->clockVideo, settings->clockAudio, false});
  // A distinct non-null handle per instance: its index plus one.
  return reinterpret_cast<platform::NDISendInstance>(static_cast<std::uintptr_t>(s.seen.sends.size()));
}

void NDIlib_send_destroy(platform::NDISendInstance instance) {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  // Destroying an instance also ends the pending frame. There is one pending frame for all
  // instances, so it is checked whichever of them sent it.
  checkPending(s);
  const auto index = reinterpret_cast<std::uintptr_t>(instance);
  // The entry is marked, not removed, so the handles of the other instances keep their index. A
  // null or unknown handle is ignored.
  if (index >= 1 && index <= s.seen.sends.size()) s.seen.sends[index - 1].destroyed = true;
}

int NDIlib_send_get_no_connections(platform::NDISendInstance, std::uint32_t) {
  const std::lock_guard lock(state().mutex);
  return state().connections;
}

void NDIlib_send_send_video_v2(platform::NDISendInstance, const platform::NDIVideoFrameV2* frame) {
  recordVideo(frame, false);
}

void NDIlib_send_send_video_async_v2(platform::NDISendInstance, const platform::NDIVideoFrameV2* frame) {
  recordVideo(frame, true);
}

#if !defined(QEL_FAKE_NDI_MISSING_EXPORT)
void NDIlib_send_send_audio_v2(platform::NDISendInstance, const platform::NDIAudioFrameV2* frame) {
  if (frame == nullptr) return;
  State& s = state();
  const std::lock_guard lock(s.mutex);
  test::FakeNdiAudioRecord record;
  record.frame = *frame;
  if (frame->data != nullptr && frame->channels > 0 && frame->samples > 0) {
    // Two channels of 1024 samples are 2048 values and kept whole; two of 4800 are 9600, of which
    // the first 4096 are kept. The frame fields still give the full counts.
    const std::size_t count = std::size_t(frame->channels) * std::size_t(frame->samples);
    record.samples.assign(frame->data, frame->data + std::min(count, kKeptSamples));
  }
  s.seen.audioFrames.push_back(std::move(record));
}
#endif

}  // extern "C"
