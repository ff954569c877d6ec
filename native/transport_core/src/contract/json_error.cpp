/*
 * Renders a JSON error as text, adding the position only once one is known.
 */
#include "contract/json_error.hpp"

#include <fmt/format.h>

namespace qel::native::transport_core::contract {

std::string JsonError::description() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace qel::native::transport_core::contract
