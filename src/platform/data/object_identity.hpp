// A process-unique number naming one object for as long as the process runs.
//
// Records that remember "the object I last drew into" must not compare
// addresses: a new object can be allocated where a destroyed one lived and
// would be taken for it. A number from here is never given out twice, so a
// remembered identity can only ever match the object it was taken from.
// Copies get a number of their own.
//
// Thread note: safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel::platform {

class ObjectIdentity {
 public:
  ObjectIdentity() : value_(next()) {}
  ObjectIdentity(const ObjectIdentity&) : value_(next()) {}
  ObjectIdentity& operator=(const ObjectIdentity&) { return *this; }

  // Never 0, so 0 can stand for "none" in a record.
  std::uint64_t value() const { return value_; }

 private:
  static std::uint64_t next() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  std::uint64_t value_;
};

}  // namespace qel::platform
