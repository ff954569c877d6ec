/*
 * Turns the command line into one checked PublishOptions and derives from it the settings for the
 * video and audio encoders. parseCommandLine() stores values as it meets them, then settles what
 * depends on several flags and passes the result through validateSourceOptions(),
 * validateServiceOptions() and validate(), in that order. Zero in a bit rate or keyframe interval
 * means not asked, and the methods that build the settings fill it in. Problems travel back as one
 * line of text, which usage() pairs with exit status 2.
 */
#include "publish_options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "codecs/aac_encoder_wrapper.hpp"
#include "codecs/encoder/video_encoder.hpp"
#include "core/qel_bench_config.hpp"
#include "platform/data/url.hpp"
#include "publish_adaptive_bitrate.hpp"

namespace qel::publish {
namespace {

// Takes the whole text or nothing: "30fps", " 30", "+30" and an empty text give none, as does a
// value too large for T. For double, std::from_chars also reads "inf" and "nan", so callers that
// need a finite number test for it themselves.
template <class T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at the first x, so "1280x720" gives 1280 and 720, while "1280x720x2" fails because
// "720x2" is not a number. Zero, negative or odd sizes pass here; validate() refuses them.
std::optional<std::pair<int, int>> parseSize(std::string_view text) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto width = parseNumber<int>(text.substr(0, x));
  const auto height = parseNumber<int>(text.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

// The refusals of parseCommandLine() are wrapped here, so bad arguments share exit status 2.
CommandLineError usage(std::string message) { return CommandLineError{2, std::move(message)}; }

// Keeps the schedule in time order; changes at one time in the order given.
void addScheduledChange(std::vector<ScheduledChange>& schedule, const ScheduledChange& change) {
  // upper_bound finds the first change later than this one, so an equal time lands after those
  // already there: with 2 and 5 in the schedule, a second 5 goes last.
  schedule.insert(std::ranges::upper_bound(schedule, change.atSeconds, {}, &ScheduledChange::atSeconds), change);
}

// The audio format's options: nothing when the flag is not one of them.
std::optional<std::expected<void, CommandLineError>> parseAudioFormatOption(std::string_view flag,
                                                                            std::string_view value, PublishOptions& o) {
  // The result has three states: no value when the flag is not handled here, an empty expected
  // when it was stored, and an error when its value is bad. parseCommandLine() goes on to its own
  // flags only in the first case.
  if (flag == "--audio-codec") {
    const auto codec = publishAudioCodecNamed(value);
    if (!codec)
      return std::unexpected(usage(fmt::format("unknown audio codec: {} (opus, aac, pcm16 or pcm24)", value)));
    o.audioCodec = *codec;
    return std::expected<void, CommandLineError>{};
  }
  if (flag == "--audio-rate") {
    const auto rate = parseNumber<int>(value);
    if (!rate) return std::unexpected(usage(fmt::format("invalid {} value: {}", flag, value)));
    o.audioSampleRate = *rate;
    return std::expected<void, CommandLineError>{};
  }
  return std::nullopt;
}

// What the audio format allows: the rate, the codec's channel counts and
// bit rates.
std::optional<std::string> validateAudioFormat(const PublishOptions& o) {
  // The rate is checked before the codec, so the lines below deal with 48000 and 44100 only. PCM
  // has no further limit here: it takes both rates and the 1 to 16 channels that validate() has
  // already checked.
  if (o.audioSampleRate != 48000 && o.audioSampleRate != 44100)
    return fmt::format("unsupported audio rate {}: 48000 or 44100", o.audioSampleRate);
  if (o.audioCodec == PublishAudioCodec::opus && o.audioSampleRate != 48000)
    return std::string("opus is sent at 48000 Hz only");
  if (o.audioCodec == PublishAudioCodec::aac) {
    if (o.audioChannels > 6) return fmt::format("aac carries 1 to 6 channels, not {}", o.audioChannels);
    // A bit rate of 0 means none was asked for and is not put to the encoder;
    // effectiveAudioBitrate() then uses 64000 per channel.
    if (o.audioBitrate > 0 &&
        !codecs::AACEncoderWrapper::encoderCanHonour(o.audioBitrate, o.audioSampleRate, o.audioChannels))
      return fmt::format("aac cannot be sent at {} b/s with {} channels at {} Hz", o.audioBitrate, o.audioChannels,
                         o.audioSampleRate);
  }
  return std::nullopt;
}

// Where the streamer's encoder refuses the format, the line ends with its
// own reason; the publisher's short summary leads where it has one.
std::string encoderRefusal(const PublishOptions& o, const std::string& reason) {
  // The order decides which reason leads. h264 with hlg and no --bit-depth has been raised to 10
  // bits by parseCommandLine(), so a refusal names h264's 8 bits; with --bit-depth 8 it is the
  // transfer line that answers.
  if (o.codec == codecs::EncodeCodec::h264 && o.bitDepth != 8)
    return fmt::format("h264 is sent at 8 bits only: {}", reason);
  if (o.transfer != ProgrammeTransfer::sdr && o.bitDepth != 10)
    return fmt::format("{} needs 10 bits: {}", programmeTransferName(o.transfer), reason);
  return fmt::format("{} {} {}-bit cannot be sent: {}", codecs::encodeCodecName(o.codec),
                     chromaSubsamplingName(o.chroma), o.bitDepth, reason);
}

// What the video encoder accepts: the streamer's encoder decides for H.264
// and HEVC; AV1's encode session codes 4:2:0 only.
std::optional<std::string> validateVideoFormat(const PublishOptions& o) {
  // Must come before encoderConfig(), which turns any depth but 10 into 8 bits: a depth of 12
  // would otherwise be judged as 8.
  if (o.bitDepth != 8 && o.bitDepth != 10) return fmt::format("unsupported bit depth {}: 8 or 10", o.bitDepth);
  // encoderConfig() has a value for H.264 and HEVC alone, so everything after this block is about
  // AV1, whose limits are spelled out here.
  if (const auto config = o.encoderConfig()) {
    if (auto valid = codecs::VideoEncoder::validateConfiguration(*config); !valid)
      return encoderRefusal(o, valid.error().text);
    return std::nullopt;
  }
  if (o.chroma != core::ChromaSubsampling::yuv420)
    return fmt::format("av1 is sent at 4:2:0 only, not {}", chromaSubsamplingName(o.chroma));
  if (o.transfer != ProgrammeTransfer::sdr && o.bitDepth != 10)
    return fmt::format("{} needs 10 bits", programmeTransferName(o.transfer));
  return std::nullopt;
}

// The service's options: all of them or none, and never beside a room
// joined directly. Messages never hold the key.
std::optional<std::string> validateServiceOptions(const PublishOptions& o) {
  // Without --service its companions are refused rather than silently ignored.
  if (!o.serviceUrl) {
    if (o.streamerKey || o.serviceRoomKey || o.streamName)
      return std::string("--streamer-key, --room-key and --stream-name go with --service");
    return std::nullopt;
  }
  if (o.roomServiceUrl || o.roomToken)
    return std::string("--service and --room-url/--room-token do not go together: the service hands out the room");
  const auto url = platform::Url::parse(*o.serviceUrl);
  if (!o.serviceUrl->starts_with("https://") || !url || !url->hasHost())
    return fmt::format("not a service URL: {} (https://HOST:PORT)", *o.serviceUrl);
  if (!o.allowRemote && !isLoopbackRelayUrl(*o.serviceUrl))
    return fmt::format("service {} is not on this machine (--allow-remote to connect there)", *o.serviceUrl);
  // By now the key may come from the command line or the environment. An empty one counts as
  // missing, and the message names the ways to give it but not its value.
  if (!o.streamerKey || o.streamerKey->empty())
    return fmt::format("--service needs a streamer key: --streamer-key KEY or {}", kStreamerKeyVariable);
  if (!o.serviceRoomKey || o.serviceRoomKey->empty()) return std::string("--service needs --room-key KEY");
  return std::nullopt;
}

// The programme's own options: its schedule, its loop, its pace, its
// colour.
bool isProgrammeOnly(std::string_view flag) {
  // These flags take a value. --fast belongs to the programme too, but takes none, so
  // parseCommandLine() notes it where it reads that flag.
  return flag == "--at" || flag == "--pause-at" || flag == "--pause-for" || flag == "--loop" || flag == "--transfer";
}

// The kind's own options with their kind only, and the programme's with
// the programme only (each list as given on the command line).
std::optional<std::string> validateSourceOptions(const PublishOptions& o, const std::vector<std::string>& programmeOnly,
                                                 const std::vector<std::string>& sourceOnly) {
  const auto kind = o.source.kind;
  const auto named = publishSourceKindName(kind);
  if (kind != PublishSourceKind::programme) {
    // Only the first misplaced flag is named, in command line order: --fast --loop 5 with a file
    // source reports --fast.
    if (!programmeOnly.empty())
      return fmt::format("{} goes with the programme only, not with the source {}", programmeOnly.front(), named);
    if (o.codec == codecs::EncodeCodec::av1)
      return fmt::format("av1 is sent with the programme only, not with the source {}", named);
  }
  for (const auto& flag : sourceOnly) {
    // --repeat and --audio are matched by name; what is left, --simulated and
    // --simulated-unplug-after, falls through to decklink, so a new flag put in sourceOnly for
    // another kind needs its own case here.
    const auto owner = flag == "--repeat"  ? PublishSourceKind::file
                       : flag == "--audio" ? PublishSourceKind::screen
                                           : PublishSourceKind::decklink;
    if (kind != owner) return fmt::format("{} goes with the source {} only", flag, publishSourceKindName(owner));
  }
  if (o.simulatedUnplugAfter && !o.simulated) return std::string("--simulated-unplug-after goes with --simulated");
  return std::nullopt;
}

core::VTTransferFunction encoderTransfer(ProgrammeTransfer transfer) {
  switch (transfer) {
    case ProgrammeTransfer::sdr: return core::VTTransferFunction::bt709;
    case ProgrammeTransfer::hlg: return core::VTTransferFunction::hlg;
    case ProgrammeTransfer::pq: return core::VTTransferFunction::pq;
  }
  return core::VTTransferFunction::bt709;
}

}  // namespace

// Compares the text with each name chromaSubsamplingName() gives, so the spelling lives in one
// place. The match is exact: "420" gives none. A new format must join this list as well as the
// switch below.
std::optional<core::ChromaSubsampling> chromaSubsamplingNamed(std::string_view text) {
  for (const auto chroma :
       {core::ChromaSubsampling::yuv420, core::ChromaSubsampling::yuv422, core::ChromaSubsampling::yuv444}) {
    if (chromaSubsamplingName(chroma) == text) return chroma;
  }
  return std::nullopt;
}

std::string_view chromaSubsamplingName(core::ChromaSubsampling chroma) {
  switch (chroma) {
    case core::ChromaSubsampling::yuv420: return "4:2:0";
    case core::ChromaSubsampling::yuv422: return "4:2:2";
    case core::ChromaSubsampling::yuv444: return "4:4:4";
  }
  return "";
}

// Works like chromaSubsamplingNamed(): only the exact, lower case names of publishAudioCodecName()
// are accepted, so "AAC" gives none and the command line is refused.
std::optional<PublishAudioCodec> publishAudioCodecNamed(std::string_view text) {
  for (const auto codec :
       {PublishAudioCodec::opus, PublishAudioCodec::aac, PublishAudioCodec::pcm16, PublishAudioCodec::pcm24}) {
    if (publishAudioCodecName(codec) == text) return codec;
  }
  return std::nullopt;
}

std::string_view publishAudioCodecName(PublishAudioCodec codec) {
  switch (codec) {
    case PublishAudioCodec::opus: return "opus";
    case PublishAudioCodec::aac: return "aac";
    case PublishAudioCodec::pcm16: return "pcm16";
    case PublishAudioCodec::pcm24: return "pcm24";
  }
  return "";
}

// Both encoder settings and the adaptive bitrate bounds take the rate from here, so they agree on
// one number. An asked rate is returned as it is, without the 1 Mb/s minimum.
std::int64_t PublishOptions::effectiveBitrate() const {
  if (bitrate > 0) return bitrate;
  // About 0.1 bit per pixel at 30 frames a second, at least 1 Mb/s.
  const double bits = static_cast<double>(width) * height * rate.framesPerSecond() * 0.1;
  // 1280x720 at 30 frames a second gives 1280 * 720 * 30 * 0.1 = 2'764'800. 320x180 at the same
  // rate gives 172'800 and is raised to 1'000'000.
  return std::max<std::int64_t>(1'000'000, static_cast<std::int64_t>(bits));
}

// Fills the settings for av1 as well, where encoderConfig() gives none. The three colour fields
// come from one programmeColour() lookup, so they change together with the transfer.
codecs::VideoEncodeSettings PublishOptions::encodeSettings() const {
  const ProgrammeColour colour = programmeColour(transfer);
  codecs::VideoEncodeSettings settings;
  settings.codec = codec;
  settings.width = width;
  settings.height = height;
  settings.frameRateNumerator = rate.numerator;
  settings.frameRateDenominator = rate.denominator;
  settings.bitDepth = bitDepth;
  settings.bitrate = effectiveBitrate();
  // With no interval asked for, a keyframe falls once per flash period, one second by the help
  // text. allIntra is passed on by itself and leaves the interval alone, unlike encoderConfig(),
  // which makes it 1.
  settings.keyframeInterval = keyframeInterval > 0 ? keyframeInterval : rate.framesPerFlash();
  settings.allIntra = allIntra;
  settings.threads = threads;
  settings.colourPrimaries = colour.primaries;
  settings.transferCharacteristics = colour.transfer;
  settings.matrixCoefficients = colour.matrix;
  if (transfer == ProgrammeTransfer::pq && codec == codecs::EncodeCodec::hevc)
    settings.hdr = core::EncoderHDRMetadata::defaultBT2020();
  return settings;
}

// None for av1, and validateVideoFormat() relies on that to tell which rules apply. validate()
// runs this before the audio, relay and room options are checked, so it must not depend on those.
std::optional<core::VideoEncoderConfig> PublishOptions::encoderConfig() const {
  if (codec == codecs::EncodeCodec::av1) return std::nullopt;
  const bool sdr = transfer == ProgrammeTransfer::sdr;
  core::VideoEncoderConfig config;
  config.codec = codec == codecs::EncodeCodec::hevc ? core::VideoCodec::hevc : core::VideoCodec::h264;
  config.width = width;
  config.height = height;
  config.frameRate = rate.framesPerSecond();
  config.bitrate = effectiveBitrate();
  // allIntra wins over an asked interval: with --all-intra --keyframe-interval 60 the interval is
  // 1. Otherwise the asked value counts, and 0 falls back to one flash period.
  config.keyframeInterval = allIntra ? 1 : (keyframeInterval > 0 ? keyframeInterval : rate.framesPerFlash());
  config.bitDepth = bitDepth == 10 ? core::BitDepth::bit10 : core::BitDepth::bit8;
  config.chromaSubsampling = chroma;
  config.rateControl = core::RateControl::cbr;
  config.encodingPreset = core::EncodingPreset::speed;
  config.behaviorMode = core::EncoderBehaviorMode::lowLatency;
  config.signalRange = core::SignalRange::video;
  config.allIntra = allIntra;
  config.maxPendingFrames = 3;
  // hlg and pq share the BT.2020 primaries and matrix; they differ in the transfer function and in
  // the HDR metadata that pq alone gets below.
  config.colorPrimaries = sdr ? core::VTColorPrimaries::bt709 : core::VTColorPrimaries::bt2020;
  config.transferFunction = encoderTransfer(transfer);
  config.matrixCoefficients = sdr ? core::VTMatrixCoefficients::bt709 : core::VTMatrixCoefficients::bt2020nc;
  if (transfer == ProgrammeTransfer::pq) config.hdrMetadata = core::EncoderHDRMetadata::defaultBT2020();
  return config;
}

// PCM's rate follows from its format, so an asked --audio-bitrate has no effect there: 48000 Hz
// with 2 channels is 1'536'000 b/s at 16 bits and 2'304'000 at 24. Widening the sample rate first
// keeps the product in 64 bits.
std::int64_t PublishOptions::effectiveAudioBitrate() const {
  switch (audioCodec) {
    case PublishAudioCodec::pcm16: return std::int64_t{audioSampleRate} * audioChannels * 16;
    case PublishAudioCodec::pcm24: return std::int64_t{audioSampleRate} * audioChannels * 24;
    case PublishAudioCodec::opus:
    case PublishAudioCodec::aac: break;
  }
  // Two channels of Opus or AAC without an asked rate get 128000 b/s.
  return audioBitrate > 0 ? audioBitrate : std::int64_t{64000} * audioChannels;
}

core::AudioEncodingSettings PublishOptions::audioSettings() const {
  core::AudioEncodingSettings settings;
  switch (audioCodec) {
    case PublishAudioCodec::opus: settings.format = core::AudioFormat::opus; break;
    case PublishAudioCodec::aac: settings.format = core::AudioFormat::aac; break;
    case PublishAudioCodec::pcm16:
    case PublishAudioCodec::pcm24: settings.format = core::AudioFormat::pcm; break;
  }
  // The clamp comes before the cast to eight bits, which would wrap: 258 channels would turn into
  // 2. A count for which the conversion gives no layout becomes custom.
  settings.channelLayout = core::audioChannelLayoutFromRaw(static_cast<std::uint8_t>(std::clamp(audioChannels, 0, 16)))
                               .value_or(core::AudioChannelLayout::custom);
  settings.sampleRate = audioSampleRate;
  settings.bitrate = effectiveAudioBitrate();
  return settings;
}

// The defaults, limits and the 500000 floor in this text are typed by hand, so a change to them in
// the code has to be repeated here. The raw string ends at the first closing parenthesis followed
// directly by a double quote, so the text must not contain that pair.
std::string helpText() {
  return R"(qel_publish: sends a synthetic programme (moving pattern with its frame number,
colour patches, a white flash with an audio click once a second, a steady tone,
SMPTE timecode), or another source, through the media relay as the sending side
does.

  --source KIND[:ARG]    what is sent:
                           programme              the synthetic programme (default)
                           file:PATH              a media file, once (exit 0 at its end
                                                  once sent) or with --repeat over and over
                           screen[:DISPLAY]       an X screen (default $DISPLAY) at --rate,
                                                  with --audio none (default), system (what
                                                  the machine plays) or input[:NAME]
                           ndi:NAME               an NDI source (its full name or stream name)
                           decklink[:DEVICE]      a DeckLink card's input (default the first);
                                                  --simulated plays a simulated card: --size
                                                  at 25 frames/s, grey with a 440 Hz tone
                           test-signal[:PATTERN]  SMPTE Bars (default), BT.2111 HDR, 75% Bars,
                                                  Ramp or 50% Gray at --size and --rate, with
                                                  a tone
                         a source's own size, rate and colour are sent; the codec,
                         bit rates and sound options apply to all; --at, --pause-at,
                         --pause-for, --loop, --fast, --transfer and av1 go with the
                         programme only. A source that cannot be opened, or is lost
                         while sent, ends the program with one line and status 1
  --repeat               file: start again at its end
  --audio A              screen: none, system or input[:NAME]
  --simulated            decklink: a simulated card instead of the driver's
  --simulated-unplug-after SECONDS
                         the simulated card is pulled after this long (for tests)

  --relay URL            relay URL (default https://127.0.0.1:4443; QUIC on the port + 1)
  --room NAME            room (default dev)
  --token TOKEN          publisher token (default dev-publisher)
  --name TEXT            stream name (default "QEL test pattern")
  --room-url URL         join this room service room as the streamer
                         (qel-room://127.0.0.1:PORT/ROOM) to answer viewers'
                         keyframe and description requests
  --room-token TOKEN     the streamer's room token from the service
                         (streamer connect); needed with --room-url
  --service URL          come in through the service (https://127.0.0.1:8443)
                         as the streamer: its streamer connect hands out the
                         room and its token, the relay and its publisher
                         token (in place of --relay and --token) and the
                         session's type (the room's); not with --room-url
  --streamer-key KEY     the streamer key for --service; better given in the
                         environment as QEL_STREAMER_KEY, out of the process
                         list (the command line's wins)
  --room-key KEY         the service's room to publish to (with --service)
  --stream-name NAME     the stream's name as the service shows it
  --room-type T          colour (default) or editorial: the room's session
                         type (an editorial room's sender opens no direct path)
  --codec CODEC          h264, hevc or av1 (default h264)
  --size WxH             320x180 to 3840x2160, even (default 1280x720)
  --rate R               23.976, 24, 25, 29.97, 30, 50, 59.94 or 60 (default 30)
  --transfer T           sdr (BT.709), hlg or pq (default sdr)
  --bit-depth N          8 or 10 (default 8; 10 for hlg and pq)
  --chroma C             4:2:0 (default), 4:2:2 or 4:4:4, as the encoder allows:
                         h264 8-bit 4:2:0 or 4:4:4; hevc 8-bit 4:2:0 or 4:4:4,
                         10-bit any; av1 4:2:0 only. 4:2:2 and 4:4:4 take no
                         --loop
  --bitrate BPS          video bit rate (default by size and rate)
  --no-abr               a live source keeps the asked bit rate (by default it follows
                         the viewers' quality reports, from 500000 up to the asked rate;
                         the programme never does)
  --keyframe-interval N  frames between keyframes (default one second)
  --all-intra            every frame a keyframe
  --threads N            encoder threads (default 2; 0: all)
  --channels N           audio channels, 1 to 16 (default 2)
  --audio-bitrate BPS    Opus or AAC bit rate (default 64000 per channel)
  --audio-codec C        opus (default), aac (1 to 6 channels), pcm16 or pcm24
  --audio-rate HZ        48000 (default) or 44100 (AAC and PCM)
  --no-audio             video only
  --duration SECONDS     stop after this long (default: until SIGINT or SIGTERM)
  --fast                 as fast as possible instead of in real time
  --backend B            relay publisher: core (default), library or platform
  --chunk-bytes N        video chunk size with its header (default 49152)
  --allow-remote         allow a relay that is not on this machine
  --quiet                no status lines (events such as keyframe requests
                         are still printed)
  --log-level LEVEL      the libraries' messages: trace, debug, info, warn, error or off (default)
  --qel-bench-config PATH
                         a bench run's configuration (also QEL_BENCH_CONFIG); with a
                         trace_path the run's events and statistics go there as JSON lines
  --at SECONDS:CHANGE    at this programme time (repeatable): transfer=T (colour switch),
                         size=WxH (resolution switch), pause=SECONDS, or restart (same stream
                         id, new start time); switches and resumes start with a keyframe
  --pause-at SECONDS     the same as --at SECONDS:pause=D with D from --pause-for
  --pause-for SECONDS    how long --pause-at pauses
  --loop SECONDS         encode this many seconds (1 to 60) once and send them over and over
                         with running timestamps (little CPU for long runs; frame numbers
                         repeat; keyframe requests wait for the loop's next keyframe)

The programme goes through the streamer's own session (encoder, audio
pipeline, stream sender; --at switches the running encoder and holds the
pictures of a new format until their description is out) in the room of
--room-url, or else in a room of the publisher's own that re-sends the
description and colour metadata once a second. A loop, and av1, go through
the stream sender's own send.
  --help                 this text

Exit status: 0 done, 1 the relay refused or failed or the source could not be
opened or was lost, 2 bad arguments or a bench configuration that cannot be read.
)";
}

bool isLoopbackRelayUrl(std::string_view text) {
  const auto url = platform::Url::parse(text);
  if (!url || !url->hasHost()) return false;
  const std::string& host = *url->host;
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// Returns the first problem found, so the order of the checks decides which message the user sees.
// It changes nothing in the options it is given and takes the bit depth as final, so
// parseCommandLine() must have settled that first.
std::optional<std::string> validate(const PublishOptions& o) {
  if (o.width < 320 || o.height < 180 || o.width > 3840 || o.height > 2160 || o.width % 2 || o.height % 2)
    return fmt::format("unsupported size {}x{}: even sizes from 320x180 to 3840x2160", o.width, o.height);
  if (const auto problem = validateVideoFormat(o)) return problem;
  // Has to come before validateAudioFormat(), which tests AAC's upper limit only and hands the
  // count on to the AAC encoder's own check.
  if (o.audioChannels < 1 || o.audioChannels > 16)
    return fmt::format("unsupported channel count {}: 1 to 16", o.audioChannels);
  if (const auto problem = validateAudioFormat(o)) return problem;
  if (o.threads < 0 || o.threads > 64) return fmt::format("unsupported thread count {}", o.threads);
  if (o.chunkBytes < 64 || o.chunkBytes > 65536) return fmt::format("unsupported chunk size {}", o.chunkBytes);
  // --duration is stored unchecked, so "nan" and "inf" get this far. The negated form catches nan,
  // for which > is false, and isfinite catches inf.
  if (o.durationSeconds && !(*o.durationSeconds > 0 && std::isfinite(*o.durationSeconds)))
    return std::string("the duration must be a positive number of seconds");
  if (const auto url = platform::Url::parse(o.relayUrl); !url || !url->hasHost())
    return fmt::format("not a relay URL: {}", o.relayUrl);
  if (!o.allowRemote && !isLoopbackRelayUrl(o.relayUrl))
    return fmt::format("relay {} is not on this machine (--allow-remote to send there)", o.relayUrl);
  if (o.room.empty() || o.token.empty()) return std::string("room and token must not be empty");
  // Differing presence means one was given without the other. Past this line a room URL implies a
  // token, which the dereference further down depends on.
  if (o.roomServiceUrl.has_value() != o.roomToken.has_value())
    return std::string("--room-url and --room-token go together");
  if (o.roomServiceUrl) {
    const auto url = platform::Url::parse(*o.roomServiceUrl);
    if (!o.roomServiceUrl->starts_with("qel-room://") || !url || !url->hasHost())
      return fmt::format("not a room service URL: {} (qel-room://HOST:PORT/ROOM)", *o.roomServiceUrl);
    if (!o.allowRemote && !isLoopbackRelayUrl(*o.roomServiceUrl))
      return fmt::format("room service {} is not on this machine (--allow-remote to join there)", *o.roomServiceUrl);
    if (o.roomToken->empty()) return std::string("the room token must not be empty");
  }
  // With --no-abr, or when the source is not live, this finds nothing, and an asked rate of 300000
  // passes.
  if (const auto problem = adaptiveBitrateProblem(o, o.sendsLiveSource())) return problem;
  // Video and schedule.
  if (o.loopSeconds < 0 || o.loopSeconds > 60) return fmt::format("unsupported loop of {} s: 1 to 60", o.loopSeconds);
  // A size or transfer change is tried as if the run had started with it, so a bad one is refused
  // now and not in mid-run. Each is applied alone to the starting options, not on top of earlier
  // changes.
  for (const auto& change : o.schedule) {
    const std::string named = describeScheduledChange(change);
    // Pauses and restarts leave the format as it is and need no second check.
    if (change.kind == ScheduledChange::Kind::size || change.kind == ScheduledChange::Kind::transfer) {
      PublishOptions changed = o;
      if (change.kind == ScheduledChange::Kind::size) {
        changed.width = change.width;
        changed.height = change.height;
      } else {
        // The bit depth stays that of the start: a run started as sdr at 8 bits has its switch to
        // hlg judged at 8 bits, so such a run needs --bit-depth 10.
        changed.transfer = change.transfer;
      }
      // Without this the copy would still hold the same change and validate() would call itself
      // without end.
      changed.schedule.clear();
      if (const auto problem = validate(changed)) return fmt::format("change {}: {}", named, *problem);
    }
  }
  return std::nullopt;
}

// Reads left to right and stops at the first bad argument. An option given twice keeps its last
// value, except --at, which adds a change each time. Checks that involve several flags wait until
// the loop is done, so --source or --transfer may stand before or after the flags that depend on
// them.
std::expected<CommandLine, CommandLineError> parseCommandLine(const std::vector<std::string>& arguments,
                                                              std::optional<std::string> environmentStreamerKey) {
  PublishOptions o;
  bool depthGiven = false;
  std::optional<double> pauseAt;
  std::optional<double> pauseFor;
  // The options that go with the programme only, and with one other kind
  // only, as given.
  std::vector<std::string> programmeOnly;
  std::vector<std::string> sourceOnly;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    // Help wins over whatever follows it, which is not read, but a bad argument before it has
    // already returned an error. As a flag's value is skipped over, --name --help makes --help the
    // stream's name.
    if (flag == "--help" || flag == "-h") return CommandLine{std::nullopt, true};
    if (flag == "--all-intra") {
      o.allIntra = true;
      continue;
    }
    if (flag == "--no-audio") {
      o.audio = false;
      continue;
    }
    if (flag == "--fast") {
      o.fast = true;
      programmeOnly.push_back(flag);
      continue;
    }
    if (flag == "--allow-remote") {
      o.allowRemote = true;
      continue;
    }
    if (flag == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (flag == "--no-abr") {
      o.adaptiveBitrate = false;
      continue;
    }
    if (flag == "--repeat" || flag == "--simulated") {
      (flag == "--repeat" ? o.repeat : o.simulated) = true;
      sourceOnly.push_back(flag);
      continue;
    }
    // The bench configuration is read from the recorded command line, with
    // the path after the switch (none when it is the last argument).
    if (flag == core::kBenchConfigSwitch) {
      // Skips the path too. As the last argument the switch leaves i past the end and the loop
      // stops, so no value is read.
      ++i;
      continue;
    }
    // The flags from here on need a value, so one standing last is refused before its name is
    // looked at; hence a message that covers both cases.
    if (i + 1 >= arguments.size()) {
      if (flag.starts_with("--"))
        return std::unexpected(usage(fmt::format("unknown option or missing value: {}", flag)));
      return std::unexpected(usage(fmt::format("unexpected argument: {}", flag)));
    }
    const std::string& value = arguments[++i];
    auto bad = [&] { return std::unexpected(usage(fmt::format("invalid {} value: {}", flag, value))); };
    if (isProgrammeOnly(flag)) programmeOnly.push_back(flag);
    if (auto audioFormat = parseAudioFormatOption(flag, value, o)) {
      if (!*audioFormat) return std::unexpected(std::move(audioFormat->error()));
      continue;
    }
    if (flag == "--relay") {
      o.relayUrl = value;
    } else if (flag == "--room") {
      o.room = value;
    } else if (flag == "--token") {
      o.token = value;
    } else if (flag == "--name") {
      o.name = value;
    } else if (flag == "--room-url") {
      o.roomServiceUrl = value;
    } else if (flag == "--room-token") {
      o.roomToken = value;
    } else if (flag == "--service") {
      o.serviceUrl = value;
    } else if (flag == "--streamer-key") {
      o.streamerKey = value;
    } else if (flag == "--room-key") {
      o.serviceRoomKey = value;
    } else if (flag == "--stream-name") {
      o.streamName = value;
    } else if (flag == "--room-type") {
      if (value == "colour")
        o.roomType = core::SessionType::colour;
      else if (value == "editorial")
        o.roomType = core::SessionType::editorial;
      else
        return std::unexpected(usage(fmt::format("unknown room type: {} (colour or editorial)", value)));
    } else if (flag == "--codec") {
      const auto codec = codecs::encodeCodecNamed(value);
      if (!codec) return std::unexpected(usage(fmt::format("unknown codec: {} (h264, hevc or av1)", value)));
      o.codec = *codec;
    } else if (flag == "--size") {
      const auto size = parseSize(value);
      if (!size) return std::unexpected(usage(fmt::format("unknown size: {} (WxH)", value)));
      o.width = size->first;
      o.height = size->second;
    } else if (flag == "--rate") {
      const auto rate = programmeRateNamed(value);
      if (!rate)
        return std::unexpected(
            usage(fmt::format("unknown rate: {} (23.976, 24, 25, 29.97, 30, 50, 59.94 or 60)", value)));
      o.rate = *rate;
    } else if (flag == "--transfer") {
      const auto transfer = programmeTransferNamed(value);
      if (!transfer) return std::unexpected(usage(fmt::format("unknown transfer: {} (sdr, hlg or pq)", value)));
      o.transfer = *transfer;
    } else if (flag == "--chroma") {
      const auto chroma = chromaSubsamplingNamed(value);
      if (!chroma) return std::unexpected(usage(fmt::format("unknown chroma: {} (4:2:0, 4:2:2 or 4:4:4)", value)));
      o.chroma = *chroma;
    } else if (flag == "--bit-depth") {
      const auto depth = parseNumber<int>(value);
      if (!depth) return bad();
      o.bitDepth = *depth;
      depthGiven = true;
    } else if (flag == "--bitrate" || flag == "--audio-bitrate") {
      const auto bits = parseNumber<std::int64_t>(value);
      // Zero is refused since the options use 0 for not asked, and an explicit 0 would quietly
      // turn into the default.
      if (!bits || *bits <= 0 || *bits > 1'000'000'000) return bad();
      (flag == "--bitrate" ? o.bitrate : o.audioBitrate) = *bits;
    } else if (flag == "--keyframe-interval") {
      const auto frames = parseNumber<int>(value);
      if (!frames || *frames < 1) return bad();
      o.keyframeInterval = *frames;
    } else if (flag == "--threads") {
      const auto threads = parseNumber<int>(value);
      if (!threads) return bad();
      o.threads = *threads;
    } else if (flag == "--channels") {
      const auto channels = parseNumber<int>(value);
      if (!channels) return bad();
      o.audioChannels = *channels;
    } else if (flag == "--duration") {
      const auto seconds = parseNumber<double>(value);
      // Only unreadable text fails here; validate() refuses zero, negative and endless durations.
      if (!seconds) return bad();
      o.durationSeconds = *seconds;
    } else if (flag == "--backend") {
      if (value == "core")
        o.backend = PublishBackend::core;
      else if (value == "library")
        o.backend = PublishBackend::library;
      else if (value == "platform")
        o.backend = PublishBackend::platform;
      else
        return std::unexpected(usage(fmt::format("unknown backend: {} (core, library or platform)", value)));
    } else if (flag == "--log-level") {
      static constexpr std::array<std::string_view, 6> levels{"trace", "debug", "info", "warn", "error", "off"};
      if (std::ranges::find(levels, value) == levels.end()) return bad();
      o.logLevel = value;
    } else if (flag == "--chunk-bytes") {
      const auto bytes = parseNumber<std::size_t>(value);
      if (!bytes) return bad();
      o.chunkBytes = *bytes;
    } else if (flag == "--source") {
      auto source = parsePublishSource(value);
      if (!source) return std::unexpected(usage(source.error()));
      o.source = std::move(*source);
    } else if (flag == "--audio") {
      auto audio = parsePublishSourceAudio(value);
      if (!audio) return std::unexpected(usage(audio.error()));
      o.sourceAudio = std::move(*audio);
      sourceOnly.push_back(flag);
    } else if (flag == "--simulated-unplug-after") {
      const auto seconds = parseNumber<double>(value);
      // isfinite is needed because "inf" parses and is greater than 0.
      if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return bad();
      o.simulatedUnplugAfter = *seconds;
      sourceOnly.push_back(flag);
    } else if (flag == "--at") {  // video and schedule
      auto change = parseScheduledChange(value);
      if (!change) return std::unexpected(usage(change.error()));
      addScheduledChange(o.schedule, *change);
    } else if (flag == "--pause-at" || flag == "--pause-for") {
      const auto seconds = parseNumber<double>(value);
      // Pausing at 0, the very start, is allowed; pausing for 0 seconds is not.
      if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || (flag == "--pause-for" && *seconds == 0))
        return bad();
      (flag == "--pause-at" ? pauseAt : pauseFor) = *seconds;
    } else if (flag == "--loop") {
      const auto seconds = parseNumber<int>(value);
      // 0 must be refused here, as validate() accepts it; the upper limit of 60 is checked there.
      if (!seconds || *seconds < 1) return bad();
      o.loopSeconds = *seconds;
    } else {
      return std::unexpected(usage(fmt::format("unknown option: {}", flag)));
    }
  }
  if (pauseAt.has_value() != pauseFor.has_value())
    return std::unexpected(usage("--pause-at and --pause-for go together"));
  if (pauseAt) {
    // Builds the text --at would take, so both ways pass through one parser and its checks: 1.5
    // and 2.5 become "1.5:pause=2.5".
    auto change = parseScheduledChange(fmt::format("{}:pause={}", *pauseAt, *pauseFor));
    if (!change) return std::unexpected(usage(change.error()));
    // Added after the loop, so it lands behind an --at change of the same time, wherever the flags
    // stood.
    addScheduledChange(o.schedule, *change);
  }
  // Runs before validate(), so av1 with a file source is refused for the source and not for its
  // format.
  if (const auto problem = validateSourceOptions(o, programmeOnly, sourceOnly)) return std::unexpected(usage(*problem));
  // Must come before validate(), which would otherwise judge hlg or pq at the default 8 bits.
  // --transfer pq alone gives 10; with --bit-depth 8 the 8 is kept and put to the checks.
  if (!depthGiven && o.transfer != ProgrammeTransfer::sdr) o.bitDepth = 10;
  // The command line's key wins, and the environment's is taken only for a service run, so a
  // variable left set does not make a run without --service fail validateServiceOptions(), which
  // comes next.
  if (o.serviceUrl && !o.streamerKey) o.streamerKey = std::move(environmentStreamerKey);
  if (const auto problem = validateServiceOptions(o)) return std::unexpected(usage(*problem));
  if (const auto problem = validate(o)) return std::unexpected(usage(*problem));
  return CommandLine{std::move(o), false};
}

}  // namespace qel::publish
