// One relay record as it travels through a relay queue, the session that
// sends it and the host's callbacks: a shared, immutable buffer whose first
// byte is the record type.
// Sharing means a queue, a session and a callback never copy the bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qel::native {

using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;

}  // namespace qel::native
