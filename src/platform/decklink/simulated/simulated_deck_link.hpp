// A DeckLink API in software, for tests and tools: cards from a
// description, failure injection per call, a journal of every call, frames
// on the heap, scheduled playback on a virtual clock or in real time, audio,
// a record of what went on air (or a watcher shown it as it airs, for a
// run too long to keep it all), hot-plug from a thread of its own, and
// capture: frames and audio packets a test describes, delivered to the
// input's sink, and scripted signal-format changes.
//
// Clock: every running output's stream time follows one clock, in
// nanoseconds, that advance() moves (or, after startRealTime(), a thread on
// the monotonic clock). A frame completes once its display interval has
// passed: 0 on time, 1 when it was scheduled after its slot began, 2 when a
// drop was injected, 3 when playback stopped with it queued.
//
// Threads: any. Completions are delivered inside advance() or on the
// real-time thread, hot-plug notifications on the hot-plug thread, captured
// frames and format changes on the thread that calls deliverInput() or
// changeInputFormat(), and never while the simulator holds its own lock, so
// a handler may call back in. The air watcher is the exception: it runs
// under that lock, on the thread that moves the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/decklink/device_port.hpp"
#include "platform/decklink/input_port.hpp"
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

  // Capture: the HDMI input's EDID and the status interface, with the status
  // items ('visl', 'dvim', 'dvff' ...; a format change sets the last two).
  bool hasHDMIInputEDID = false;
  bool hasStatus = true;
  std::map<ItemId, SimulatedItem> status;
  // Over (connection, mode, pixel format, flags); empty: every listed mode in
  // every format on every connection.
  std::function<bool(std::int64_t, std::int64_t, std::uint32_t, std::uint32_t)> inputSupports;
};

// A time on a stream, value / timeScale seconds.
struct SimulatedTime {
  std::int64_t value = 0;
  std::int64_t timeScale = 1'000'000'000;
};

struct SimulatedTimecodeText {
  std::string text;  // what GetString answers
  std::uint32_t flags = 0;
  bool textFails = false;
};

// One captured frame as the card would hand it over.
struct SimulatedInputFrame {
  std::int64_t width = 320;
  std::int64_t height = 180;
  std::int64_t rowBytes = 0;  // 0: the card's row bytes for the format
  std::uint32_t pixelFormat = fourCC("2vuy");
  std::uint32_t flags = 0;
  // The frame's bytes; empty: rowBytes × height zero bytes. A size that
  // disagrees with rowBytes × height models a card that misreports.
  std::vector<std::uint8_t> bytes;
  std::optional<SimulatedTime> streamTime;  // none: GetStreamTime fails
  std::int64_t frameDuration = 0;           // in the stream time's scale
  // Metadata items; without hasMetadata the frame has no extensions at all.
  bool hasMetadata = true;
  std::map<ItemId, std::int64_t> intItems;
  std::map<ItemId, double> floatItems;
  std::map<std::uint32_t, SimulatedTimecodeText> timecodes;  // by format
};

struct SimulatedAudioPacket {
  std::vector<std::int32_t> samples;  // interleaved
  std::int64_t sampleFrames = 0;
  std::optional<SimulatedTime> packetTime;  // none: GetPacketTime fails
};

// What a card's input was told, for tests to read.
struct SimulatedInputState {
  bool videoEnabled = false;
  std::int64_t displayMode = 0;
  std::uint32_t pixelFormat = 0;
  std::uint32_t videoFlags = 0;
  bool audioEnabled = false;
  std::uint32_t audioSampleRate = 0;
  std::uint32_t audioSampleType = 0;
  std::uint32_t audioChannels = 0;
  bool streaming = false;
  bool hasSink = false;
  bool hasPreview = false;
  // Values the EDID was last written with.
  std::map<ItemId, std::int64_t> edid;
  int edidWrites = 0;
  int framesDelivered = 0;
};

// The API's converter as a test scripts it: writes `source` into
// `destination` and answers the call's result.
using SimulatedConversion = std::function<DeckLinkResult(VideoFrame& source, VideoFrame& destination)>;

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

// Sees what goes on air as it goes, for a reader that keeps only what it
// needs (a flash's time, a click's) where airedFrames() and airedAudio()
// keep every frame and sample. Called on the thread that moves the clock
// while the simulator holds its lock: a watcher must not call the simulator,
// and the bytes and samples it is shown live only for the call.
class SimulatedAirWatcher {
 public:
  virtual ~SimulatedAirWatcher() = default;
  // A frame's picture as the card holds it.
  struct Picture {
    std::uint32_t pixelFormat = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t rowBytes = 0;
    std::span<const std::uint8_t> bytes;
  };
  // `frame` carries no bytes: they are in `picture`.
  virtual void frameAired(std::size_t device, const SimulatedAiredFrame& frame, const Picture& picture) = 0;
  // Interleaved samples of `channels` channels from `streamTime` on, in
  // sample frames at `sampleRate`.
  virtual void audioAired(std::size_t device, std::int64_t streamTime, std::uint32_t sampleRate,
                          std::uint32_t channels, std::span<const std::int32_t> samples) = 0;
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
  std::shared_ptr<VideoConversion> CreateVideoConversionInstance() override;
  std::shared_ptr<GpuScreenPreviewHelper> CreateGpuScreenPreviewHelper() override;
  std::shared_ptr<ScreenPreviewSink> CreateDesktopScreenPreview(void* view) override;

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

  // --- capture ---
  // Objects as the card would hand them to the input's sink.
  std::shared_ptr<VideoInputFrame> makeInputFrame(SimulatedInputFrame frame);
  std::shared_ptr<AudioInputPacket> makeAudioPacket(SimulatedAudioPacket packet);
  // Hands a frame and/or a packet to the input's sink (and the frame to the
  // preview sink) on the calling thread; false, with nothing delivered,
  // unless the card's streams run with video enabled.
  bool deliverInput(std::size_t device, std::optional<SimulatedInputFrame> frame,
                    std::optional<SimulatedAudioPacket> audio = std::nullopt);
  // The signal changed: the sink hears `events` with the mode `modeCode` (one
  // of the card's listed modes) and `detectedSignalFlags`, and the status
  // reports them. False when no sink is installed or the mode is not listed.
  bool changeInputFormat(std::size_t device, std::uint32_t events, std::int64_t modeCode,
                         std::uint32_t detectedSignalFlags);
  void setStatus(std::size_t device, ItemId id, std::int64_t value);
  SimulatedInputState inputState(std::size_t device) const;

  // --- the converter ---
  // Without one, CreateVideoConversionInstance answers none. The built-in
  // conversion reads '2vuy' into 'BGRA' (grey from the luma); a script
  // replaces it.
  void setVideoConversionAvailable(bool available);
  void setVideoConversion(SimulatedConversion conversion);

  // --- what happened ---
  std::vector<SimulatedJournalEntry> journal() const;
  std::vector<SimulatedJournalEntry> callsNamed(std::string_view call) const;
  void clearJournal();
  void keepFrameBytes(bool keep);
  std::vector<SimulatedAiredFrame> airedFrames(std::size_t device) const;
  // Samples (interleaved 32-bit) that went on air, by their stream time.
  std::map<std::int64_t, std::vector<std::int32_t>> airedAudio(std::size_t device) const;
  // One watcher for every card (none: nullptr); it replaces the one before.
  void setAirWatcher(std::shared_ptr<SimulatedAirWatcher> watcher);
  // With false, frames and audio that go on air are no longer kept for
  // airedFrames() and airedAudio() (a watcher still sees them), so that a
  // long run holds no more than its watcher keeps. Kept by default.
  void keepAiredRecords(bool keep);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Row bytes the card uses for `pixelFormat` at `width`; 0 when unknown.
std::int64_t simulatedRowBytes(std::uint32_t pixelFormat, std::int64_t width);

}  // namespace qel::platform::decklink
