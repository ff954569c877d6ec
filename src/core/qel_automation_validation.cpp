/*
 * Checks the arguments of a command against allowed keys, numeric ranges and permitted texts,
 * keeping no state. A lookup has three outcomes: an empty optional for an absent key, the value,
 * or a failure that names the key. Lookups do not notice extra keys, so a caller that wants those
 * refused must also call requireKnownKeys.
 */
#include "core/qel_automation_validation.hpp"

#include <cmath>

namespace qel::core {

namespace {

QELAutomationFailure invalid(std::string_view key) { return {"Invalid " + std::string(key)}; }

}  // namespace

std::expected<void, QELAutomationFailure> QELAutomationValidation::requireKnownKeys(const Arguments& arguments,
                                                                                    const TextSet& allowed) {
  for (const auto& [key, value] : arguments) {
    // An empty argument object passes whatever is allowed.
    if (!allowed.contains(key)) return std::unexpected(QELAutomationFailure{"Unknown configuration field"});
  }
  return {};
}

std::expected<std::optional<double>, QELAutomationFailure> QELAutomationValidation::number(const Arguments& arguments,
                                                                                           std::string_view key,
                                                                                           double min, double max) {
  const auto found = arguments.find(key);
  if (found == arguments.end()) return std::optional<double>();
  // Both ends are inclusive: with min 1 and max 60, 60 passes and 60.5 fails.
  const std::optional<double> value = found->second.doubleValue();
  // Comparisons with NaN are false, so a NaN falls out with the range check.
  if (!value || !std::isfinite(*value) || !(*value >= min && *value <= max)) {
    return std::unexpected(invalid(key));
  }
  return value;
}

std::expected<std::optional<std::string>, QELAutomationFailure> QELAutomationValidation::string(
    const Arguments& arguments, std::string_view key) {
  return checkedString(arguments, key, nullptr);
}

std::expected<std::optional<std::string>, QELAutomationFailure> QELAutomationValidation::string(
    const Arguments& arguments, std::string_view key, const TextSet& allowed) {
  return checkedString(arguments, key, &allowed);
}

std::expected<std::optional<std::string>, QELAutomationFailure> QELAutomationValidation::checkedString(
    const Arguments& arguments, std::string_view key, const TextSet* allowed) {
  const auto found = arguments.find(key);
  if (found == arguments.end()) return std::optional<std::string>();
  std::optional<std::string> text = found->second.stringValue();
  // The size counts bytes, not characters, so 4096 bytes pass and 4097 fail.
  if (!text || text->size() > maxStringBytes) return std::unexpected(invalid(key));
  // A null set means no restriction, whereas an empty set refuses every text.
  if (allowed != nullptr && !allowed->contains(*text)) return std::unexpected(invalid(key));
  return text;
}

}  // namespace qel::core
