// Checks a received stream description against the media policy it
// repeats (contract version 1) and against the room type, giving one
// readable message per violation. The check only reports: receivers log a
// non-empty result as "Media policy violation: " + the messages joined with
// "; " and play on.
//
// Beside it: the bit-set comparison of a description with the parameters of
// an actual video stream, and the profile label of a codec, depth and
// chroma.
//
// Thread note: pure functions over values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec_vocabulary.hpp"
#include "core/session_profile.hpp"
#include "platform/data/json.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::transport::StreamContract {

// A set of mismatch flags in a 32-bit raw value.
class ValidationIssue {
 public:
  static constexpr std::uint32_t codecMismatchBit = 1;
  static constexpr std::uint32_t bitDepthMismatchBit = 2;
  static constexpr std::uint32_t chromaMismatchBit = 4;
  static constexpr std::uint32_t dimensionsMismatchBit = 8;

  static const ValidationIssue codecMismatch;
  static const ValidationIssue bitDepthMismatch;
  static const ValidationIssue chromaMismatch;
  static const ValidationIssue dimensionsMismatch;

  constexpr ValidationIssue() = default;
  constexpr explicit ValidationIssue(std::uint32_t rawValue) : rawValue_(rawValue) {}
  constexpr ValidationIssue(std::initializer_list<ValidationIssue> flags) {
    for (ValidationIssue flag : flags) rawValue_ |= flag.rawValue_;
  }

  constexpr std::uint32_t rawValue() const { return rawValue_; }
  constexpr bool isEmpty() const { return rawValue_ == 0; }
  constexpr bool contains(ValidationIssue other) const { return (rawValue_ & other.rawValue_) == other.rawValue_; }
  constexpr bool isSubset(ValidationIssue of) const { return of.contains(*this); }
  constexpr bool isSuperset(ValidationIssue of) const { return contains(of); }
  constexpr bool isDisjoint(ValidationIssue with) const { return (rawValue_ & with.rawValue_) == 0; }

  constexpr ValidationIssue unionWith(ValidationIssue other) const {
    return ValidationIssue(rawValue_ | other.rawValue_);
  }
  constexpr ValidationIssue intersection(ValidationIssue other) const {
    return ValidationIssue(rawValue_ & other.rawValue_);
  }
  constexpr ValidationIssue symmetricDifference(ValidationIssue other) const {
    return ValidationIssue(rawValue_ ^ other.rawValue_);
  }
  constexpr ValidationIssue subtracting(ValidationIssue other) const {
    return ValidationIssue(rawValue_ & ~other.rawValue_);
  }
  constexpr void insert(ValidationIssue other) { rawValue_ |= other.rawValue_; }
  constexpr void remove(ValidationIssue other) { rawValue_ &= ~other.rawValue_; }

  friend constexpr bool operator==(ValidationIssue, ValidationIssue) = default;

 private:
  std::uint32_t rawValue_ = 0;
};

inline constexpr ValidationIssue ValidationIssue::codecMismatch{ValidationIssue::codecMismatchBit};
inline constexpr ValidationIssue ValidationIssue::bitDepthMismatch{ValidationIssue::bitDepthMismatchBit};
inline constexpr ValidationIssue ValidationIssue::chromaMismatch{ValidationIssue::chromaMismatchBit};
inline constexpr ValidationIssue ValidationIssue::dimensionsMismatch{ValidationIssue::dimensionsMismatchBit};

// The messages for every rule the description breaks, in rule order; empty
// when it carries no media policy (nothing is checked then, not even the
// room type) or satisfies it.
std::vector<std::string> violations(const StreamMetadata& metadata, std::optional<core::SessionType> roomType);

// How the description's video block differs from an actual stream. Codecs
// compare as H.264 or not (AV1 counts as HEVC); chroma texts other than
// "4:2:2" and "4:4:4" count as 4:2:0; negative sizes count as 0.
ValidationIssue validationIssues(const StreamMetadata& metadata, core::VideoCodec codec, std::int64_t bitDepth,
                                 std::string_view chromaSubsampling, std::int64_t width, std::int64_t height);

// "avc444_8", "main8_420", "main10_420", "rext422_8", "rext422_10",
// "rext444_8" or "rext444_10"; 10-bit means a depth above 9.
std::string_view profileLabel(core::VideoCodec codec, std::int64_t bitDepth, core::ChromaSubsampling chroma);

// The receivers' reader of a stream description.
platform::JsonResult<StreamMetadata> decodeStreamMetadata(std::span<const std::uint8_t> payload);

}  // namespace qel::transport::StreamContract
