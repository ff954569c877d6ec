/*
 * Takes the calling thread's affinity mask as the limit, either counting its cores or imposing it
 * on the threads listed in /proc/self/task. The scan changes only threads that reach outside that
 * mask.
 */
#include "platform/runtime/usable_cores.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

namespace qel::platform {

namespace {

bool affinityOf(pid_t thread, cpu_set_t& set) {
  CPU_ZERO(&set);
  return ::sched_getaffinity(thread, sizeof set, &set) == 0;
}

bool within(const cpu_set_t& inner, const cpu_set_t& outer) {
  cpu_set_t both;
  CPU_AND(&both, &inner, &outer);
  return CPU_EQUAL(&both, &inner);
}

}  // namespace

int usableCores() {
  cpu_set_t allowed;
  if (affinityOf(0, allowed)) return std::max(1, CPU_COUNT(&allowed));
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int confineThreadsToUsableCores() {
  cpu_set_t allowed;
  if (!affinityOf(0, allowed)) return 0;
  const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
  if (!tasks) return 0;
  int narrowed = 0;
  while (const dirent* entry = ::readdir(tasks.get())) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not thread ids.
    if (end == entry->d_name || *end != '\0' || id <= 0) continue;
    const auto thread = static_cast<pid_t>(id);
    cpu_set_t current;
    // A thread that ended meanwhile is simply passed over.
    if (!affinityOf(thread, current) || within(current, allowed)) continue;
    cpu_set_t narrower;
    CPU_AND(&narrower, &current, &allowed);
    // With {0,1} allowed, a thread on {1,2} gets {1}; one on {2,3} would get an empty mask, which
    // the kernel rejects, so it gets {0,1}.
    if (CPU_COUNT(&narrower) == 0) narrower = allowed;
    if (::sched_setaffinity(thread, sizeof narrower, &narrower) == 0) ++narrowed;
  }
  return narrowed;
}

}  // namespace qel::platform
