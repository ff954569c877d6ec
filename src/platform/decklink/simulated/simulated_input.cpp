// The simulator's capture side: the input interface, captured frames and
// audio packets from a test's description, the HDMI input's EDID, the
// status interface and the API's converter.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/decklink/simulated/simulated_core.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"

namespace qel::platform::decklink {

namespace {

using CorePtr = std::shared_ptr<SimulatedDeckLink::Core>;

// Every call of a captured object is journalled (without a device) and may
// be made to fail.
DeckLinkResult enter(const CorePtr& core, std::string_view call, std::string arguments = {}) {
  // The lock covers the journal entry alone and is released on return, so this is for callers that
  // do not hold it already.
  std::lock_guard lock(core->mutex);
  return core->enter(nullptr, call, std::move(arguments));
}

// A time moved to another scale, rounded toward negative infinity.
std::int64_t rescaled(std::int64_t value, std::int64_t from, std::int64_t to) {
  if (from <= 0 || to <= 0) return 0;
  // A 64-bit value times a 64-bit scale can exceed 64 bits, so the product is formed in 128 bits
  // before dividing. For example 1001 at 30000 per second becomes 1001000 / 30000 = 33 at 1000 per
  // second.
  const __int128 product = static_cast<__int128>(value) * to;
  __int128 quotient = product / from;
  // Integer division truncates toward zero, which is one too high for an inexact negative result:
  // -1 from scale 3 to 2 gives -2 / 3 = 0 with remainder -2, corrected to -1.
  if (product % from != 0 && product < 0) --quotient;
  return static_cast<std::int64_t>(quotient);
}

// Owns a copy of the timecode, so it stays usable after the frame that handed it out is gone.
// GetFlags leaves no journal entry and cannot be made to fail; only GetString goes through enter.
class SimulatedTimecodeObject final : public Timecode {
 public:
  SimulatedTimecodeObject(CorePtr core, SimulatedTimecodeText timecode)
      : core_(std::move(core)), timecode_(std::move(timecode)) {}
  DeckLinkResult GetString(std::string& text) override {
    if (auto result = enter(core_, "GetString"); result != kResultOk) return result;
    if (timecode_.textFails) return kResultFail;
    text = timecode_.text;
    return kResultOk;
  }
  std::uint32_t GetFlags() override { return timecode_.flags; }

 private:
  CorePtr core_;
  SimulatedTimecodeText timecode_;
};

// Integer and float items live in separate maps, so an id present only among the floats is unknown
// to GetInt, and the other way round. An unknown id gives kResultInvalidArgument and leaves the
// caller's value unchanged.
class SimulatedFrameMetadata final : public FrameMetadata {
 public:
  SimulatedFrameMetadata(CorePtr core, std::map<ItemId, std::int64_t> ints, std::map<ItemId, double> floats)
      : core_(std::move(core)), ints_(std::move(ints)), floats_(std::move(floats)) {}
  DeckLinkResult GetInt(ItemId id, std::int64_t& value) override {
    if (auto result = enter(core_, "MetadataGetInt", fmt::format("{:08x}", id)); result != kResultOk) return result;
    auto found = ints_.find(id);
    if (found == ints_.end()) return kResultInvalidArgument;
    value = found->second;
    return kResultOk;
  }
  DeckLinkResult GetFloat(ItemId id, double& value) override {
    if (auto result = enter(core_, "MetadataGetFloat", fmt::format("{:08x}", id)); result != kResultOk) return result;
    auto found = floats_.find(id);
    if (found == floats_.end()) return kResultInvalidArgument;
    value = found->second;
    return kResultOk;
  }

 private:
  CorePtr core_;
  std::map<ItemId, std::int64_t> ints_;
  std::map<ItemId, double> floats_;
};

// Bytes behind a frame, readable between StartAccess and EndAccess as on the
// card. Shared by captured frames and by frames a caller builds for the
// converter.
struct FrameBytes {
  std::vector<std::uint8_t> bytes;
  std::uint32_t access = 0;  // under the core's lock
};

// A view on a frame's bytes rather than a copy. The access bits sit in FrameBytes, so several
// buffers queried from one frame share them: access started through one lets GetBytes succeed on
// another.
class SimulatedFrameBuffer final : public VideoBuffer {
 public:
  SimulatedFrameBuffer(CorePtr core, std::shared_ptr<void> owner, FrameBytes& bytes)
      : core_(std::move(core)), owner_(std::move(owner)), bytes_(bytes) {}
  DeckLinkResult StartAccess(std::uint32_t flags) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(nullptr, "StartAccess", fmt::format("{}", flags)); result != kResultOk) {
      return result;
    }
    // Bits are merged, not counted. Starting read and then write sets both, and ending write
    // leaves read open; but starting read twice and ending it once closes it.
    bytes_.access |= flags;
    return kResultOk;
  }
  DeckLinkResult EndAccess(std::uint32_t flags) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(nullptr, "EndAccess", fmt::format("{}", flags)); result != kResultOk) {
      return result;
    }
    bytes_.access &= ~flags;
    return kResultOk;
  }
  DeckLinkResult GetBytes(void*& bytes) override {
    std::lock_guard lock(core_->mutex);
    bytes = nullptr;
    if (auto result = core_->enter(nullptr, "GetBytes", {}); result != kResultOk) return result;
    if (bytes_.access == 0) return kResultFail;
    bytes = bytes_.bytes.data();
    return kResultOk;
  }

 private:
  CorePtr core_;
  std::shared_ptr<void> owner_;  // keeps the bytes alive
  FrameBytes& bytes_;
};

// Must be owned by a shared_ptr, as makeInputFrame arranges, because QueryVideoBuffer calls
// shared_from_this. The plain getters return values without locking or journalling; the other
// calls go through enter first.
class SimulatedInputFrameObject final : public VideoInputFrame,
                                        public std::enable_shared_from_this<SimulatedInputFrameObject> {
 public:
  SimulatedInputFrameObject(CorePtr core, SimulatedInputFrame frame)
      : core_(std::move(core)), frame_(std::move(frame)) {
    // Has to precede the fill below, which sizes the buffer from rowBytes.
    if (frame_.rowBytes == 0) frame_.rowBytes = simulatedRowBytes(frame_.pixelFormat, frame_.width);
    // From here on bytes_ is the picture's storage and frame_.bytes is moved from, so sizes and
    // pointers must come from bytes_.
    bytes_.bytes = std::move(frame_.bytes);
    // A frame described without bytes gets a zeroed buffer: 7680 bytes a row and 1080 rows make
    // 8294400 bytes. Beyond the limits on height and row size the buffer stays empty and
    // GetBufferSize returns 0. Bytes that were supplied keep their own length, whatever the
    // geometry says.
    if (bytes_.bytes.empty() && frame_.rowBytes > 0 && frame_.height > 0 && frame_.height <= 16384 &&
        frame_.rowBytes <= (1 << 20)) {
      bytes_.bytes.assign(static_cast<std::size_t>(frame_.rowBytes * frame_.height), 0);
    }
  }

  std::int64_t GetWidth() override { return frame_.width; }
  std::int64_t GetHeight() override { return frame_.height; }
  std::int64_t GetRowBytes() override { return frame_.rowBytes; }
  std::uint32_t GetPixelFormat() override { return frame_.pixelFormat; }
  std::uint32_t GetFlags() override { return frame_.flags; }
  std::size_t GetBufferSize() override { return bytes_.bytes.size(); }

  DeckLinkResult GetTimecode(std::uint32_t format, std::shared_ptr<Timecode>& timecode) override {
    timecode.reset();
    if (auto result = enter(core_, "GetTimecode", fmt::format("{:08x}", format)); result != kResultOk) return result;
    auto found = frame_.timecodes.find(format);
    if (found == frame_.timecodes.end()) return kResultFail;
    timecode = std::make_shared<SimulatedTimecodeObject>(core_, found->second);
    return kResultOk;
  }

  std::shared_ptr<VideoBuffer> QueryVideoBuffer() override {
    if (enter(core_, "QueryVideoBuffer") != kResultOk) return nullptr;
    // The frame passes itself as owner because bytes_ is its member: a buffer kept after the last
    // outside reference to the frame is dropped would otherwise refer to freed memory.
    return std::make_shared<SimulatedFrameBuffer>(core_, shared_from_this(), bytes_);
  }

  DeckLinkResult GetStreamTime(std::int64_t& frameTime, std::int64_t& frameDuration, std::int64_t timeScale) override {
    frameTime = 0;
    frameDuration = 0;
    if (auto result = enter(core_, "GetStreamTime", fmt::format("{}", timeScale)); result != kResultOk) return result;
    if (!frame_.streamTime || timeScale <= 0) return kResultFail;
    frameTime = rescaled(frame_.streamTime->value, frame_.streamTime->timeScale, timeScale);
    // The duration is in the stream time's scale too: value 3 and duration 1 at 25 per second,
    // asked for at 1000, give 120 and 40. Each is rounded by itself, so at 30 per second the times
    // run 0, 33, 66, 100 while the duration stays 33.
    frameDuration = rescaled(frame_.frameDuration, frame_.streamTime->timeScale, timeScale);
    return kResultOk;
  }

  std::shared_ptr<FrameMetadata> QueryMetadataExtensions() override {
    if (enter(core_, "QueryMetadataExtensions") != kResultOk || !frame_.hasMetadata) return nullptr;
    return std::make_shared<SimulatedFrameMetadata>(core_, frame_.intItems, frame_.floatItems);
  }

 private:
  CorePtr core_;
  SimulatedInputFrame frame_;
  FrameBytes bytes_;
};

// Holds the samples itself, so the pointer from GetBytes lasts as long as the packet does. The
// sample frame count is the description's own figure and is not derived from the number of
// samples.
class SimulatedAudioPacketObject final : public AudioInputPacket {
 public:
  SimulatedAudioPacketObject(CorePtr core, SimulatedAudioPacket packet)
      : core_(std::move(core)), packet_(std::move(packet)) {}
  std::int64_t GetSampleFrameCount() override { return packet_.sampleFrames; }
  DeckLinkResult GetBytes(void*& bytes) override {
    bytes = nullptr;
    if (auto result = enter(core_, "AudioGetBytes"); result != kResultOk) return result;
    bytes = packet_.samples.data();
    return kResultOk;
  }
  DeckLinkResult GetPacketTime(std::int64_t& packetTime, std::int64_t timeScale) override {
    packetTime = 0;
    if (auto result = enter(core_, "GetPacketTime", fmt::format("{}", timeScale)); result != kResultOk) return result;
    if (!packet_.packetTime || timeScale <= 0) return kResultFail;
    packetTime = rescaled(packet_.packetTime->value, packet_.packetTime->timeScale, timeScale);
    return kResultOk;
  }

 private:
  CorePtr core_;
  SimulatedAudioPacket packet_;
};

// Keeps no state of its own: the methods change the DeviceState that deliverInput,
// changeInputFormat and inputState also use, under the core's lock. The working order is
// EnableVideoInput, EnableAudioInput if sound is wanted, then StartStreams.
class SimulatedInput final : public Input {
 public:
  SimulatedInput(CorePtr core, std::shared_ptr<DeviceState> device)
      : core_(std::move(core)), device_(std::move(device)) {}

  DeckLinkResult DoesSupportVideoMode(std::int64_t connection, std::int64_t requestedMode, std::uint32_t pixelFormat,
                                      std::uint32_t conversion, std::uint32_t flags, std::int64_t& actualMode,
                                      bool& supported) override {
    std::lock_guard lock(core_->mutex);
    supported = false;
    actualMode = 0;
    if (auto result = enter("InputDoesSupportVideoMode", fmt::format("{} {:08x} {:08x} {:08x} {}", connection,
                                                                     requestedMode, pixelFormat, conversion, flags));
        result != kResultOk) {
      return result;
    }
    // An unsupported combination is an answer, not an error: the call returns kResultOk with
    // supported false and mode 0. No other mode is offered in place of the requested one.
    supported = supports(connection, requestedMode, pixelFormat, flags);
    actualMode = supported ? requestedMode : 0;
    return kResultOk;
  }

  DeckLinkResult GetDisplayModeIterator(std::shared_ptr<DisplayModeIterator>& iterator) override {
    std::vector<SimulatedMode> modes;
    {
      std::lock_guard lock(core_->mutex);
      iterator.reset();
      if (auto result = enter("InputGetDisplayModeIterator", {}); result != kResultOk) return result;
      modes = device_->description.modes;
    }
    iterator = makeSimulatedModeIterator(core_, std::move(modes));
    return kResultOk;
  }

  DeckLinkResult SetCallback(std::shared_ptr<InputSink> sink) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("SetCallback", sink ? "sink" : "null"); result != kResultOk) return result;
    // A null sink is accepted and removes the callback. A delivery that has already copied the old
    // sink may still call it after this returns.
    device_->inputSink = std::move(sink);
    device_->input.hasSink = device_->inputSink != nullptr;
    return kResultOk;
  }

  DeckLinkResult SetScreenPreviewCallback(std::shared_ptr<ScreenPreviewSink> sink) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("SetScreenPreviewCallback", sink ? "sink" : "null"); result != kResultOk) return result;
    device_->previewSink = std::move(sink);
    device_->input.hasPreview = device_->previewSink != nullptr;
    return kResultOk;
  }

  DeckLinkResult EnableVideoInput(std::int64_t displayMode, std::uint32_t pixelFormat, std::uint32_t flags) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("EnableVideoInput", fmt::format("{:08x} {:08x} {}", displayMode, pixelFormat, flags));
        result != kResultOk) {
      return result;
    }
    auto& input = device_->input;
    // The mode is fixed while streaming, so a format change needs StopStreams before enabling
    // again. While stopped, a repeated call simply overwrites the earlier settings.
    if (input.streaming) return kResultFail;
    // This call names no connection, so 0 is passed to the description's check in its place.
    if (!supports(0, displayMode, pixelFormat, flags)) return kResultInvalidArgument;
    input.videoEnabled = true;
    input.displayMode = displayMode;
    input.pixelFormat = pixelFormat;
    input.videoFlags = flags;
    return kResultOk;
  }

  DeckLinkResult DisableVideoInput() override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("DisableVideoInput", {}); result != kResultOk) return result;
    // Streaming is left as it is. deliverInput refuses frames from now on, yet EnableVideoInput
    // keeps failing until StopStreams has cleared the streaming state.
    device_->input.videoEnabled = false;
    return kResultOk;
  }

  DeckLinkResult EnableAudioInput(std::uint32_t sampleRate, std::uint32_t sampleType,
                                  std::uint32_t channelCount) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("EnableAudioInput", fmt::format("{} {} {}", sampleRate, sampleType, channelCount));
        result != kResultOk) {
      return result;
    }
    // Without a stated maximum 16 channels are allowed. With a maximum of 8, 48000 Hz and 16-bit
    // samples, 8 channels pass while 0 and 9 are rejected; so is any other sample rate.
    const auto maximum = device_->description.maximumAudioChannels.value_or(16);
    if (sampleRate != 48000 || (sampleType != 16 && sampleType != kAudioSampleType32BitInteger) || channelCount == 0 ||
        channelCount > maximum) {
      return kResultInvalidArgument;
    }
    auto& input = device_->input;
    input.audioEnabled = true;
    input.audioSampleRate = sampleRate;
    input.audioSampleType = sampleType;
    input.audioChannels = channelCount;
    return kResultOk;
  }

  DeckLinkResult DisableAudioInput() override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("DisableAudioInput", {}); result != kResultOk) return result;
    device_->input.audioEnabled = false;
    return kResultOk;
  }

  DeckLinkResult StartStreams() override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("StartStreams", {}); result != kResultOk) return result;
    auto& input = device_->input;
    // Video must be enabled first, audio alone is not enough, and a second start without a stop
    // fails.
    if (!input.videoEnabled || input.streaming) return kResultFail;
    input.streaming = true;
    return kResultOk;
  }

  DeckLinkResult StopStreams() override {
    std::lock_guard lock(core_->mutex);
    if (auto result = enter("StopStreams", {}); result != kResultOk) return result;
    device_->input.streaming = false;
    return kResultOk;
  }

 private:
  // Under the core's lock.
  DeckLinkResult enter(std::string_view call, std::string arguments) {
    return core_->enter(device_.get(), call, std::move(arguments));
  }
  // The mode must be listed, the pixel format must have a row size, tested here with a width of
  // one pixel, and the description's own check, if set, must agree. That check runs last, with the
  // core's lock held.
  bool supports(std::int64_t connection, std::int64_t mode, std::uint32_t pixelFormat, std::uint32_t flags) const {
    const auto& description = device_->description;
    const bool listed = std::ranges::any_of(description.modes, [&](const auto& m) { return m.code == mode; });
    return listed && simulatedRowBytes(pixelFormat, 1) > 0 &&
           (!description.inputSupports || description.inputSupports(connection, mode, pixelFormat, flags));
  }

  CorePtr core_;
  std::shared_ptr<DeviceState> device_;
};

// Changes are staged: SetInt and GetInt work on edidPending, so a value can be read back before it
// is written. The pending items belong to the device and outlive this object.
class SimulatedEDID final : public HDMIInputEDID {
 public:
  SimulatedEDID(CorePtr core, std::shared_ptr<DeviceState> device)
      : core_(std::move(core)), device_(std::move(device)) {}
  DeckLinkResult SetInt(ItemId id, std::int64_t value) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(device_.get(), "EDIDSetInt", fmt::format("{:08x} {}", id, value));
        result != kResultOk) {
      return result;
    }
    device_->edidPending[id] = value;
    return kResultOk;
  }
  DeckLinkResult GetInt(ItemId id, std::int64_t& value) override {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(device_.get(), "EDIDGetInt", fmt::format("{:08x}", id)); result != kResultOk) {
      return result;
    }
    auto found = device_->edidPending.find(id);
    if (found == device_->edidPending.end()) return kResultFail;
    value = found->second;
    return kResultOk;
  }
  DeckLinkResult WriteToEDID() override {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(device_.get(), "WriteToEDID", {}); result != kResultOk) return result;
    // The whole pending map is copied and not cleared. Setting one item, writing, setting a second
    // and writing again leaves both in the EDID with edidWrites up by 2.
    device_->input.edid = device_->edidPending;
    ++device_->input.edidWrites;
    return kResultOk;
  }

 private:
  CorePtr core_;
  std::shared_ptr<DeviceState> device_;
};

// Reads the description's status items on every call, so values changed by setStatus or
// changeInputFormat show at once, also through an object obtained earlier.
class SimulatedStatus final : public Status {
 public:
  SimulatedStatus(CorePtr core, std::shared_ptr<DeviceState> device)
      : core_(std::move(core)), device_(std::move(device)) {}
  DeckLinkResult GetFlag(ItemId id, bool& value) override {
    std::int64_t number = 0;
    const auto result = read("StatusGetFlag", id, number);
    if (result == kResultOk) value = number != 0;
    return result;
  }
  DeckLinkResult GetInt(ItemId id, std::int64_t& value) override { return read("StatusGetInt", id, value); }

 private:
  DeckLinkResult read(std::string_view call, ItemId id, std::int64_t& value) {
    std::lock_guard lock(core_->mutex);
    if (auto result = core_->enter(device_.get(), call, fmt::format("{:08x}", id)); result != kResultOk) return result;
    const auto& items = device_->description.status;
    auto found = items.find(id);
    if (found == items.end() || found->second.fails) return kResultFail;
    value = found->second.value;
    return kResultOk;
  }
  CorePtr core_;
  std::shared_ptr<DeviceState> device_;
};

// '2vuy' into 'BGRA' of the same size: each pixel grey at its luma code.
DeckLinkResult builtInConversion(VideoFrame& source, VideoFrame& destination) {
  const std::int64_t width = source.GetWidth(), height = source.GetHeight();
  if (source.GetPixelFormat() != kPixelFormat8BitYUV || destination.GetPixelFormat() != kPixelFormat8BitBGRA ||
      destination.GetWidth() != width || destination.GetHeight() != height || width < 1 || height < 1) {
    return kResultInvalidArgument;
  }
  const std::int64_t sourceRow = source.GetRowBytes(), destinationRow = destination.GetRowBytes();
  // Checked before any access because the loops below index raw pointers without checks. A width
  // of 1920 needs at least 3840 source and 7680 destination bytes a row; longer rows are skipped
  // over correctly.
  if (sourceRow < width * 2 || destinationRow < width * 4 ||
      static_cast<std::int64_t>(source.GetBufferSize()) < sourceRow * height ||
      static_cast<std::int64_t>(destination.GetBufferSize()) < destinationRow * height) {
    return kResultInvalidArgument;
  }
  auto sourceBuffer = source.QueryVideoBuffer();
  auto destinationBuffer = destination.QueryVideoBuffer();
  if (!sourceBuffer || !destinationBuffer) return kResultNoInterface;
  void* from = nullptr;
  void* to = nullptr;
  DeckLinkResult result = sourceBuffer->StartAccess(kBufferAccessRead);
  if (result != kResultOk) return result;
  // From here the source is open, so every path has to reach its EndAccess below; the destination
  // is closed only if it was opened.
  result = destinationBuffer->StartAccess(kBufferAccessWrite);
  if (result == kResultOk) {
    if (sourceBuffer->GetBytes(from) == kResultOk && destinationBuffer->GetBytes(to) == kResultOk) {
      for (std::int64_t y = 0; y < height; ++y) {
        const auto* in = static_cast<const std::uint8_t*>(from) + y * sourceRow;
        auto* out = static_cast<std::uint8_t*>(to) + y * destinationRow;
        for (std::int64_t x = 0; x < width; ++x) {
          // '2vuy' stores Cb Y Cr Y for two pixels, so luma sits at the odd bytes: pixel 0 at byte
          // 1, pixel 1 at byte 3.
          const std::uint8_t luma = in[2 * x + 1];
          // The code is copied without expanding video range, so 16 stays 16 and 235 stays 235 in
          // blue, green and red.
          out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = luma;
          out[4 * x + 3] = 0xFF;
        }
      }
    } else {
      result = kResultFail;
    }
    destinationBuffer->EndAccess(kBufferAccessWrite);
  }
  sourceBuffer->EndAccess(kBufferAccessRead);
  return result;
}

class SimulatedConversionObject final : public VideoConversion {
 public:
  explicit SimulatedConversionObject(CorePtr core) : core_(std::move(core)) {}
  DeckLinkResult ConvertFrame(std::shared_ptr<VideoFrame> source, std::shared_ptr<VideoFrame> destination) override {
    SimulatedConversion script;
    {
      std::lock_guard lock(core_->mutex);
      if (auto result = core_->enter(nullptr, "ConvertFrame",
                                     source && destination ? fmt::format("{:08x} {:08x}", source->GetPixelFormat(),
                                                                         destination->GetPixelFormat())
                                                           : std::string("null"));
          result != kResultOk) {
        return result;
      }
      // Copied here and run after the lock is released, because converting calls methods of the
      // frames, such as StartAccess on a simulated buffer, that take the same lock.
      script = core_->conversion;
    }
    if (!source || !destination) return kResultInvalidArgument;
    return script ? script(*source, *destination) : builtInConversion(*source, *destination);
  }

 private:
  CorePtr core_;
};

}  // namespace

std::shared_ptr<Input> makeSimulatedInput(CorePtr core, std::shared_ptr<DeviceState> device) {
  return std::make_shared<SimulatedInput>(std::move(core), std::move(device));
}

std::shared_ptr<HDMIInputEDID> makeSimulatedEDID(CorePtr core, std::shared_ptr<DeviceState> device) {
  return std::make_shared<SimulatedEDID>(std::move(core), std::move(device));
}

std::shared_ptr<Status> makeSimulatedStatus(CorePtr core, std::shared_ptr<DeviceState> device) {
  return std::make_shared<SimulatedStatus>(std::move(core), std::move(device));
}

std::shared_ptr<VideoConversion> makeSimulatedConversion(CorePtr core) {
  return std::make_shared<SimulatedConversionObject>(std::move(core));
}

std::shared_ptr<VideoInputFrame> SimulatedDeckLink::makeInputFrame(SimulatedInputFrame frame) {
  return std::make_shared<SimulatedInputFrameObject>(core_, std::move(frame));
}

std::shared_ptr<AudioInputPacket> SimulatedDeckLink::makeAudioPacket(SimulatedAudioPacket packet) {
  return std::make_shared<SimulatedAudioPacketObject>(core_, std::move(packet));
}

bool SimulatedDeckLink::deliverInput(std::size_t device, std::optional<SimulatedInputFrame> frame,
                                     std::optional<SimulatedAudioPacket> audio) {
  // Filled under the lock and used after it, so the callbacks run unlocked and may call the input
  // again, StopStreams for instance. The copies also keep the sinks alive if SetCallback replaces
  // them in the meantime.
  std::shared_ptr<InputSink> sink;
  std::shared_ptr<ScreenPreviewSink> preview;
  {
    std::lock_guard lock(core_->mutex);
    if (device >= core_->devices.size()) return false;
    auto& state = *core_->devices[device];
    if (!state.present || !state.input.streaming || !state.input.videoEnabled) return false;
    sink = state.inputSink;
    preview = state.previewSink;
    // Audio given while audio input is off is dropped, and the sink gets a null packet with the
    // frame.
    if (!state.input.audioEnabled) audio.reset();
    // Counts accepted deliveries, including those without a frame or without a sink.
    ++state.input.framesDelivered;
  }
  auto videoFrame = frame ? makeInputFrame(std::move(*frame)) : nullptr;
  auto packet = audio ? makeAudioPacket(std::move(*audio)) : nullptr;
  // The preview comes first because the next line moves the frame away.
  if (preview && videoFrame) preview->DrawFrame(videoFrame);
  if (sink) sink->VideoInputFrameArrived(std::move(videoFrame), std::move(packet));
  return true;
}

bool SimulatedDeckLink::changeInputFormat(std::size_t device, std::uint32_t events, std::int64_t modeCode,
                                          std::uint32_t detectedSignalFlags) {
  std::shared_ptr<InputSink> sink;
  SimulatedMode mode;
  {
    std::lock_guard lock(core_->mutex);
    if (device >= core_->devices.size()) return false;
    auto& state = *core_->devices[device];
    auto found = std::ranges::find(state.description.modes, modeCode, &SimulatedMode::code);
    // Streaming is not required, but a sink is, as is a mode from the device's own list; on false
    // the status items are untouched.
    if (!state.present || !state.inputSink || found == state.description.modes.end()) return false;
    mode = *found;
    sink = state.inputSink;
    // Status is updated before the callback, so a sink that reads it there finds the new mode.
    // Only value is assigned, so an item marked as failing goes on failing. The input's enabled
    // displayMode is not changed; that takes a new EnableVideoInput.
    state.description.status[item::kDetectedVideoInputMode].value = modeCode;
    state.description.status[item::kDetectedVideoInputFormatFlags].value = detectedSignalFlags;
  }
  sink->VideoInputFormatChanged(events, makeSimulatedDisplayMode(core_, std::move(mode)), detectedSignalFlags);
  return true;
}

void SimulatedDeckLink::setStatus(std::size_t device, ItemId id, std::int64_t value) {
  std::lock_guard lock(core_->mutex);
  // Replaces the whole item, which also clears a failure mark. An index beyond the devices is
  // ignored.
  if (device < core_->devices.size()) core_->devices[device]->description.status[id] = SimulatedItem{value, false};
}

SimulatedInputState SimulatedDeckLink::inputState(std::size_t device) const {
  std::lock_guard lock(core_->mutex);
  if (device >= core_->devices.size()) return {};
  return core_->devices[device]->input;
}

void SimulatedDeckLink::setVideoConversionAvailable(bool available) {
  std::lock_guard lock(core_->mutex);
  // ConvertFrame does not look at this, so a converter already handed out goes on working.
  core_->conversionAvailable = available;
}

void SimulatedDeckLink::setVideoConversion(SimulatedConversion conversion) {
  std::lock_guard lock(core_->mutex);
  // An empty function brings back the built-in conversion. Existing converters pick the change up
  // at their next ConvertFrame.
  core_->conversion = std::move(conversion);
}

}  // namespace qel::platform::decklink
