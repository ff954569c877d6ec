#include "codecs/av1_sequence_header.hpp"

#include "platform/media/color_code_points.hpp"

namespace qel::codecs {
namespace {

using Failure = VideoBitReader::Failure;

DecodingError invalidHeader() { return DecodingError::sessionCreationFailed(std::string(kInvalidAV1SequenceHeader)); }

// The values of sequence_header_obu() the description is made from.
struct SequenceHeaderFields {
  std::uint32_t seqProfile = 0;
  std::uint32_t seqLevelIdx = 0;
  std::uint32_t seqTier = 0;
  std::uint8_t initialDisplayDelayByte = 0;
  std::uint32_t maxFrameWidth = 0;
  std::uint32_t maxFrameHeight = 0;
  bool highBitdepth = false;
  bool twelveBit = false;
  bool monoChrome = false;
  std::uint32_t colorPrimaries = 2;
  std::uint32_t transferCharacteristics = 2;
  std::uint32_t matrixCoefficients = 2;
  bool colorRange = false;
  std::uint32_t subsamplingX = 0;
  std::uint32_t subsamplingY = 0;
  std::uint32_t chromaSamplePosition = 0;
};

// num_ticks_per_picture_minus_1: uvlc(), whose value is not kept.
std::expected<void, AV1SequenceHeaderError> skipUvlc(VideoBitReader& reader) {
  int zeros = 0;
  while (true) {
    bool bit = false;
    QEL_READ_OR_RETURN(bit, reader.readFlag());
    if (bit) break;
    if (++zeros == 33) return std::unexpected(invalidHeader());
  }
  if (zeros < 32) QEL_SKIP_OR_RETURN(reader.skipBits(static_cast<std::size_t>(zeros)));
  return {};
}

std::expected<void, AV1SequenceHeaderError> readOperatingPoints(VideoBitReader& reader, SequenceHeaderFields& fields) {
  bool timingInfoPresent = false;
  bool decoderModelInfoPresent = false;
  std::uint32_t bufferDelayLength = 0;
  QEL_READ_OR_RETURN(timingInfoPresent, reader.readFlag());
  if (timingInfoPresent) {
    QEL_SKIP_OR_RETURN(reader.skipBits(64));  // num_units_in_display_tick, time_scale
    bool equalPictureInterval = false;
    QEL_READ_OR_RETURN(equalPictureInterval, reader.readFlag());
    if (equalPictureInterval) {
      if (auto skipped = skipUvlc(reader); !skipped) return skipped;
    }
    QEL_READ_OR_RETURN(decoderModelInfoPresent, reader.readFlag());
    if (decoderModelInfoPresent) {
      std::uint32_t bufferDelayLengthMinus1 = 0;
      QEL_READ_OR_RETURN(bufferDelayLengthMinus1, reader.readBits(5));
      bufferDelayLength = bufferDelayLengthMinus1 + 1;
      QEL_SKIP_OR_RETURN(reader.skipBits(42));
    }
  }
  bool initialDisplayDelayPresent = false;
  std::uint32_t operatingPointsCountMinus1 = 0;
  QEL_READ_OR_RETURN(initialDisplayDelayPresent, reader.readFlag());
  QEL_READ_OR_RETURN(operatingPointsCountMinus1, reader.readBits(5));
  for (std::uint32_t point = 0; point <= operatingPointsCountMinus1; ++point) {
    QEL_SKIP_OR_RETURN(reader.skipBits(12));  // operating_point_idc
    std::uint32_t level = 0;
    std::uint32_t tier = 0;
    std::uint8_t delayByte = 0;
    QEL_READ_OR_RETURN(level, reader.readBits(5));
    if (level > 7) {
      QEL_READ_OR_RETURN(tier, reader.readBits(1));
    }
    if (decoderModelInfoPresent) {
      bool decoderModelPresentForThisOp = false;
      QEL_READ_OR_RETURN(decoderModelPresentForThisOp, reader.readFlag());
      if (decoderModelPresentForThisOp) QEL_SKIP_OR_RETURN(reader.skipBits(2 * bufferDelayLength + 1));
    }
    if (initialDisplayDelayPresent) {
      bool presentForThisOp = false;
      QEL_READ_OR_RETURN(presentForThisOp, reader.readFlag());
      if (presentForThisOp) {
        std::uint32_t delayMinus1 = 0;
        QEL_READ_OR_RETURN(delayMinus1, reader.readBits(4));
        delayByte = static_cast<std::uint8_t>(0x10 | delayMinus1);
      }
    }
    if (point == 0) {
      fields.seqLevelIdx = level;
      fields.seqTier = tier;
      fields.initialDisplayDelayByte = delayByte;
    }
  }
  return {};
}

std::expected<void, AV1SequenceHeaderError> readColorConfig(VideoBitReader& reader, SequenceHeaderFields& fields) {
  QEL_READ_OR_RETURN(fields.highBitdepth, reader.readFlag());
  if (fields.seqProfile == 2 && fields.highBitdepth) {
    QEL_READ_OR_RETURN(fields.twelveBit, reader.readFlag());
  }
  if (fields.seqProfile != 1) {
    QEL_READ_OR_RETURN(fields.monoChrome, reader.readFlag());
  }
  bool colorDescriptionPresent = false;
  QEL_READ_OR_RETURN(colorDescriptionPresent, reader.readFlag());
  if (colorDescriptionPresent) {
    QEL_READ_OR_RETURN(fields.colorPrimaries, reader.readBits(8));
    QEL_READ_OR_RETURN(fields.transferCharacteristics, reader.readBits(8));
    QEL_READ_OR_RETURN(fields.matrixCoefficients, reader.readBits(8));
  }
  if (fields.monoChrome) {
    QEL_READ_OR_RETURN(fields.colorRange, reader.readFlag());
    fields.subsamplingX = 1;
    fields.subsamplingY = 1;
    return {};  // no separate_uv_delta_q
  }
  if (fields.colorPrimaries == 1 && fields.transferCharacteristics == 13 && fields.matrixCoefficients == 0) {
    fields.colorRange = true;  // sRGB: 4:4:4, full range, nothing coded
  } else {
    QEL_READ_OR_RETURN(fields.colorRange, reader.readFlag());
    if (fields.seqProfile == 0) {
      fields.subsamplingX = 1;
      fields.subsamplingY = 1;
      QEL_READ_OR_RETURN(fields.chromaSamplePosition, reader.readBits(2));
    } else if (fields.seqProfile == 2 && fields.twelveBit) {
      QEL_READ_OR_RETURN(fields.subsamplingX, reader.readBits(1));
      if (fields.subsamplingX == 1) {
        QEL_READ_OR_RETURN(fields.subsamplingY, reader.readBits(1));
      }
      if (fields.subsamplingX == 1 && fields.subsamplingY == 1) {
        QEL_READ_OR_RETURN(fields.chromaSamplePosition, reader.readBits(2));
      }
    } else if (fields.seqProfile == 2) {
      fields.subsamplingX = 1;
    }
  }
  QEL_SKIP_OR_RETURN(reader.skipBits(1));  // separate_uv_delta_q
  return {};
}

std::expected<SequenceHeaderFields, AV1SequenceHeaderError> parsePayload(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::unexpected(Failure::truncated);
  if (payload[0] >= 0x60) return std::unexpected(invalidHeader());
  SequenceHeaderFields fields;
  fields.seqProfile = payload[0] >> 5;
  const bool reduced = (payload[0] & 0x08) != 0;
  VideoBitReader reader(payload);
  QEL_SKIP_OR_RETURN(reader.skipBits(5));

  if (reduced) {
    QEL_READ_OR_RETURN(fields.seqLevelIdx, reader.readBits(5));
  } else if (auto points = readOperatingPoints(reader, fields); !points) {
    return std::unexpected(points.error());
  }

  std::uint32_t widthBitsMinus1 = 0;
  std::uint32_t heightBitsMinus1 = 0;
  QEL_READ_OR_RETURN(widthBitsMinus1, reader.readBits(4));
  QEL_READ_OR_RETURN(heightBitsMinus1, reader.readBits(4));
  std::uint32_t maxWidthMinus1 = 0;
  std::uint32_t maxHeightMinus1 = 0;
  QEL_READ_OR_RETURN(maxWidthMinus1, reader.readBits(static_cast<int>(widthBitsMinus1) + 1));
  QEL_READ_OR_RETURN(maxHeightMinus1, reader.readBits(static_cast<int>(heightBitsMinus1) + 1));
  fields.maxFrameWidth = maxWidthMinus1 + 1;
  fields.maxFrameHeight = maxHeightMinus1 + 1;

  if (!reduced) {
    bool frameIdNumbersPresent = false;
    QEL_READ_OR_RETURN(frameIdNumbersPresent, reader.readFlag());
    if (frameIdNumbersPresent) QEL_SKIP_OR_RETURN(reader.skipBits(7));
  }
  QEL_SKIP_OR_RETURN(reader.skipBits(3));  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (!reduced) {
    QEL_SKIP_OR_RETURN(reader.skipBits(4));  // interintra, masked compound, warped motion, dual filter
    bool enableOrderHint = false;
    QEL_READ_OR_RETURN(enableOrderHint, reader.readFlag());
    if (enableOrderHint) QEL_SKIP_OR_RETURN(reader.skipBits(2));  // jnt_comp, ref_frame_mvs
    bool chooseScreenContentTools = false;
    bool forceScreenContentTools = false;
    QEL_READ_OR_RETURN(chooseScreenContentTools, reader.readFlag());
    if (!chooseScreenContentTools) {
      QEL_READ_OR_RETURN(forceScreenContentTools, reader.readFlag());
    }
    if (chooseScreenContentTools || forceScreenContentTools) {
      bool chooseIntegerMv = false;
      QEL_READ_OR_RETURN(chooseIntegerMv, reader.readFlag());
      if (!chooseIntegerMv) QEL_SKIP_OR_RETURN(reader.skipBits(1));  // seq_force_integer_mv
    }
    if (enableOrderHint) QEL_SKIP_OR_RETURN(reader.skipBits(3));  // order_hint_bits_minus_1
  }
  QEL_SKIP_OR_RETURN(reader.skipBits(3));  // enable_superres, enable_cdef, enable_restoration
  if (auto color = readColorConfig(reader, fields); !color) return std::unexpected(color.error());

  QEL_SKIP_OR_RETURN(reader.skipBits(1));  // film_grain_params_present
  bool trailingOne = false;
  QEL_READ_OR_RETURN(trailingOne, reader.readFlag());
  if (!trailingOne) return std::unexpected(invalidHeader());
  return fields;
}

std::vector<std::uint8_t> configurationRecord(const SequenceHeaderFields& f, std::span<const std::uint8_t> obu) {
  std::vector<std::uint8_t> record;
  record.reserve(4 + obu.size());
  record.push_back(0x81);
  record.push_back(static_cast<std::uint8_t>((f.seqProfile << 5) | (f.seqLevelIdx & 0x1F)));
  record.push_back(static_cast<std::uint8_t>((f.seqTier << 7) | (std::uint32_t{f.highBitdepth} << 6) |
                                             (std::uint32_t{f.twelveBit} << 5) | (std::uint32_t{f.monoChrome} << 4) |
                                             (f.subsamplingX << 3) | (f.subsamplingY << 2) |
                                             (f.chromaSamplePosition & 0x03)));
  record.push_back(f.initialDisplayDelayByte);
  record.insert(record.end(), obu.begin(), obu.end());
  return record;
}

}  // namespace

std::string describe(const AV1SequenceHeaderError& error) {
  if (const auto* decoding = std::get_if<DecodingError>(&error)) return decoding->description();
  return std::string(description(std::get<VideoBitReader::Failure>(error)));
}

std::expected<std::optional<AV1SequenceHeader>, DecodingError> AV1SequenceHeader::find(
    std::span<const std::uint8_t> unit) {
  std::size_t p = 0;
  while (p < unit.size()) {
    const std::uint8_t header = unit[p];
    if ((header & 0x83) != 0x02) return std::unexpected(invalidHeader());
    const std::size_t headerLength = (header & 0x04) ? 2 : 1;
    std::size_t position = p + headerLength;
    std::uint64_t size = 0;
    for (int i = 0;; ++i) {
      if (i == 8 || position >= unit.size()) return std::unexpected(invalidHeader());
      const std::uint8_t byte = unit[position++];
      size |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if (!(byte & 0x80)) break;
    }
    if (size > unit.size() - position) return std::unexpected(invalidHeader());
    const std::size_t end = position + static_cast<std::size_t>(size);
    if (((header >> 3) & 0x0F) == 1) {
      return AV1SequenceHeader{
          {unit.begin() + static_cast<std::ptrdiff_t>(p), unit.begin() + static_cast<std::ptrdiff_t>(end)},
          position - p};
    }
    p = end;
  }
  return std::optional<AV1SequenceHeader>{};
}

std::expected<platform::VideoFormatDescription, AV1SequenceHeaderError> AV1SequenceHeader::makeFormatDescription()
    const {
  const std::span<const std::uint8_t> payload = payloadOffset < obu.size()
                                                    ? std::span<const std::uint8_t>(obu).subspan(payloadOffset)
                                                    : std::span<const std::uint8_t>();
  const auto fields = parsePayload(payload);
  if (!fields) return std::unexpected(fields.error());

  using namespace platform;
  FormatDescriptionExtensions extensions;
  extensions[std::string(kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms)] =
      FormatDescriptionAtoms{{"av1C", configurationRecord(*fields, obu)}};
  extensions[std::string(kCMFormatDescriptionExtension_BitsPerComponent)] =
      std::int64_t{8 + 2 * (int{fields->highBitdepth} + int{fields->twelveBit})};
  extensions[std::string(kCMFormatDescriptionExtension_FullRangeVideo)] = fields->colorRange;
  extensions[std::string(kQELChromaFormatIdcExtension)] =
      std::int64_t{fields->monoChrome ? 0 : 3 - static_cast<int>(fields->subsamplingX + fields->subsamplingY)};
  const auto put = [&extensions](std::string_view key, std::optional<std::string_view> text) {
    if (text) extensions[std::string(key)] = std::string(*text);
  };
  put(kCMFormatDescriptionExtension_ColorPrimaries,
      colorPrimariesStringForIntegerCodePoint(static_cast<int>(fields->colorPrimaries)));
  put(kCMFormatDescriptionExtension_TransferFunction,
      transferFunctionStringForIntegerCodePoint(static_cast<int>(fields->transferCharacteristics)));
  put(kCMFormatDescriptionExtension_YCbCrMatrix,
      yCbCrMatrixStringForIntegerCodePoint(static_cast<int>(fields->matrixCoefficients)));

  auto description =
      VideoFormatDescription::create(kCMVideoCodecType_AV1, static_cast<std::int32_t>(fields->maxFrameWidth),
                                     static_cast<std::int32_t>(fields->maxFrameHeight), std::move(extensions));
  if (!description) return std::unexpected(invalidHeader());
  return std::move(*description);
}

std::vector<std::uint8_t> withTemporalDelimiter(std::span<const std::uint8_t> temporalUnit) {
  // OBU type 2 is the temporal delimiter; {0x12, 0x00} is one with a zero size field.
  const bool hasDelimiter = temporalUnit.size() >= 2 && ((temporalUnit[0] >> 3) & 0x0F) == 2;
  std::vector<std::uint8_t> unit;
  unit.reserve(temporalUnit.size() + 2);
  if (!hasDelimiter) unit = {0x12, 0x00};
  unit.insert(unit.end(), temporalUnit.begin(), temporalUnit.end());
  return unit;
}

}  // namespace qel::codecs
