/*
 * Turns a wrong-thread access into an immediate abort in debug builds; with NDEBUG defined the
 * body is empty.
 */
#include "app/base/main_loop_check.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/runtime/run_loop.hpp"

namespace qel::app {

// With NDEBUG defined neither parameter is read, hence the attributes.
void assertOnMainLoop([[maybe_unused]] const platform::RunLoop& loop, [[maybe_unused]] const char* owner) {
#ifndef NDEBUG
  if (!loop.isCurrent()) {
    std::fprintf(stderr, "%s: main-loop state reached from another thread\n", owner);
    std::abort();
  }
#endif
}

}  // namespace qel::app
