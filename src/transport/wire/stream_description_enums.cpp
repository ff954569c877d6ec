/*
 * Maps enumerators to display names and lenient JSON text to enumerators. Each displayName
 * overload keeps a constant table and looks it up through nameIn. The four read functions are
 * instances of readLenient, which tries the raw wire texts first and then the type's
 * LenientSpellings table.
 */
#include "transport/wire/stream_description_enums.hpp"
#include "platform/data/json_object_reader.hpp"

#include <string>

namespace qel::transport {

namespace {

// The enumerator's numeric value is the index, so a table must list its names in declaration
// order. A value beyond the table gives an empty view instead of reading past the end.
template <class E, std::size_t N>
std::string_view nameIn(const std::array<std::string_view, N>& names, E value) {
  const auto code = static_cast<std::size_t>(std::to_underlying(value));
  return code < names.size() ? names[code] : std::string_view{};
}

// Only ASCII letters change: every raw value and alias is ASCII without a
// "k", so no other character could lower-case into a match.
std::string asciiLowercased(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// "SMPTE2084" read as a transfer function is lowered to "smpte2084", matches no raw value and then
// finds the alias for pq. "PQ" already matches as the raw value "pq".
template <class E>
platform::JsonResult<E> readLenient(const platform::Json& value, std::string_view path) {
  if (!value.is_string()) return std::unexpected(platform::JsonError::typeMismatch(path, "a string"));
  const std::string lowered = asciiLowercased(value.get_ref<const std::string&>());
  if (auto raw = platform::fromWire<E>(lowered)) return *raw;
  // Aliases are compared with the lowered text, so an entry holding a capital letter could not
  // match.
  for (const auto& [alias, which] : LenientSpellings<E>::aliases) {
    if (alias == lowered) return which;
  }
  // The message quotes the lowered text, not the received one: "Foo" is reported as 'foo'.
  return std::unexpected(
      platform::JsonError::dataCorrupted(path, std::string(LenientSpellings<E>::errorPrefix) + lowered + "'"));
}

}  // namespace

std::string_view displayName(SMVideoCodec codec) {
  static constexpr std::array<std::string_view, 3> names{"H.264/AVC", "H.265/HEVC", "AV1"};
  return nameIn(names, codec);
}

std::string_view displayName(SMAudioCodec codec) {
  static constexpr std::array<std::string_view, 4> names{"None", "PCM (Uncompressed)", "AAC", "Opus"};
  return nameIn(names, codec);
}

std::string_view displayName(SMWhitePoint whitePoint) {
  static constexpr std::array<std::string_view, 2> names{"D65 (6500K)", "DCI (~6300K)"};
  return nameIn(names, whitePoint);
}

// The last two names are easily swapped: index 2 is p3, shown as "Display P3", and index 3 is
// dciP3.
std::string_view displayName(SMColorPrimaries primaries) {
  static constexpr std::array<std::string_view, 4> names{"Rec. 709", "Rec. 2020", "Display P3", "DCI-P3"};
  return nameIn(names, primaries);
}

std::string_view displayName(SMTransferFunction transfer) {
  static constexpr std::array<std::string_view, 5> names{"Gamma 2.2", "Gamma 2.4", "Gamma 2.6", "PQ (ST.2084)", "HLG"};
  return nameIn(names, transfer);
}

std::string_view displayName(SMSignalRange range) {
  static constexpr std::array<std::string_view, 2> names{"Video (Limited)", "Full"};
  return nameIn(names, range);
}

std::string_view displayName(SMMatrixCoefficients matrix) {
  static constexpr std::array<std::string_view, 4> names{"BT.601", "BT.709", "BT.2020 NCL", "BT.2020 CL"};
  return nameIn(names, matrix);
}

platform::JsonResult<SMColorPrimaries> readSMColorPrimaries(const platform::Json& value, std::string_view path) {
  return readLenient<SMColorPrimaries>(value, path);
}

platform::JsonResult<SMTransferFunction> readSMTransferFunction(const platform::Json& value, std::string_view path) {
  return readLenient<SMTransferFunction>(value, path);
}

platform::JsonResult<SMSignalRange> readSMSignalRange(const platform::Json& value, std::string_view path) {
  return readLenient<SMSignalRange>(value, path);
}

platform::JsonResult<SMMatrixCoefficients> readSMMatrixCoefficients(const platform::Json& value,
                                                                    std::string_view path) {
  return readLenient<SMMatrixCoefficients>(value, path);
}

}  // namespace qel::transport
