// The one error value of the stream contract's JSON reader: a message and
// where reading stopped. The full text ("... at line L column C") is what
// callers report; line 0 means the position is not known yet (the reader
// places such an error once the enclosing value is done).
#pragma once

#include <cstddef>
#include <string>

namespace qel::native::transport_core::contract {

struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message followed by " at line L column C".
  std::string description() const;

  bool operator==(const JsonError&) const = default;
};

}  // namespace qel::native::transport_core::contract
