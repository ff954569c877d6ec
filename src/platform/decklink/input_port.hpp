// The input side of the DeckLink port: capture of video and audio, the
// frames and packets the card hands over with their time, timecode and
// metadata, signal-format notifications, the HDMI input's EDID, the card's
// status, and the API's frame converter and preview entries.
//
// As on the output side these are our own abstract classes, declared only
// for the calls the capture code makes, with the API's call names; objects
// travel as std::shared_ptr and an interface an object lacks is an empty
// pointer.
//
// Threads: the input sink and the preview sink are called on the API's
// capture thread, never while the API holds a lock a call into it would take,
// so a sink may call back in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/decklink/decklink_result.hpp"
#include "platform/decklink/output_port.hpp"

namespace qel::platform::decklink {

// Flags of EnableVideoInput.
inline constexpr std::uint32_t kVideoInputFlagDefault = 0;
inline constexpr std::uint32_t kVideoInputEnableFormatDetection = 1;

// Flags of a captured frame.
inline constexpr std::uint32_t kFrameFlagDefault = 0;
inline constexpr std::uint32_t kFrameHasNoInputSource = 1u << 31;

// The events of a format-change notification.
inline constexpr std::uint32_t kVideoInputDisplayModeChanged = 1u << 0;
inline constexpr std::uint32_t kVideoInputFieldDominanceChanged = 1u << 1;
inline constexpr std::uint32_t kVideoInputColorspaceChanged = 1u << 2;

// The detected-signal flags of a format-change notification.
inline constexpr std::uint32_t kDetectedVideoInputYCbCr422 = 1u << 0;
inline constexpr std::uint32_t kDetectedVideoInputRGB444 = 1u << 1;
inline constexpr std::uint32_t kDetectedVideoInputDualStream3D = 1u << 2;
inline constexpr std::uint32_t kDetectedVideoInput12BitDepth = 1u << 3;
inline constexpr std::uint32_t kDetectedVideoInput10BitDepth = 1u << 4;
inline constexpr std::uint32_t kDetectedVideoInput8BitDepth = 1u << 5;

// Audio input: 32-bit signed integer samples, interleaved.
inline constexpr std::uint32_t kAudioSampleType32BitInteger = 32;

// Timecode formats and flags.
inline constexpr std::uint32_t kTimecodeRP188VITC1 = fourCC("rpv1");
inline constexpr std::uint32_t kTimecodeRP188VITC2 = fourCC("rp12");
inline constexpr std::uint32_t kTimecodeRP188LTC = fourCC("rplt");
inline constexpr std::uint32_t kTimecodeRP188Any = fourCC("rp18");
inline constexpr std::uint32_t kTimecodeVITC = fourCC("vitc");
inline constexpr std::uint32_t kTimecodeVITCField2 = fourCC("vit2");
inline constexpr std::uint32_t kTimecodeFlagDropFrame = 1u << 0;

// Pixel formats a card captures in.
inline constexpr std::uint32_t kPixelFormat8BitYUV = fourCC("2vuy");
inline constexpr std::uint32_t kPixelFormat10BitYUV = fourCC("v210");
inline constexpr std::uint32_t kPixelFormat8BitARGB = 32;
inline constexpr std::uint32_t kPixelFormat8BitBGRA = fourCC("BGRA");
inline constexpr std::uint32_t kPixelFormat10BitRGB = fourCC("r210");
inline constexpr std::uint32_t kPixelFormat12BitRGB = fourCC("R12B");

namespace item {
// Frame metadata: integers.
inline constexpr ItemId kColorspace = fourCC("cspc");
inline constexpr ItemId kElectroOpticalTransferFunction = fourCC("eotf");
// Frame metadata: floats (chromaticities in CIE 1931 xy, luminances in cd/m²).
inline constexpr ItemId kDisplayPrimariesRedX = fourCC("hdrx");
inline constexpr ItemId kDisplayPrimariesRedY = fourCC("hdry");
inline constexpr ItemId kDisplayPrimariesGreenX = fourCC("hdgx");
inline constexpr ItemId kDisplayPrimariesGreenY = fourCC("hdgy");
inline constexpr ItemId kDisplayPrimariesBlueX = fourCC("hdbx");
inline constexpr ItemId kDisplayPrimariesBlueY = fourCC("hdby");
inline constexpr ItemId kWhitePointX = fourCC("hdwx");
inline constexpr ItemId kWhitePointY = fourCC("hdwy");
inline constexpr ItemId kMaxDisplayMasteringLuminance = fourCC("hdml");
inline constexpr ItemId kMinDisplayMasteringLuminance = fourCC("hmil");
inline constexpr ItemId kMaximumContentLightLevel = fourCC("mcll");
inline constexpr ItemId kMaximumFrameAverageLightLevel = fourCC("fall");

// Configuration: the video input connection.
inline constexpr ItemId kVideoInputConnection = fourCC("vicn");
// HDMI input EDID: the dynamic ranges advertised.
inline constexpr ItemId kHDMIInputEDIDDynamicRange = fourCC("HIDy");
// Status: whether the input is locked to a signal, and what it detected.
inline constexpr ItemId kVideoInputSignalLocked = fourCC("visl");
inline constexpr ItemId kDetectedVideoInputMode = fourCC("dvim");
inline constexpr ItemId kDetectedVideoInputFormatFlags = fourCC("dvff");
}  // namespace item

// Values of the colour-space item.
inline constexpr std::int64_t kColorspaceRec601 = fourCC("r601");
inline constexpr std::int64_t kColorspaceRec709 = fourCC("r709");
inline constexpr std::int64_t kColorspaceRec2020 = fourCC("2020");

// Dynamic-range bits of the EDID item.
inline constexpr std::int64_t kDynamicRangeSDR = 0;
inline constexpr std::int64_t kDynamicRangeHDRStaticPQ = 1 << 29;
inline constexpr std::int64_t kDynamicRangeHDRStaticHLG = 1 << 30;

class Timecode {
 public:
  virtual ~Timecode() = default;
  // "hh:mm:ss:ff" (";" before the frames when dropping frames).
  virtual DeckLinkResult GetString(std::string& text) = 0;
  virtual std::uint32_t GetFlags() = 0;
};

// Integer and floating-point items of a frame, by code.
class FrameMetadata {
 public:
  virtual ~FrameMetadata() = default;
  virtual DeckLinkResult GetInt(ItemId id, std::int64_t& value) = 0;
  virtual DeckLinkResult GetFloat(ItemId id, double& value) = 0;
};

// A picture with its bytes: what the converter reads and writes.
class VideoFrame {
 public:
  virtual ~VideoFrame() = default;
  virtual std::int64_t GetWidth() = 0;
  virtual std::int64_t GetHeight() = 0;
  virtual std::int64_t GetRowBytes() = 0;
  virtual std::uint32_t GetPixelFormat() = 0;
  virtual std::uint32_t GetFlags() = 0;
  // kResultOk with the timecode of that format; anything else and no object
  // when the frame carries none.
  virtual DeckLinkResult GetTimecode(std::uint32_t format, std::shared_ptr<Timecode>& timecode) = 0;
  virtual std::shared_ptr<VideoBuffer> QueryVideoBuffer() = 0;
  // Bytes the frame's buffer holds, which a reader must not pass whatever
  // the row bytes and height claim.
  virtual std::size_t GetBufferSize() = 0;
};

class VideoInputFrame : public VideoFrame {
 public:
  // The frame's time on the input's stream clock, at `timeScale`.
  virtual DeckLinkResult GetStreamTime(std::int64_t& frameTime, std::int64_t& frameDuration,
                                       std::int64_t timeScale) = 0;
  virtual std::shared_ptr<FrameMetadata> QueryMetadataExtensions() = 0;
};

class AudioInputPacket {
 public:
  virtual ~AudioInputPacket() = default;
  virtual std::int64_t GetSampleFrameCount() = 0;
  // The interleaved samples, valid while the packet is held.
  virtual DeckLinkResult GetBytes(void*& bytes) = 0;
  virtual DeckLinkResult GetPacketTime(std::int64_t& packetTime, std::int64_t timeScale) = 0;
};

// Called on the API's capture thread. Implementations are noexcept: nothing
// may unwind into the API.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Either may be absent: a frame without audio, audio without a frame.
  virtual DeckLinkResult VideoInputFrameArrived(std::shared_ptr<VideoInputFrame> frame,
                                                std::shared_ptr<AudioInputPacket> audio) noexcept = 0;
  virtual DeckLinkResult VideoInputFormatChanged(std::uint32_t events, std::shared_ptr<DisplayMode> mode,
                                                 std::uint32_t detectedSignalFlags) noexcept = 0;
};

// Draws captured frames for a preview; called on the API's capture thread.
class ScreenPreviewSink {
 public:
  virtual ~ScreenPreviewSink() = default;
  virtual DeckLinkResult DrawFrame(std::shared_ptr<VideoFrame> frame) noexcept = 0;
};

class Input {
 public:
  virtual ~Input() = default;

  virtual DeckLinkResult DoesSupportVideoMode(std::int64_t connection, std::int64_t requestedMode,
                                              std::uint32_t pixelFormat, std::uint32_t conversion, std::uint32_t flags,
                                              std::int64_t& actualMode, bool& supported) = 0;
  virtual DeckLinkResult GetDisplayModeIterator(std::shared_ptr<DisplayModeIterator>& iterator) = 0;

  virtual DeckLinkResult SetCallback(std::shared_ptr<InputSink> sink) = 0;
  virtual DeckLinkResult SetScreenPreviewCallback(std::shared_ptr<ScreenPreviewSink> sink) = 0;

  virtual DeckLinkResult EnableVideoInput(std::int64_t displayMode, std::uint32_t pixelFormat, std::uint32_t flags) = 0;
  virtual DeckLinkResult DisableVideoInput() = 0;
  virtual DeckLinkResult EnableAudioInput(std::uint32_t sampleRate, std::uint32_t sampleType,
                                          std::uint32_t channelCount) = 0;
  virtual DeckLinkResult DisableAudioInput() = 0;

  virtual DeckLinkResult StartStreams() = 0;
  virtual DeckLinkResult StopStreams() = 0;
};

class HDMIInputEDID {
 public:
  virtual ~HDMIInputEDID() = default;
  virtual DeckLinkResult SetInt(ItemId id, std::int64_t value) = 0;
  virtual DeckLinkResult GetInt(ItemId id, std::int64_t& value) = 0;
  // Makes the values set so far what the input advertises.
  virtual DeckLinkResult WriteToEDID() = 0;
};

class Status {
 public:
  virtual ~Status() = default;
  virtual DeckLinkResult GetFlag(ItemId id, bool& value) = 0;
  virtual DeckLinkResult GetInt(ItemId id, std::int64_t& value) = 0;
};

// The API's converter between pixel formats: writes `source` into
// `destination`, whose size, row bytes and format the caller chose.
class VideoConversion {
 public:
  virtual ~VideoConversion() = default;
  virtual DeckLinkResult ConvertFrame(std::shared_ptr<VideoFrame> source, std::shared_ptr<VideoFrame> destination) = 0;
};

// A helper that draws captured frames with the GPU; no port provides one on
// this platform yet, so the capture code only holds and forwards it.
class GpuScreenPreviewHelper {
 public:
  virtual ~GpuScreenPreviewHelper() = default;
  virtual DeckLinkResult SetFrame(std::shared_ptr<VideoFrame> frame) = 0;
};

}  // namespace qel::platform::decklink
