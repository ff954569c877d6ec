// The argument checks of automation commands. Each returns normally or fails
// with a QELAutomationFailure whose message goes into the reply unchanged.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/qel_automation_request.hpp"
#include "core/qel_json_value.hpp"

namespace qel::core {

struct QELAutomationValidation {
  using Arguments = QELJSONValue::Object;
  using TextSet = std::set<std::string, std::less<>>;

  // The longest text argument, in UTF-8 bytes.
  static constexpr std::size_t maxStringBytes = 4096;

  // Fails with "Unknown configuration field" when any key of `arguments` is
  // not in `allowed`; the message does not name the key.
  static std::expected<void, QELAutomationFailure> requireKnownKeys(const Arguments& arguments, const TextSet& allowed);

  // The number under `key` (an integer is converted), nothing when the key is
  // absent. Fails with "Invalid <key>" for anything but a finite number in
  // [min, max].
  static std::expected<std::optional<double>, QELAutomationFailure> number(const Arguments& arguments,
                                                                           std::string_view key, double min,
                                                                           double max);

  // The text under `key`, nothing when the key is absent. Fails with
  // "Invalid <key>" for anything but a string of at most maxStringBytes
  // bytes that, when `allowed` is given, is one of its members.
  static std::expected<std::optional<std::string>, QELAutomationFailure> string(const Arguments& arguments,
                                                                                std::string_view key);
  static std::expected<std::optional<std::string>, QELAutomationFailure> string(const Arguments& arguments,
                                                                                std::string_view key,
                                                                                const TextSet& allowed);

 private:
  static std::expected<std::optional<std::string>, QELAutomationFailure> checkedString(const Arguments& arguments,
                                                                                       std::string_view key,
                                                                                       const TextSet* allowed);
};

}  // namespace qel::core
