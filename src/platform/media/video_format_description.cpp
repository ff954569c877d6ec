#include "platform/media/video_format_description.hpp"

#include "platform/data/byte_reader.hpp"

namespace qel::platform {

std::string_view description(FormatDescriptionError error) {
  switch (error) {
    case FormatDescriptionError::invalidParameter: return "Invalid format description parameter";
    case FormatDescriptionError::invalidParameterSets: return "Invalid parameter sets";
    case FormatDescriptionError::parameterSetNotFound: return "Parameter set not found";
  }
  return "Unknown format description error";
}

std::expected<VideoFormatDescription, FormatDescriptionError> VideoFormatDescription::create(
    FourCharCode codecType, std::int32_t width, std::int32_t height, FormatDescriptionExtensions extensions) {
  if (codecType == 0 || width < 1 || height < 1) return std::unexpected(FormatDescriptionError::invalidParameter);
  return VideoFormatDescription(codecType, VideoDimensions{width, height}, std::move(extensions));
}

const FormatDescriptionExtensionValue* VideoFormatDescription::extension(std::string_view key) const {
  const auto found = extensions_.find(key);
  return found == extensions_.end() ? nullptr : &found->second;
}

namespace {

template <class T>
std::optional<T> valueOf(const FormatDescriptionExtensionValue* value) {
  if (!value) return std::nullopt;
  if (const auto* typed = std::get_if<T>(value)) return *typed;
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> VideoFormatDescription::integerExtension(std::string_view key) const {
  return valueOf<std::int64_t>(extension(key));
}

std::optional<bool> VideoFormatDescription::booleanExtension(std::string_view key) const {
  return valueOf<bool>(extension(key));
}

std::optional<std::string> VideoFormatDescription::textExtension(std::string_view key) const {
  return valueOf<std::string>(extension(key));
}

const FormatDescriptionBytes* VideoFormatDescription::atom(std::string_view name) const {
  const auto* atoms =
      std::get_if<FormatDescriptionAtoms>(extension(kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms));
  if (!atoms) return nullptr;
  const auto found = atoms->find(name);
  return found == atoms->end() ? nullptr : &found->second;
}

namespace {

using RecordParser = std::optional<ConfigurationRecordSets> (*)(std::span<const std::uint8_t>);

std::expected<ParameterSetAtIndex, FormatDescriptionError> parameterSetAt(const FormatDescriptionBytes* record,
                                                                          RecordParser parse, std::size_t index) {
  if (!record) return std::unexpected(FormatDescriptionError::parameterSetNotFound);
  const auto sets = parse(*record);
  if (!sets) return std::unexpected(FormatDescriptionError::invalidParameterSets);
  if (index >= sets->parameterSets.size()) return std::unexpected(FormatDescriptionError::parameterSetNotFound);
  return ParameterSetAtIndex{sets->parameterSets[index], sets->parameterSets.size(), sets->nalUnitHeaderLength};
}

// `count` entries of a 16-bit length and that many bytes each; empty units
// make the record malformed.
bool readUnits(ByteReader& reader, std::size_t count, std::vector<std::span<const std::uint8_t>>& units) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto length = reader.readU16();
    if (!length || *length == 0) return false;
    const auto unit = reader.readBytes(*length);
    if (!unit) return false;
    units.push_back(*unit);
  }
  return true;
}

}  // namespace

std::expected<ParameterSetAtIndex, FormatDescriptionError> VideoFormatDescription::h264ParameterSetAtIndex(
    std::size_t index) const {
  return parameterSetAt(atom("avcC"), parseAVCConfigurationRecord, index);
}

std::expected<ParameterSetAtIndex, FormatDescriptionError> VideoFormatDescription::hevcParameterSetAtIndex(
    std::size_t index) const {
  return parameterSetAt(atom("hvcC"), parseHEVCConfigurationRecord, index);
}

std::optional<ConfigurationRecordSets> parseAVCConfigurationRecord(std::span<const std::uint8_t> record) {
  // version, profile, compatibility, level, length size, SPS count; the
  // SPSs; PPS count; the PPSs. A high-profile tail may follow and is not read.
  ByteReader reader(record);
  const auto version = reader.readU8();
  if (!version || *version != 1 || !reader.skip(3)) return std::nullopt;
  const auto lengthSize = reader.readU8();
  const auto spsCount = reader.readU8();
  if (!lengthSize || !spsCount) return std::nullopt;
  ConfigurationRecordSets sets;
  sets.nalUnitHeaderLength = (*lengthSize & 0x03) + 1;
  if (!readUnits(reader, *spsCount & 0x1F, sets.parameterSets)) return std::nullopt;
  const auto ppsCount = reader.readU8();
  if (!ppsCount || !readUnits(reader, *ppsCount, sets.parameterSets)) return std::nullopt;
  return sets;
}

std::optional<ConfigurationRecordSets> parseHEVCConfigurationRecord(std::span<const std::uint8_t> record) {
  // 22 bytes of profile, level and stream facts (the length size in the
  // low bits of the last), the array count, then per array a type byte, a
  // unit count and the units.
  ByteReader reader(record);
  const auto version = reader.readU8();
  if (!version || *version != 1 || !reader.skip(20)) return std::nullopt;
  const auto lengthSize = reader.readU8();
  const auto arrayCount = reader.readU8();
  if (!lengthSize || !arrayCount) return std::nullopt;
  ConfigurationRecordSets sets;
  sets.nalUnitHeaderLength = (*lengthSize & 0x03) + 1;
  for (unsigned array = 0; array < *arrayCount; ++array) {
    const auto type = reader.readU8();
    const auto unitCount = reader.readU16();
    if (!type || !unitCount || !readUnits(reader, *unitCount, sets.parameterSets)) return std::nullopt;
  }
  return sets;
}

}  // namespace qel::platform
