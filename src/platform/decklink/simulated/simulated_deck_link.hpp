// A DeckLink API in software, for tests and tools: cards from a
// description, failure injection per call, a journal of every call, frames
// on the heap, scheduled playback on a virtual clock or in real time, audio,
// a record of what went on air, and hot-plug from a thread of its own.
//
// Clock: every running output's stream time follows one clock, in
// nanoseconds, that advance() moves (or, after startRealTime(), a thread on
// the monotonic clock). A frame completes once its display interval has
// passed: 0 on time, 1 when it was scheduled after its slot began, 2 when a
// drop was injected, 3 when playback stopped with it queued.
//
// Threads: any. Completions are delivered inside advance() or on the
// real-time thread, hot-plug notifications on the hot-plug thread, and never
// while the simulator holds its own lock, so a handler may call back in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/decklink/device_port.hpp"
#include "platform/decklink/output_port.hpp"

namespace qel::platform::decklink {

// Item codes the simulator fills from a description's named fields.
namespace item {
inline constexpr ItemId kPersistentID = fourCC("peid");
inline constexpr ItemId kTopologicalID = fourCC("toid");
inline constexpr ItemId kSubDeviceIndex = fourCC("subi");
inline constexpr ItemId kNumberOfSubDevices = fourCC("nsbd");
inline constexpr ItemId kSupportsHDRMetadata = fourCC("hdrm");
inline constexpr ItemId kSupportsHighFrameRateTimecode = fourCC("HFRT");
inline constexpr ItemId kMaximumAudioChannels = fourCC("mach");
inline constexpr ItemId kMaximumHDMIAudioChannels = fourCC("mhch");
inline constexpr ItemId kVideoOutputConnections = fourCC("vocn");
inline constexpr ItemId kVideoInputConnections = fourCC("vicn");
inline constexpr ItemId kDuplexMode = fourCC("dupx");
inline constexpr ItemId kSupportedDynamicRange = fourCC("sudr");
inline constexpr ItemId kSupportsInputFormatDetection = fourCC("infd");
}  // namespace item

struct SimulatedMode {
  std::int64_t code = 0;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t frameDuration = 0;
  std::int64_t timeScale = 0;
  std::uint32_t fieldDominance = kFieldDominanceProgressive;
  bool nameFails = false;
  bool frameRateFails = false;
};

// One attribute or configuration value; `fails` makes its read (and write)
// answer kResultFail.
struct SimulatedItem {
  std::int64_t value = 0;
  bool fails = false;
};

struct SimulatedDeviceDescription {
  std::string displayName = "DeckLink Sim";  // any bytes
  std::string modelName = "DeckLink Sim";
  bool displayNameFails = false;
  bool modelNameFails = false;

  // Which interfaces the device answers.
  bool hasProfileAttributes = true;
  bool hasLegacyAttributes = false;
  bool hasConfiguration = true;
  bool hasOutput = true;
  bool hasInput = false;

  // Named fields, copied into the attributes (when set) at construction.
  std::optional<std::int64_t> persistentID;
  std::optional<std::int64_t> topologicalID;
  std::optional<std::int64_t> subDeviceIndex;
  std::optional<std::int64_t> subDeviceCount;
  std::optional<std::int64_t> videoOutputConnections;
  std::optional<bool> supportsHDRMetadata;
  std::optional<bool> supportsHighFrameRateTimecode;
  std::optional<std::int64_t> maximumAudioChannels;
  std::optional<std::int64_t> maximumHDMIAudioChannels;

  // Integer and flag items (flags read as value != 0); a code absent here
  // reads as a failure.
  std::map<ItemId, SimulatedItem> attributes;
  std::map<ItemId, SimulatedItem> legacyAttributes;
  std::map<ItemId, SimulatedItem> configuration;

  std::vector<SimulatedMode> modes;
  // Over (connection, mode, pixel format, flags); empty: every listed mode in
  // every format.
  std::function<bool(std::int64_t, std::int64_t, std::uint32_t, std::uint32_t)> supports;

  // Sample frames one ScheduleAudioSamples call accepts at most (0: no cap).
  std::uint32_t audioFramesPerCall = 0;
};

struct SimulatedJournalEntry {
  std::string device;  // display name, empty for calls on the API itself
  std::string call;
  std::string arguments;
};

struct SimulatedTimecode {
  std::uint8_t hours = 0, minutes = 0, seconds = 0, frames = 0;
  std::uint32_t flags = 0;
  bool operator==(const SimulatedTimecode&) const = default;
};

// One frame as it left the card.
struct SimulatedAiredFrame {
  std::int64_t displayTime = 0;
  std::int64_t duration = 0;
  std::int64_t timeScale = 0;
  std::uint32_t flags = 0;
  std::uint32_t result = 0;
  std::map<std::uint32_t, SimulatedTimecode> timecodes;
  std::map<ItemId, double> metadata;  // integer items as doubles
  std::vector<std::uint8_t> bytes;    // when keepFrameBytes(true)
};

class SimulatedDeckLink final : public Api {
 public:
  SimulatedDeckLink();
  ~SimulatedDeckLink() override;
  SimulatedDeckLink(const SimulatedDeckLink&) = delete;
  SimulatedDeckLink& operator=(const SimulatedDeckLink&) = delete;

  // --- the API ---
  std::shared_ptr<Discovery> CreateDeckLinkDiscoveryInstance() override;
  std::shared_ptr<Iterator> CreateDeckLinkIteratorInstance() override;

  // --- building the world ---
  // Adds a card present from the start (no notification); returns its index.
  std::size_t addDevice(SimulatedDeviceDescription description);
  // Hot-plug: the card arrives (or leaves) and the installed sinks hear of it
  // on the hot-plug thread. waitForHotPlug() returns once every notification
  // queued so far has been delivered.
  std::size_t plug(SimulatedDeviceDescription description);
  void unplug(std::size_t device);
  void waitForHotPlug();

  // A handle to a card, as the API would pass it.
  std::shared_ptr<Device> device(std::size_t index);

  // --- failures ---
  // `call` answers `result` from its (after + 1)-th call on, for every card.
  void injectFailure(std::string_view call, DeckLinkResult result, int after = 0);
  void clearFailures();
  // The next `frames` frames to complete on `device` are dropped (result 2).
  void injectDrops(std::size_t device, int frames);

  // --- the clock ---
  void advance(std::int64_t ticks, std::int64_t timeScale);
  void advance(std::chrono::nanoseconds by);
  // Runs the clock on the monotonic clock from a thread of its own, which
  // also delivers completions; stopRealTime() (or destruction) ends it.
  void startRealTime();
  void stopRealTime();

  // --- what happened ---
  std::vector<SimulatedJournalEntry> journal() const;
  std::vector<SimulatedJournalEntry> callsNamed(std::string_view call) const;
  void clearJournal();
  void keepFrameBytes(bool keep);
  std::vector<SimulatedAiredFrame> airedFrames(std::size_t device) const;
  // Samples (interleaved 32-bit) that went on air, by their stream time.
  std::map<std::int64_t, std::vector<std::int32_t>> airedAudio(std::size_t device) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Row bytes the card uses for `pixelFormat` at `width`; 0 when unknown.
std::int64_t simulatedRowBytes(std::uint32_t pixelFormat, std::int64_t width);

}  // namespace qel::platform::decklink
