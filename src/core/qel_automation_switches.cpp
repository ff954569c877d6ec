/*
 * Turns the launch arguments and the environment into the two automation flags, either source
 * being enough to set a flag.
 */
#include "core/qel_automation_switches.hpp"

namespace qel::core {
namespace {

bool isExactlyOne(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

}  // namespace

QELAutomationSwitches QELAutomationSwitches::read(std::span<const std::string> arguments,
                                                  const std::function<const char*(const char*)>& environment) {
  const auto hasArgument = [&](std::string_view wanted) {
    for (const auto& argument : arguments)
      if (argument == wanted) return true;
    return false;
  };
  const auto variableIsOne = [&](std::string_view name) {
    // Calling an empty std::function throws, so one counts as every variable unset. The
    // std::string copy supplies the terminating null a string_view need not have.
    return environment && isExactlyOne(environment(std::string(name).c_str()));
  };
  QELAutomationSwitches switches;
  switches.controlEnabled = hasArgument(kAutomationControlSwitch) || variableIsOne(kAutomationControlVariable);
  // Control is settled first because it alone is enough to set enabled.
  switches.enabled =
      switches.controlEnabled || hasArgument(kAutomationSwitch) || variableIsOne(kAutomationEnabledVariable);
  return switches;
}

}  // namespace qel::core
