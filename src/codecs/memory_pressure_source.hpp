// Memory-pressure events for caches that can give memory back.
//
// Linux has no system-wide "memory is low" notification that every process
// receives. Where the kernel offers pressure stall information
// (/proc/pressure/memory, Linux 4.20+ with PSI enabled) a trigger on it is the
// closest thing: tasks stalled on memory for a share of a window. A "some"
// stall maps to a warning, a "full" stall (every task stalled) to critical.
// Where PSI is missing or refuses the trigger there is no source, and caches
// must bound themselves on their own (the pool manager trims on insert).
//
// Threads: start() may be called once; the handler runs on the source's own
// thread (the kernel source) or on the caller's (simulated events). The
// destructor stops the thread and waits for a running handler, so a handler
// must not destroy its own source.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qel::codecs {

enum class MemoryPressureLevel : std::uint8_t { warning, critical };

class MemoryPressureSource {
 public:
  using Handler = std::function<void(MemoryPressureLevel)>;

  virtual ~MemoryPressureSource() = default;
  // Starts delivering events to `handler` (replacing any earlier one).
  virtual void start(Handler handler) = 0;
};

// Events only when a test (or a tool) says so.
class SimulatedMemoryPressureSource final : public MemoryPressureSource {
 public:
  void start(Handler handler) override;
  // Delivers one event on the calling thread; nothing before start().
  void simulate(MemoryPressureLevel level);

 private:
  std::mutex mutex_;
  Handler handler_;  // guarded by mutex_ (copied out before the call)
};

// Triggers on /proc/pressure/memory, watched by one thread of its own.
class PsiMemoryPressureSource final : public MemoryPressureSource {
 public:
  // The kernel's source, or nullptr where PSI is missing or refuses the
  // triggers (older kernels, PSI disabled, no permission).
  static std::unique_ptr<PsiMemoryPressureSource> open(const std::string& path = "/proc/pressure/memory");

  ~PsiMemoryPressureSource() override;
  PsiMemoryPressureSource(const PsiMemoryPressureSource&) = delete;
  PsiMemoryPressureSource& operator=(const PsiMemoryPressureSource&) = delete;

  void start(Handler handler) override;

 private:
  // The descriptors, shared with the watch thread: a thread left running
  // after its source is gone (see the destructor) still owns them.
  struct Descriptors {
    int someFd = -1;  // "some" stall trigger: warning
    int fullFd = -1;  // "full" stall trigger: critical
    int wakeFd = -1;  // eventfd that ends the watch
    ~Descriptors();
  };

  explicit PsiMemoryPressureSource(std::shared_ptr<Descriptors> descriptors);
  static void watch(const std::shared_ptr<Descriptors>& descriptors, const Handler& handler);

  std::shared_ptr<Descriptors> descriptors_;
  std::thread thread_;
};

// The kernel's source where there is one, else none.
std::unique_ptr<MemoryPressureSource> makeSystemMemoryPressureSource();

}  // namespace qel::codecs
