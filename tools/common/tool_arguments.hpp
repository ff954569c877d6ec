// Reading the values of the development programs' command-line options:
// whole numbers in a range, log levels by name and small input files, each
// failing with the one-line error the program prints.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/common.h>

#include "platform/data/text_file.hpp"

namespace qel::tools {

template <class T>
std::expected<T, std::string> wholeNumberOption(const std::string& flag, const std::string& text, T minimum,
                                                T maximum) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < minimum || value > maximum) {
    return std::unexpected(flag + " needs a whole number from " + std::to_string(minimum) + " to " +
                           std::to_string(maximum) + ", not \"" + text + "\"");
  }
  return value;
}

// spdlog's own reading of names takes anything it does not know as "off",
// which would silence a program over a typing mistake.
inline std::expected<spdlog::level::level_enum, std::string> logLevelOption(const std::string& flag,
                                                                           const std::string& text) {
  struct LevelName {
    std::string_view name;
    spdlog::level::level_enum level;
  };
  static constexpr LevelName kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  const auto known = std::ranges::find(kLevels, text, &LevelName::name);
  if (known == std::end(kLevels)) {
    return std::unexpected(flag + " must be trace, debug, info, warn, error or off, not \"" + text + "\"");
  }
  return known->level;
}

// Certificates, keys, token and room files are small; anything larger
// than `maximumBytes` is a wrong path.
inline std::expected<std::string, std::string> readInputFileOption(const std::string& what, const std::string& path,
                                                                   std::size_t maximumBytes = std::size_t{1} << 20) {
  auto text = platform::readUtf8TextFile(path, maximumBytes);
  if (!text) return std::unexpected(what + ": " + text.error().description());
  return std::move(*text);
}

}  // namespace qel::tools
