// The two launch switches of local automation: whether the automation
// service runs, and whether it accepts commands. Control implies automation.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qel::core {

inline constexpr std::string_view kAutomationSwitch = "--qel-automation";
inline constexpr std::string_view kAutomationControlSwitch = "--qel-automation-control";
inline constexpr std::string_view kAutomationEnabledVariable = "QEL_AUTOMATION_ENABLED";
inline constexpr std::string_view kAutomationControlVariable = "QEL_AUTOMATION_CONTROL";

// Whether automation and its commands are switched on.
struct QELAutomationSwitches {
  bool enabled = false;
  bool controlEnabled = false;

  // Arguments are compared whole and exactly; an environment value must be
  // exactly "1". `environment` answers a variable's value, null when unset.
  static QELAutomationSwitches read(std::span<const std::string> arguments,
                                    const std::function<const char*(const char*)>& environment);

  friend bool operator==(const QELAutomationSwitches&, const QELAutomationSwitches&) = default;
};

}  // namespace qel::core
