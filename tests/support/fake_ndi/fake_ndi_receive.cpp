// The stand-in runtime's receive and find side. Receivers and finders are
// heap objects that every call touches, so a call made on one that was
// already destroyed is a use after free the address sanitizer reports.
#include "fake_ndi_receive.hpp"

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using namespace qel;

namespace {

struct Scripted {
  platform::NDIFrameType type = platform::NDIFrameType::none;
  platform::NDIVideoFrameV2 video;
  platform::NDIAudioFrameV2 audio;
  std::vector<std::uint8_t> bytes;
  bool hasMetadata = false;
  std::string metadata;
};

struct FakeReceiver {
  std::size_t index = 0;
  int captures = 0;
};

struct FakeFinder {
  std::size_t index = 0;
  std::uint64_t seenGeneration = 0;
  std::vector<std::string> names;
  std::vector<std::string> urls;
  std::vector<platform::NDISourceRecord> listed;
};

struct SourceEntry {
  bool hasName = false;
  std::string name;
  bool hasUrl = false;
  std::string url;
};

struct ReceiveState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Scripted> script;
  // Frames handed out, by their data pointer, until freed.
  std::map<const void*, std::unique_ptr<Scripted>> handedOut;
  std::vector<SourceEntry> sources;
  std::uint64_t sourcesGeneration = 0;
  int captureDelayMs = 0;
  int idleCaptureLimitMs = -1;  // below 0: the caller's time-out
  test::FakeNdiSnapshot seen;   // the receive side's fields only
};

ReceiveState& receiveState() {
  static auto* const s = new ReceiveState();
  return *s;
}

void push(Scripted scripted) {
  ReceiveState& s = receiveState();
  {
    const std::lock_guard lock(s.mutex);
    s.script.push_back(std::move(scripted));
  }
  s.changed.notify_all();
}

// The metadata text lives in the frame too, so it stays valid until the free.
[[maybe_unused]] void handOut(ReceiveState& s, std::unique_ptr<Scripted> frame, std::uint8_t*& data) {
  if (frame->bytes.empty()) frame->bytes.resize(1);  // a distinct address to free by
  data = frame->bytes.data();
  s.handedOut.emplace(data, std::move(frame));
}

[[maybe_unused]] void freeFrame(const void* data, int& counter) {
  ReceiveState& s = receiveState();
  const std::lock_guard lock(s.mutex);
  ++counter;
  s.handedOut.erase(data);
}

}  // namespace

namespace qel::test {

void resetReceiveSide() {
  ReceiveState& s = receiveState();
  const std::lock_guard lock(s.mutex);
  s.script.clear();
  s.sources.clear();
  ++s.sourcesGeneration;
  s.captureDelayMs = 0;
  s.idleCaptureLimitMs = -1;
  // Frames still out stay until their free; only the counts restart.
  s.seen = {};
}

void fillReceiveSnapshot(FakeNdiSnapshot& out) {
  ReceiveState& s = receiveState();
  const std::lock_guard lock(s.mutex);
  out.receivers = s.seen.receivers;
  out.finders = s.seen.finders;
  out.captureCalls = s.seen.captureCalls;
  out.capturesWithMetadataRecord = s.seen.capturesWithMetadataRecord;
  out.videoFrees = s.seen.videoFrees;
  out.audioFrees = s.seen.audioFrees;
  out.framesOutstanding = static_cast<int>(s.handedOut.size());
  out.scriptedLeft = static_cast<int>(s.script.size());
}

}  // namespace qel::test

extern "C" {

void qel_fake_ndi_set_sources(const test::FakeNdiSource* sources, int count) {
  ReceiveState& s = receiveState();
  {
    const std::lock_guard lock(s.mutex);
    s.sources.clear();
    for (int i = 0; i < count; ++i) {
      SourceEntry entry;
      entry.hasName = sources[i].name != nullptr;
      if (entry.hasName) entry.name = sources[i].name;
      entry.hasUrl = sources[i].url != nullptr;
      if (entry.hasUrl) entry.url = sources[i].url;
      s.sources.push_back(std::move(entry));
    }
    ++s.sourcesGeneration;
  }
  s.changed.notify_all();
}

void qel_fake_ndi_push_video(const platform::NDIVideoFrameV2* frame, std::size_t dataBytes) {
  Scripted scripted;
  scripted.type = platform::NDIFrameType::video;
  scripted.video = *frame;
  if (frame->data != nullptr) scripted.bytes.assign(frame->data, frame->data + dataBytes);
  scripted.hasMetadata = frame->metadata != nullptr;
  if (scripted.hasMetadata) scripted.metadata = frame->metadata;
  push(std::move(scripted));
}

void qel_fake_ndi_push_audio(const platform::NDIAudioFrameV2* frame, std::size_t dataBytes) {
  Scripted scripted;
  scripted.type = platform::NDIFrameType::audio;
  scripted.audio = *frame;
  if (frame->data != nullptr) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame->data);
    scripted.bytes.assign(bytes, bytes + dataBytes);
  }
  push(std::move(scripted));
}

void qel_fake_ndi_push_event(int frameType) {
  Scripted scripted;
  scripted.type = static_cast<platform::NDIFrameType>(frameType);
  push(std::move(scripted));
}

void qel_fake_ndi_set_idle_capture_limit_ms(int milliseconds) {
  const std::lock_guard lock(receiveState().mutex);
  receiveState().idleCaptureLimitMs = milliseconds;
}

void qel_fake_ndi_set_capture_delay_ms(int milliseconds) {
  const std::lock_guard lock(receiveState().mutex);
  receiveState().captureDelayMs = milliseconds;
}

#if !defined(QEL_FAKE_NDI_SEND_ONLY)

platform::NDIRecvInstance NDIlib_recv_create_v3(const platform::NDIRecvCreateV3Settings* settings) {
  ReceiveState& s = receiveState();
  const std::lock_guard lock(s.mutex);
  if (settings == nullptr) return nullptr;
  test::FakeNdiReceiverRecord record;
  record.sourceName = settings->source.name != nullptr ? settings->source.name : "";
  record.hasSourceUrl = settings->source.urlAddress != nullptr;
  if (record.hasSourceUrl) record.sourceUrl = settings->source.urlAddress;
  record.colorFormat = settings->colorFormat;
  record.bandwidth = settings->bandwidth;
  record.allowVideoFields = settings->allowVideoFields;
  record.name = settings->name != nullptr ? settings->name : "";
  // A source named "refuse" cannot be received.
  if (record.sourceName == "refuse") return nullptr;
  s.seen.receivers.push_back(std::move(record));
  return new FakeReceiver{s.seen.receivers.size() - 1, 0};
}

void NDIlib_recv_destroy(platform::NDIRecvInstance instance) {
  auto* receiver = static_cast<FakeReceiver*>(instance);
  if (receiver == nullptr) return;
  ReceiveState& s = receiveState();
  {
    const std::lock_guard lock(s.mutex);
    if (receiver->index < s.seen.receivers.size()) s.seen.receivers[receiver->index].destroyed = true;
  }
  delete receiver;
}

platform::NDIFrameType NDIlib_recv_capture_v2(platform::NDIRecvInstance instance, platform::NDIVideoFrameV2* video,
                                              platform::NDIAudioFrameV2* audio, platform::NDIMetadataFrame* metadata,
                                              std::uint32_t timeoutMs) {
  auto* receiver = static_cast<FakeReceiver*>(instance);
  ReceiveState& s = receiveState();
  int delayMs = 0;
  {
    const std::lock_guard lock(s.mutex);
    ++s.seen.captureCalls;
    if (metadata != nullptr) ++s.seen.capturesWithMetadataRecord;
    delayMs = s.captureDelayMs;
  }
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  ++receiver->captures;  // the instance must still be alive here

  std::unique_lock lock(s.mutex);
  const std::uint32_t waitMs =
      s.idleCaptureLimitMs >= 0 ? std::min(timeoutMs, static_cast<std::uint32_t>(s.idleCaptureLimitMs)) : timeoutMs;
  s.changed.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return !s.script.empty(); });
  if (s.script.empty()) return platform::NDIFrameType::none;
  auto frame = std::make_unique<Scripted>(std::move(s.script.front()));
  s.script.pop_front();
  const platform::NDIFrameType type = frame->type;
  if (type == platform::NDIFrameType::video && video != nullptr) {
    *video = frame->video;
    video->metadata = frame->hasMetadata ? frame->metadata.c_str() : nullptr;
    if (frame->video.data != nullptr) handOut(s, std::move(frame), video->data);
    return type;
  }
  if (type == platform::NDIFrameType::audio && audio != nullptr) {
    *audio = frame->audio;
    if (frame->audio.data != nullptr) {
      std::uint8_t* data = nullptr;
      handOut(s, std::move(frame), data);
      audio->data = reinterpret_cast<float*>(data);
    }
    return type;
  }
  return type;
}

void NDIlib_recv_free_video_v2(platform::NDIRecvInstance, const platform::NDIVideoFrameV2* frame) {
  if (frame != nullptr) freeFrame(frame->data, receiveState().seen.videoFrees);
}

void NDIlib_recv_free_audio_v2(platform::NDIRecvInstance, const platform::NDIAudioFrameV2* frame) {
  if (frame != nullptr) freeFrame(frame->data, receiveState().seen.audioFrees);
}

platform::NDIFindInstance NDIlib_find_create_v2(const platform::NDIFindCreateSettings* settings) {
  ReceiveState& s = receiveState();
  const std::lock_guard lock(s.mutex);
  test::FakeNdiFinderRecord record;
  if (settings != nullptr) {
    record.showLocalSources = settings->showLocalSources;
    record.hasGroups = settings->groups != nullptr;
    record.hasExtraIps = settings->extraIps != nullptr;
  }
  s.seen.finders.push_back(record);
  auto* finder = new FakeFinder();
  finder->index = s.seen.finders.size() - 1;
  return finder;
}

void NDIlib_find_destroy(platform::NDIFindInstance instance) {
  auto* finder = static_cast<FakeFinder*>(instance);
  if (finder == nullptr) return;
  ReceiveState& s = receiveState();
  {
    const std::lock_guard lock(s.mutex);
    if (finder->index < s.seen.finders.size()) s.seen.finders[finder->index].destroyed = true;
  }
  delete finder;
}

bool NDIlib_find_wait_for_sources(platform::NDIFindInstance instance, std::uint32_t timeoutMs) {
  auto* finder = static_cast<FakeFinder*>(instance);
  ReceiveState& s = receiveState();
  int delayMs = 0;
  {
    const std::lock_guard lock(s.mutex);
    delayMs = s.captureDelayMs;
  }
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  std::unique_lock lock(s.mutex);
  // The finder is read on every wake-up: one destroyed meanwhile is caught.
  s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [&] { return finder->seenGeneration != s.sourcesGeneration; });
  const bool changed = finder->seenGeneration != s.sourcesGeneration;
  finder->seenGeneration = s.sourcesGeneration;
  return changed;
}

const platform::NDISourceRecord* NDIlib_find_get_current_sources(platform::NDIFindInstance instance,
                                                                 std::uint32_t* count) {
  auto* finder = static_cast<FakeFinder*>(instance);
  ReceiveState& s = receiveState();
  const std::lock_guard lock(s.mutex);
  finder->names.assign(s.sources.size(), {});
  finder->urls.assign(s.sources.size(), {});
  finder->listed.assign(s.sources.size(), {});
  for (std::size_t i = 0; i < s.sources.size(); ++i) {
    finder->names[i] = s.sources[i].name;
    finder->urls[i] = s.sources[i].url;
    finder->listed[i].name = s.sources[i].hasName ? finder->names[i].c_str() : nullptr;
    finder->listed[i].urlAddress = s.sources[i].hasUrl ? finder->urls[i].c_str() : nullptr;
  }
  if (count != nullptr) *count = static_cast<std::uint32_t>(finder->listed.size());
  return finder->listed.empty() ? nullptr : finder->listed.data();
}

#endif

}  // extern "C"
