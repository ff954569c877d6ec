// Why a .cube text was refused. The loader shows description() to the user
// after "Failed to load LUT: ".
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qel::color {

struct CubeLUTError {
  enum class Kind : std::uint8_t { invalidFormat, dataMismatch, fileNotFound, missingSize };

  Kind kind = Kind::invalidFormat;
  std::string message;        // invalidFormat
  std::int64_t expected = 0;  // dataMismatch: size³
  std::int64_t got = 0;       // dataMismatch: entries found

  static CubeLUTError invalidFormat(std::string message) { return {Kind::invalidFormat, std::move(message), 0, 0}; }
  static CubeLUTError dataMismatch(std::int64_t expected, std::int64_t got) {
    return {Kind::dataMismatch, {}, expected, got};
  }
  static CubeLUTError fileNotFound() { return {Kind::fileNotFound, {}, 0, 0}; }
  static CubeLUTError missingSize() { return {Kind::missingSize, {}, 0, 0}; }

  // "Invalid .cube format: <message>", "Expected <n> LUT entries, got <m>",
  // "LUT file not found", "Missing LUT_3D_SIZE declaration".
  std::string description() const;

  friend bool operator==(const CubeLUTError&, const CubeLUTError&) = default;
};

}  // namespace qel::color
