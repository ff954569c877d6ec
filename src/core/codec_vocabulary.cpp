#include "core/codec_vocabulary.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/data/wire_enum_json.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace qel::core {

namespace {

// The bits of the packed contract that carry a field; bits 25-31 stay zero.
constexpr std::uint32_t kPackedMask = 0x01FF'FFFFu;

template <platform::WireEnum E>
std::optional<E> caseFromCode(std::uint32_t code) {
  if (code >= platform::WireNames<E>::texts.size()) return std::nullopt;
  return static_cast<E>(code);
}

template <class E>
std::uint32_t codeOf(E value) {
  return static_cast<std::uint32_t>(std::to_underlying(value));
}

}  // namespace

std::optional<BitDepth> bitDepthFromRaw(std::int64_t raw) {
  switch (raw) {
    case 8: return BitDepth::bit8;
    case 10: return BitDepth::bit10;
    default: return std::nullopt;
  }
}

platform::JsonResult<BitDepth> readBitDepth(const platform::Json& value, std::string_view path) {
  if (!value.is_number()) return std::unexpected(platform::JsonError::typeMismatch(path, "an integer"));
  // A fraction or a number beyond int64 is as unacceptable as 12: both are a
  // number that names no bit depth.
  auto raw = platform::readJsonInteger<std::int64_t>(value, path);
  if (raw) {
    if (auto depth = bitDepthFromRaw(*raw)) return *depth;
  }
  return std::unexpected(platform::JsonError::dataCorrupted(
      path, fmt::format("Cannot initialize BitDepth from invalid Int value {}", value.dump())));
}

bool VideoColorContract::isHDR() const {
  return transfer == VTTransferFunction::pq || transfer == VTTransferFunction::hlg;
}

bool VideoColorContract::sharesPrimariesAndTransfer(const VideoColorContract& other) const {
  return primaries == other.primaries && transfer == other.transfer;
}

std::uint32_t VideoColorContract::packed() const {
  return codeOf(primaries) | codeOf(transfer) << 8 | codeOf(matrix) << 16 | codeOf(range) << 24;
}

std::optional<VideoColorContract> VideoColorContract::fromPacked(std::uint32_t packed) {
  if ((packed & ~kPackedMask) != 0) return std::nullopt;
  auto primaries = caseFromCode<VTColorPrimaries>(packed & 0xFF);
  auto transfer = caseFromCode<VTTransferFunction>(packed >> 8 & 0xFF);
  auto matrix = caseFromCode<VTMatrixCoefficients>(packed >> 16 & 0xFF);
  auto range = caseFromCode<SignalRange>(packed >> 24 & 0x01);
  if (!primaries || !transfer || !matrix || !range) return std::nullopt;
  return VideoColorContract{*primaries, *transfer, *matrix, *range};
}

platform::Json VideoColorContract::toJson() const {
  return platform::Json{
      {"primaries", platform::toJson(primaries)},
      {"transfer", platform::toJson(transfer)},
      {"matrix", platform::toJson(matrix)},
      {"range", platform::toJson(range)},
  };
}

platform::JsonResult<VideoColorContract> VideoColorContract::fromJson(const platform::Json& value,
                                                                      std::string_view path) {
  VideoColorContract contract;
  platform::JsonObjectReader reader(value, path);
  reader.required("primaries", platform::jsonWireEnum<VTColorPrimaries>, contract.primaries);
  reader.required("transfer", platform::jsonWireEnum<VTTransferFunction>, contract.transfer);
  reader.required("matrix", platform::jsonWireEnum<VTMatrixCoefficients>, contract.matrix);
  reader.required("range", platform::jsonWireEnum<SignalRange>, contract.range);
  return reader.finish(contract);
}

}  // namespace qel::core

namespace qel::platform {

Json toJson(core::BitDepth depth) { return Json(core::rawValue(depth)); }

}  // namespace qel::platform
