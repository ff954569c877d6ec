// The cores this process may run on: its CPU affinity, as taskset, a
// container or a service manager sets it, which may be fewer than the
// machine has. Thread pools size themselves by it, and threads a library
// moved onto other cores are brought back to it.
//
//   const int threads = std::min(4, platform::usableCores());
//   ... a library starts its workers ...
//   platform::confineThreadsToUsableCores();
#pragma once

namespace qel::platform {

// The cores the calling thread may run on (the machine's count when the
// affinity cannot be read); at least 1.
int usableCores();

// Every thread of the process whose affinity reaches beyond the calling
// thread's is narrowed to the cores both allow (to the caller's when they
// share none). Some encoders bind their workers to every core of their
// memory node when they start them, out of a taskset the process runs
// under; the caller's own affinity is the process's. Returns how many
// threads it narrowed.
int confineThreadsToUsableCores();

}  // namespace qel::platform
