// The development publisher's settings and its command line.
//
//   qel_publish [--relay URL] [--room NAME] [--token TOKEN] [--codec h264|hevc|av1]
//               [--size WxH] [--rate R] [--transfer sdr|hlg|pq] [--bit-depth 8|10]
//               [--chroma 4:2:0|4:2:2|4:4:4]
//               [--audio-codec opus|aac|pcm16|pcm24] [--audio-rate 48000|44100]
//               [--service URL --streamer-key KEY --room-key KEY [--stream-name NAME]]
//               [--source KIND[:ARG] [--repeat] [--audio A] [--simulated]] ...
//
// Thread note: plain values and functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/video_encode_session.hpp"
#include "core/audio_encoding_settings.hpp"
#include "core/session_profile.hpp"
#include "core/video_encoder_config.hpp"
#include "programme.hpp"
#include "publish_schedule.hpp"
#include "publish_source.hpp"

namespace qel::publish {

enum class PublishBackend : std::uint8_t { core, library, platform };

// The audio formats the publisher sends: Opus (1 to 16 channels, past eight
// with its extension stream), AAC LC (1 to 6 channels), and interleaved
// little-endian PCM of 16 or 24 bits.
enum class PublishAudioCodec : std::uint8_t { opus, aac, pcm16, pcm24 };
std::optional<PublishAudioCodec> publishAudioCodecNamed(std::string_view text);  // "opus", "aac", "pcm16", "pcm24"
std::string_view publishAudioCodecName(PublishAudioCodec codec);

// "4:2:0", "4:2:2", "4:4:4".
std::optional<core::ChromaSubsampling> chromaSubsamplingNamed(std::string_view text);
std::string_view chromaSubsamplingName(core::ChromaSubsampling chroma);

struct PublishOptions {
  std::string relayUrl = "https://127.0.0.1:4443";
  std::string room = "dev";
  std::string token = "dev-publisher";
  std::string name = "QEL test pattern";
  // The room service room the streamer joins ("qel-room://HOST:PORT/ROOM")
  // and the room token the service handed the streamer; both or neither.
  // Without them no room is joined and nothing answers viewers' control
  // messages.
  std::optional<std::string> roomServiceUrl;
  std::optional<std::string> roomToken;
  // Through the service instead (service_room.hpp): its streamer connect
  // hands out the room and its token, the relay and its publisher token,
  // and the room's type. The key never appears in a message.
  std::optional<std::string> serviceUrl;
  std::optional<std::string> streamerKey;
  std::optional<std::string> serviceRoomKey;
  std::optional<std::string> streamName;  // what the service shows; none: not sent
  // The room's type (--room-type, or the service's room, which wins): the
  // session's type. A colour room's sender opens a direct side beside the
  // relay, an editorial room's goes through the relay only. Absent: colour,
  // as the publisher has always sent.
  std::optional<core::SessionType> roomType;
  codecs::EncodeCodec codec = codecs::EncodeCodec::h264;
  int width = 1280;
  int height = 720;
  ProgrammeRate rate = *programmeRateNamed("30");
  ProgrammeTransfer transfer = ProgrammeTransfer::sdr;
  int bitDepth = 8;  // HLG and PQ: 10 unless given
  core::ChromaSubsampling chroma = core::ChromaSubsampling::yuv420;
  std::int64_t bitrate = 0;  // 0: by picture size and rate
  // A live source's bitrate follows the viewers' quality reports
  // (publish_adaptive_bitrate.hpp); --no-abr keeps it as asked.
  bool adaptiveBitrate = true;
  int keyframeInterval = 0;  // 0: one a second at the nominal rate (frames)
  bool allIntra = false;
  int threads = 2;
  int audioChannels = 2;
  std::int64_t audioBitrate = 0;  // 0: 64 kb/s per channel
  bool audio = true;
  PublishAudioCodec audioCodec = PublishAudioCodec::opus;
  int audioSampleRate = 48000;            // or 44100 (not with Opus)
  std::optional<double> durationSeconds;  // absent: until stopped
  bool fast = false;                      // as fast as possible instead of real time
  PublishBackend backend = PublishBackend::core;
  std::size_t chunkBytes = 49152;
  bool allowRemote = false;
  bool quiet = false;            // no status lines
  std::string logLevel = "off";  // the libraries' log messages on stderr (off: errors are our one line)

  // What is sent (--source): the programme, or a source of the sending
  // side's; the options below go with their kind only.
  PublishSource source;
  bool repeat = false;                         // file: over and over
  PublishSourceAudio sourceAudio;              // screen: its sound
  bool simulated = false;                      // decklink: a simulated card
  std::optional<double> simulatedUnplugAfter;  // the simulated card pulled after this long (a test's)

  // Video and schedule: changes during the run (in time order), and
  // pre-encoded looping (0: every frame encoded as it is sent).
  std::vector<ScheduledChange> schedule;
  int loopSeconds = 0;

  // Whether the source is live: every kind but the development programme.
  bool sendsLiveSource() const { return source.kind != PublishSourceKind::programme; }

  // Settings the encoder is opened with.
  codecs::VideoEncodeSettings encodeSettings() const;
  std::int64_t effectiveBitrate() const;
  // The streamer's encoder configuration for H.264 and HEVC (none for AV1,
  // which only the codec layer's encode session codes): constant bit rate,
  // low latency, the programme's colour tags and, for PQ, its master.
  std::optional<core::VideoEncoderConfig> encoderConfig() const;
  // The audio encoder's settings; PCM's bit rate tells 16 from 24 bits.
  core::AudioEncodingSettings audioSettings() const;
  std::int64_t effectiveAudioBitrate() const;
};

struct CommandLineError {
  int exitStatus = 2;
  std::string message;  // one line
};

// What the command line asks for: options to run with, or the help text.
struct CommandLine {
  std::optional<PublishOptions> options;
  bool help = false;
};

// Where the streamer key may come from instead of --streamer-key, out of
// the process list.
inline constexpr std::string_view kStreamerKeyVariable = "QEL_STREAMER_KEY";

// `environmentStreamerKey`: kStreamerKeyVariable's value, used with
// --service when the command line gives no key.
std::expected<CommandLine, CommandLineError> parseCommandLine(
    const std::vector<std::string>& arguments, std::optional<std::string> environmentStreamerKey = std::nullopt);
std::string helpText();

// Whether a relay URL's host is this machine (127.0.0.1, ::1, localhost).
bool isLoopbackRelayUrl(std::string_view url);

// Options that need checking as a whole (sizes, depths against codecs);
// the message is one line.
std::optional<std::string> validate(const PublishOptions& options);

}  // namespace qel::publish
