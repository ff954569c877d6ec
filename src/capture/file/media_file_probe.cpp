/*
 * Opens a file with libavformat, picks its first video and audio streams and condenses what the
 * demuxer knows into a probe result. The work runs in one pass: open, read the stream information,
 * choose the streams, check the picture size, then fill in the result. Only a failure of the
 * demuxer, a missing video stream or an oversized picture ends in an error. Other gaps, such as an
 * unknown codec or frame rate, leave empty or default values. The demuxer context lives only for
 * the call, so the result must not point into it.
 */
#include "capture/file/media_file_probe.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <memory>
#include <type_traits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

#include "platform/media/color_code_points.hpp"
#include "platform/media/four_char_code.hpp"

namespace qel::capture {
namespace {

using platform::FormatDescriptionExtensions;
using platform::FourCharCode;

struct FormatContextCloser {
  // The library takes the address of the pointer and sets it to null. Here that is the local
  // parameter, so the unique_ptr's own pointer needs no further care.
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using FormatContext = std::unique_ptr<AVFormatContext, FormatContextCloser>;

MediaFileError demuxerError(int code) {
  // The buffer starts zeroed and has the library's maximum error length, so the text is
  // terminated. For a code it doesn't know, av_strerror still writes a generic message.
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  av_strerror(code, text.data(), text.size());
  return MediaFileError{code, text.data()};
}

// The container's tag is stored first character in the lowest byte; our
// codes hold the first character in the highest.
FourCharCode fourCharCodeOfTag(std::uint32_t tag) {
  // The four bytes are reversed: the tag of "avc1" is 0x31637661 and becomes 0x61766331.
  return ((tag & 0xFFu) << 24) | ((tag & 0xFF00u) << 8) | ((tag >> 8) & 0xFF00u) | (tag >> 24);
}

// The record form ("avcC"/"hvcC") of the codec's extradata begins with
// configuration version 1; Annex-B extradata begins with a start code.
bool isConfigurationRecord(const AVCodecParameters& parameters) {
  // The size is tested before the first byte is read, since extradata may be absent or empty.
  return parameters.extradata != nullptr && parameters.extradata_size > 0 && parameters.extradata[0] == 1;
}

// The container's own tag wins over the codec id, so distinctions such as "hvc1" and "hev1"
// survive. A result of 0 means no code is known, and probeMediaFile() then makes no video
// description.
FourCharCode mediaSubType(const AVCodecParameters& parameters) {
  if (parameters.codec_tag != 0) return fourCharCodeOfTag(parameters.codec_tag);
  // Containers without sample-entry tags (Matroska, MPEG-TS): name the codec
  // as a tagged file would, keeping the in-band form apart for HEVC.
  switch (parameters.codec_id) {
    case AV_CODEC_ID_H264: return platform::kCMVideoCodecType_H264;
    case AV_CODEC_ID_HEVC:
      return isConfigurationRecord(parameters) ? platform::kCMVideoCodecType_HEVC : platform::fourCC("hev1");
    default: return 0;
  }
}

// Prefers the depth stated by the stream, then the depth of the pixel format's first component, so
// a 10-bit 4:2:0 format gives 10. The result is 0 when neither is known, for example while the
// format is still unset and has no descriptor.
int bitsPerComponent(const AVCodecParameters& parameters) {
  if (parameters.bits_per_raw_sample > 0) return parameters.bits_per_raw_sample;
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(parameters.format));
  return descriptor != nullptr && descriptor->nb_components > 0 ? descriptor->comp[0].depth : 0;
}

FormatDescriptionExtensions videoExtensions(const AVCodecParameters& parameters) {
  FormatDescriptionExtensions extensions;
  // Colour is described only when the primaries, transfer function and matrix are all specified;
  // one missing value leaves out all three. A specified code without a text drops just its own
  // entry.
  if (parameters.color_primaries != AVCOL_PRI_UNSPECIFIED && parameters.color_trc != AVCOL_TRC_UNSPECIFIED &&
      parameters.color_space != AVCOL_SPC_UNSPECIFIED) {
    if (const auto text = platform::colorPrimariesStringForIntegerCodePoint(parameters.color_primaries)) {
      extensions.emplace(platform::kCMFormatDescriptionExtension_ColorPrimaries, std::string(*text));
    }
    if (const auto text = platform::transferFunctionStringForIntegerCodePoint(parameters.color_trc)) {
      extensions.emplace(platform::kCMFormatDescriptionExtension_TransferFunction, std::string(*text));
    }
    if (const auto text = platform::yCbCrMatrixStringForIntegerCodePoint(parameters.color_space)) {
      extensions.emplace(platform::kCMFormatDescriptionExtension_YCbCrMatrix, std::string(*text));
    }
  }
  // The library's JPEG range is full range. The entry is added only then, so its absence covers
  // both video range and an unstated range.
  if (parameters.color_range == AVCOL_RANGE_JPEG) {
    extensions.emplace(platform::kCMFormatDescriptionExtension_FullRangeVideo, true);
  }
  // Progressive gives one field and every known interlaced order gives two. An unknown order adds
  // no entry, so it isn't mistaken for progressive.
  if (parameters.field_order == AV_FIELD_PROGRESSIVE) {
    extensions.emplace(platform::kCMFormatDescriptionExtension_FieldCount, std::int64_t{1});
  } else if (parameters.field_order != AV_FIELD_UNKNOWN) {
    extensions.emplace(platform::kCMFormatDescriptionExtension_FieldCount, std::int64_t{2});
  }
  if (const int bits = bitsPerComponent(parameters); bits > 0) {
    extensions.emplace(platform::kCMFormatDescriptionExtension_BitsPerComponent, std::int64_t{bits});
  }
  // Only the record form fits under these atom names, so Annex-B extradata is left out. The name
  // has to match the codec, since the two records are laid out differently.
  if (isConfigurationRecord(parameters) &&
      (parameters.codec_id == AV_CODEC_ID_H264 || parameters.codec_id == AV_CODEC_ID_HEVC)) {
    const char* name = parameters.codec_id == AV_CODEC_ID_H264 ? "avcC" : "hvcC";
    platform::FormatDescriptionAtoms atoms;
    atoms.emplace(
        name, platform::FormatDescriptionBytes(parameters.extradata, parameters.extradata + parameters.extradata_size));
    extensions.emplace(platform::kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms, std::move(atoms));
  }
  return extensions;
}

// Uses the average rate when it is usable and the library's estimated base rate otherwise, so
// 30000/1001 gives about 29.97. Both parts must be positive, which also keeps a zero denominator
// out of the division.
double nominalFrameRate(const AVStream& stream) {
  const AVRational rate =
      stream.avg_frame_rate.num > 0 && stream.avg_frame_rate.den > 0 ? stream.avg_frame_rate : stream.r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return 0.0;
  return av_q2d(rate);
}

platform::MediaTime containerDuration(const AVFormatContext& context) {
  // The duration counts in units of AV_TIME_BASE, a millionth of a second, so 90 seconds is
  // 90000000. Unknown and negative values become zero.
  if (context.duration == AV_NOPTS_VALUE || context.duration < 0) return platform::MediaTime::zero();
  return platform::MediaTime(context.duration, AV_TIME_BASE);
}

}  // namespace

std::string description(const FileLoadError& error) {
  // The two error types keep their text differently, one in a field and one behind a method, so
  // the branch is chosen at compile time for each.
  return std::visit(
      [](const auto& value) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, MediaFileError>) {
          return value.message;
        } else {
          return value.description();
        }
      },
      error);
}

std::expected<MediaFileProbe, FileLoadError> probeMediaFile(const std::filesystem::path& path) {
  AVFormatContext* opened = nullptr;
  if (const int status = avformat_open_input(&opened, path.c_str(), nullptr, nullptr); status < 0) {
    return std::unexpected(demuxerError(status));
  }
  // Ownership starts only after a successful open, because avformat_open_input() frees the context
  // itself when it fails. From here every return closes the file.
  const FormatContext context(opened);
  // Some containers state little in their header. This call reads packets ahead to fill in the
  // codec parameters used below, so it must come before the streams are examined.
  if (const int status = avformat_find_stream_info(context.get(), nullptr); status < 0) {
    return std::unexpected(demuxerError(status));
  }
  // The first stream of each kind is the file's track of that kind; a
  // cover picture is not a video track.
  int firstVideo = -1;
  std::optional<int> firstAudio;
  for (unsigned index = 0; index < context->nb_streams; ++index) {
    // Streams are visited in file order and the first match is kept. A file whose only video
    // stream is a cover picture therefore ends as having no video track.
    const auto kind = context->streams[index]->codecpar->codec_type;
    if (kind == AVMEDIA_TYPE_VIDEO && firstVideo < 0 &&
        (context->streams[index]->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      firstVideo = static_cast<int>(index);
    }
    if (kind == AVMEDIA_TYPE_AUDIO && !firstAudio) firstAudio = static_cast<int>(index);
  }
  if (firstVideo < 0) return std::unexpected(FilePlaybackError::noVideoTrack());

  const AVStream& video = *context->streams[firstVideo];
  const AVCodecParameters& parameters = *video.codecpar;
  // Both sides are tested on their own, and a side of exactly 16384 still passes.
  if (parameters.width > kMaximumFilePictureSide || parameters.height > kMaximumFilePictureSide) {
    return std::unexpected(FilePlaybackError::cannotStartReading(
        fmt::format("picture of {}x{} is larger than {} pixels on a side", parameters.width, parameters.height,
                    kMaximumFilePictureSide)));
  }

  MediaFileProbe probe;
  probe.tracks = MediaFileTracks{path, firstVideo, firstAudio};
  probe.duration = containerDuration(*context);
  probe.width = parameters.width > 0 ? parameters.width : 0;
  probe.height = parameters.height > 0 ? parameters.height : 0;
  probe.frameRate = nominalFrameRate(video);
  // A subtype of 0 or a failed creation leaves the list of descriptions empty, and the probe still
  // succeeds.
  if (const FourCharCode subtype = mediaSubType(parameters); subtype != 0) {
    if (auto made = platform::VideoFormatDescription::create(subtype, static_cast<std::int32_t>(probe.width),
                                                             static_cast<std::int32_t>(probe.height),
                                                             videoExtensions(parameters))) {
      probe.videoDescriptions.push_back(std::move(*made));
    }
  }
  if (firstAudio) {
    const AVCodecParameters& audio = *context->streams[*firstAudio]->codecpar;
    // Channels and rate are taken together or not at all. When either is missing the probe keeps 0
    // channels and 48000 Hz, although the stream's index stays in the tracks.
    if (audio.ch_layout.nb_channels > 0 && audio.sample_rate > 0) {
      probe.audioChannels = audio.ch_layout.nb_channels;
      probe.audioSampleRate = audio.sample_rate;
    }
  }
  return probe;
}

}  // namespace qel::capture
