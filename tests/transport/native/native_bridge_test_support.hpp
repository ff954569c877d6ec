// What the bridge tests share: a recorder of the bridges' handlers with the
// thread each call came on. Waits are bounds on a condition (a loopback
// answer that takes this long is a hang), never timings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::transport::bridge_test {

using namespace std::chrono_literals;
inline constexpr auto kBound = 20s;

template <class Report>
class Reports {
 public:
  struct Entry {
    Report report;
    std::thread::id thread;
  };

  void add(Report report) {
    {
      const std::lock_guard lock(mutex_);
      entries_.push_back({std::move(report), std::this_thread::get_id()});
    }
    changed_.notify_all();
  }

  std::vector<Entry> entries() const {
    const std::lock_guard lock(mutex_);
    return entries_;
  }

  bool waitFor(const std::function<bool(const Report&)>& match) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] {
      for (const auto& entry : entries_) {
        if (match(entry.report)) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// A gate a handler can be held at, on whatever thread it runs.
class Gate {
 public:
  // Blocks until opened; tells waitUntilHeld() that someone is waiting.
  void hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return held_; });
  }
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

}  // namespace qel::transport::bridge_test
