#include "codecs/memory_pressure_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace qel::codecs {

void SimulatedMemoryPressureSource::start(Handler handler) {
  const std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void SimulatedMemoryPressureSource::simulate(MemoryPressureLevel level) {
  Handler handler;
  {
    const std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) handler(level);
}

namespace {

// Stalls of 150 ms within a 2 s window. Unprivileged processes may only
// use windows that are multiples of 2 s.
constexpr std::string_view kSomeTrigger = "some 150000 2000000";
constexpr std::string_view kFullTrigger = "full 150000 2000000";

int openTrigger(const std::string& path, std::string_view trigger) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // The kernel wants the terminating NUL with the text.
  const std::string text(trigger);
  if (::write(fd, text.c_str(), text.size() + 1) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<PsiMemoryPressureSource> PsiMemoryPressureSource::open(const std::string& path) {
  auto descriptors = std::make_shared<Descriptors>();
  descriptors->someFd = openTrigger(path, kSomeTrigger);
  if (descriptors->someFd < 0) return nullptr;
  descriptors->fullFd = openTrigger(path, kFullTrigger);
  if (descriptors->fullFd < 0) return nullptr;
  descriptors->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (descriptors->wakeFd < 0) return nullptr;
  return std::unique_ptr<PsiMemoryPressureSource>(new PsiMemoryPressureSource(std::move(descriptors)));
}

PsiMemoryPressureSource::Descriptors::~Descriptors() {
  for (const int fd : {someFd, fullFd, wakeFd}) {
    if (fd >= 0) ::close(fd);
  }
}

PsiMemoryPressureSource::PsiMemoryPressureSource(std::shared_ptr<Descriptors> descriptors)
    : descriptors_(std::move(descriptors)) {}

PsiMemoryPressureSource::~PsiMemoryPressureSource() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(descriptors_->wakeFd, &one, sizeof one);
  if (!thread_.joinable()) return;
  // The last owner may let go from inside a handler, on the watch thread
  // itself, which cannot join itself: it ends on its own after the wake,
  // keeping the descriptors it shares until then.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void PsiMemoryPressureSource::start(Handler handler) {
  if (thread_.joinable()) return;
  thread_ = std::thread([descriptors = descriptors_, handler = std::move(handler)] { watch(descriptors, handler); });
}

void PsiMemoryPressureSource::watch(const std::shared_ptr<Descriptors>& descriptors, const Handler& handler) {
  pthread_setname_np(pthread_self(), "mem-pressure");
  for (;;) {
    pollfd fds[3] = {
        {descriptors->wakeFd, POLLIN, 0}, {descriptors->fullFd, POLLPRI, 0}, {descriptors->someFd, POLLPRI, 0}};
    const int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    // POLLERR means the trigger's file went away: stop rather than spin.
    if ((fds[1].revents | fds[2].revents) & (POLLERR | POLLNVAL)) return;
    if (fds[1].revents & POLLPRI) {
      handler(MemoryPressureLevel::critical);
    } else if (fds[2].revents & POLLPRI) {
      handler(MemoryPressureLevel::warning);
    }
  }
}

std::unique_ptr<MemoryPressureSource> makeSystemMemoryPressureSource() { return PsiMemoryPressureSource::open(); }

}  // namespace qel::codecs
