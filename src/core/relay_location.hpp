// The place a relay stands in, named for display from the relay's address:
// relays are named after where they stand ("syd1.relay.example" is in
// Sydney), so the first label of the host, without its number, says where.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::core {

struct RelayLocation {
  // "Sydney" and "London" for the known places, the label in upper case for
  // others; no value without a URL with a host or without a label that has
  // anything but digits.
  static std::optional<std::string> place(std::optional<std::string_view> relayUrl);
};

}  // namespace qel::core
