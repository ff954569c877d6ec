#include "services/update_version.hpp"

#include <algorithm>

namespace qel::services {

namespace {

constexpr std::size_t kMaximumNumbers = 4;
// Nine digits always fit a 32-bit number.
constexpr std::size_t kMaximumDigits = 9;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentifierCharacter(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool allDigits(std::string_view text) { return std::ranges::all_of(text, isDigit); }

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::uint32_t> parseNumber(std::string_view text) {
  if (text.empty() || text.size() > kMaximumDigits || !allDigits(text)) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  return value;
}

bool isIdentifierList(std::string_view text) {
  return std::ranges::all_of(split(text, '.'), [](std::string_view identifier) {
    return !identifier.empty() && std::ranges::all_of(identifier, isIdentifierCharacter);
  });
}

std::strong_ordering compareIdentifiers(const std::string& a, const std::string& b) {
  const bool aNumeric = allDigits(a);
  const bool bNumeric = allDigits(b);
  if (aNumeric && bNumeric) {
    // Leading zeros aside, the longer run of digits is the larger number.
    const auto aDigits = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const auto bDigits = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    if (aDigits.size() != bDigits.size()) return aDigits.size() <=> bDigits.size();
    return aDigits.compare(bDigits) <=> 0;
  }
  if (aNumeric != bNumeric) return aNumeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<UpdateVersion> UpdateVersion::parse(std::string_view text) {
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!isIdentifierList(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
  }
  UpdateVersion version;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    const auto preRelease = text.substr(dash + 1);
    if (!isIdentifierList(preRelease)) return std::nullopt;
    for (const auto identifier : split(preRelease, '.')) version.preRelease.emplace_back(identifier);
    text = text.substr(0, dash);
  }
  const auto parts = split(text, '.');
  if (parts.size() > kMaximumNumbers) return std::nullopt;
  for (const auto part : parts) {
    const auto number = parseNumber(part);
    if (!number) return std::nullopt;
    version.numbers.push_back(*number);
  }
  return version;
}

std::strong_ordering operator<=>(const UpdateVersion& a, const UpdateVersion& b) {
  for (std::size_t i = 0; i < kMaximumNumbers; ++i) {
    const std::uint32_t left = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::uint32_t right = i < b.numbers.size() ? b.numbers[i] : 0;
    if (left != right) return left <=> right;
  }
  if (a.preRelease.empty() || b.preRelease.empty()) {
    return a.preRelease.empty() <=> b.preRelease.empty();  // the release above its pre-releases
  }
  const std::size_t common = std::min(a.preRelease.size(), b.preRelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = compareIdentifiers(a.preRelease[i], b.preRelease[i]); order != 0) return order;
  }
  return a.preRelease.size() <=> b.preRelease.size();
}

}  // namespace qel::services
