// The qel_service program's command line, read into the local service's
// options (the room file, certificate and key are read here too, so every
// mistake is reported before the service starts).
//
// Thread note: pure functions.
#pragma once

#include <spdlog/common.h>

#include <expected>
#include <string>
#include <vector>

#include "service/local_service.hpp"

namespace qel::service {

struct ServiceCommand {
  enum class Action : std::uint8_t { run, help };

  Action action = Action::run;
  LocalServiceOptions options;
  std::vector<ServiceFaultAssignment> faults;
  spdlog::level::level_enum logLevel = spdlog::level::info;
};

std::string serviceUsage();

// `arguments` without the program name. Errors are one line, ready to print
// after "qel_service: ".
std::expected<ServiceCommand, std::string> parseServiceCommandLine(const std::vector<std::string>& arguments);

}  // namespace qel::service
