// A snapshot of a process environment, and the one rule by which the
// transports read a bounded integer setting from it. Transports take the
// snapshot as an argument, so tests hand them environments of their own and
// nothing reads the live environment behind their back.
//
// The integer rule: an absent variable gives the default; the value is
// trimmed of white space at both ends; what remains must be an optional "+"
// or "-" followed by ASCII digits and nothing else, within a signed 64-bit
// integer, or the default applies; the number is then clamped to the range.
//
// Thread note: plain values and pure functions (processEnvironment() reads
// the environment, which nothing in the program changes after start-up).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qel::transport {

// An environment as names and values.
using Environment = std::map<std::string, std::string, std::less<>>;

// A snapshot of this process's environment.
Environment processEnvironment();

// The decimal integer a setting's text holds, by the rule above; nothing
// when the text does not follow it.
std::optional<std::int64_t> parseIntegerSetting(std::string_view text);

struct IntegerSetting {
  std::int64_t defaultValue = 0;
  std::int64_t minimum = 0;
  std::int64_t maximum = 0;
};

// The setting `key` of `environment` (the default when absent or
// unparsable), clamped to the setting's range.
std::int64_t integerSetting(const Environment& environment, std::string_view key, const IntegerSetting& setting);

}  // namespace qel::transport
