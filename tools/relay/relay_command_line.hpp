// The qel_relay program's command line, read into relay options (files
// named on it are read here too, so every mistake is reported before the
// relay starts).
//
// Thread note: pure functions.
#pragma once

#include <spdlog/common.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "relay/relay_options.hpp"

namespace qel::relay {

struct RelayCommand {
  enum class Action : std::uint8_t { run, help, generateCertificate };

  Action action = Action::run;
  RelayOptions options;
  std::string certificateDirectory;  // generateCertificate: where to write
  // The most verbose messages the program writes (--log-level).
  spdlog::level::level_enum logLevel = spdlog::level::info;
};

std::string relayUsage();

// `arguments` without the program name. Errors are one line, ready to print
// after "qel_relay: ".
std::expected<RelayCommand, std::string> parseRelayCommandLine(const std::vector<std::string>& arguments);

// Writes relay-cert.pem and relay-key.pem (self-signed, for 127.0.0.1, ::1
// and localhost) into `directory`; returns the certificate's path.
std::expected<std::string, std::string> writeDevelopmentCertificate(const std::string& directory);

}  // namespace qel::relay
