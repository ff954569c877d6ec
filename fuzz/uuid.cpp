// Identifiers in peers' and the service's messages: only the canonical
// 36-character form reads, and it writes back as the same text up to case.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/uuid.hpp"

using namespace qel;

QEL_FUZZ_TARGET(uuid, data, size) {
  const auto text = fuzz::asText(data, size);
  auto uuid = platform::Uuid::parse(text);
  if (!uuid) return 0;
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  fuzz::require(uuid->lowercaseString() == lower);
  auto again = platform::Uuid::parse(uuid->uuidString());
  fuzz::require(again.has_value() && *again == *uuid);
  return 0;
}
