// How a fuzz target declares itself. All targets live in one program,
// qel_fuzz, which runs the target named by QEL_FUZZ_TARGET: one link for
// every target instead of one each.
//
//   QEL_FUZZ_TARGET(url, data, size) { ...; return 0; }
//
// The name is the target's file name, which scripts/fuzz passes on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::fuzz {

using FuzzEntry = int (*)(const std::uint8_t* data, std::size_t size);

// Called once per target during static initialisation; the return value
// only gives the registration something to initialise.
bool registerFuzzTarget(const char* name, FuzzEntry entry);

}  // namespace qel::fuzz

#define QEL_FUZZ_TARGET(name, data, size)                                                            \
  static int qelFuzzTarget_##name(const std::uint8_t* data, std::size_t size);                       \
  [[maybe_unused]] static const bool qelFuzzTargetRegistered_##name =                                \
      ::qel::fuzz::registerFuzzTarget(#name, qelFuzzTarget_##name);                                  \
  static int qelFuzzTarget_##name(const std::uint8_t* data, std::size_t size)
