// An encoder started in a process confined to one core keeps every thread
// there: libx265 binds its pool's workers to all the cores of their memory
// node as they start, which a sender run under taskset must not let
// through. Each case runs in a child process, since narrowing the threads
// of the suite's own process would slow the cases after it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "codecs/video_encode_session.hpp"
#include "platform/runtime/usable_cores.hpp"

namespace qel::codecs {
namespace {

// The lowest core the process may use, when it may use more than one.
std::optional<int> firstOfSeveralCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return std::nullopt;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return std::nullopt;
}

// Threads of this process allowed on a core other than `cpu`.
int threadsBeyond(int cpu) {
  const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
  if (!tasks) return -1;
  int beyond = 0;
  while (const dirent* entry = ::readdir(tasks.get())) {
    if (entry->d_name[0] == '.') continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(static_cast<pid_t>(std::atoi(entry->d_name)), sizeof set, &set) != 0) continue;
    if (CPU_COUNT(&set) != 1 || !CPU_ISSET(cpu, &set)) ++beyond;
  }
  return beyond;
}

// Runs `body` in a child process confined to `cpu`; its exit status.
template <class Body>
int inConfinedChild(int cpu, Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(EncoderThreadConfinement, EncodersInAOneCoreProcessStayOnItsCore) {
  const auto cpu = firstOfSeveralCores();
  if (!cpu) GTEST_SKIP() << "the process may use only one core";
  for (const EncodeCodec codec : {EncodeCodec::hevc, EncodeCodec::h264}) {
    const int status = inConfinedChild(*cpu, [&] {
      if (platform::usableCores() != 1) return 1;
      VideoEncodeSettings settings;
      settings.codec = codec;
      settings.width = 1280;
      settings.height = 720;
      settings.threads = 0;  // as many as the process may use
      auto session = VideoEncodeSession::create(settings);
      if (!session) return 2;
      const auto grey = [](const std::array<EncodePlane, 3>& planes) {
        for (const auto& plane : planes) {
          for (int y = 0; y < plane.height; ++y) std::memset(plane.data + y * plane.stride, 128, plane.width);
        }
      };
      for (int frame = 0; frame < 3; ++frame) {
        if (!(*session)->encode(frame, frame == 0, grey)) return 3;
      }
      return threadsBeyond(*cpu) == 0 ? 0 : 4;
    });
    EXPECT_EQ(status, 0) << encodeCodecName(codec) << ": 1 the core count, 2 the encoder did not open, 3 it failed, "
                         << "4 a thread left the core";
  }
}

}  // namespace
}  // namespace qel::codecs
