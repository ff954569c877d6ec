// A three-dimensional colour look-up table as read from a ".cube" file.
//
// `data` holds size³ entries of four floats (red, green, blue, alpha = 1) in
// the order of the file. By the .cube convention red varies fastest, then
// green, then blue: entry (r, g, b) starts at float 4 × (r + g·size + b·size²).
// Input values between domainMin and domainMax map onto the table's points.
//
// The samples (up to 4 × 256³ floats) live in shared immutable storage:
// copying a LUT into settings, per frame, copies a pointer, and GPU caches
// recognise a table they already uploaded by the identity of its storage
// (`data.identity()`) instead of comparing millions of floats. Equality
// still compares contents. Writing through a LUT whose storage is shared
// first gives it a storage of its own (copy on write), so no holder ever
// sees its table change and a changed table always has a new identity.
//
// Thread note: a value, safe on any thread; copies may be read on several
// threads at once, and each copy is written by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::color {

class CubeLUTSamples {
 public:
  using value_type = float;
  using const_iterator = std::vector<float>::const_iterator;
  using iterator = std::vector<float>::iterator;

  CubeLUTSamples() = default;
  CubeLUTSamples(std::vector<float> samples) : storage_(std::make_shared<std::vector<float>>(std::move(samples))) {}
  CubeLUTSamples(std::initializer_list<float> samples) : CubeLUTSamples(std::vector<float>(samples)) {}

  // The storage's identity: equal for copies of one table, different for a
  // table built anew (even with equal contents); null when empty and never
  // written.
  const void* identity() const { return storage_.get(); }

  // Reading.
  std::size_t size() const { return storage_ ? storage_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return storage_ ? storage_->capacity() : 0; }
  const float* data() const { return storage_ ? storage_->data() : nullptr; }
  const float& operator[](std::size_t index) const { return (*storage_)[index]; }
  const_iterator begin() const { return view().begin(); }
  const_iterator end() const { return view().end(); }
  const std::vector<float>& view() const { return storage_ ? *storage_ : empty_(); }
  // Readers written against a plain vector keep working.
  operator const std::vector<float>&() const { return view(); }

  // Writing (copy on write when shared).
  float& operator[](std::size_t index) { return mutableSamples()[index]; }
  float* data() { return mutableSamples().data(); }
  iterator begin() { return mutableSamples().begin(); }
  iterator end() { return mutableSamples().end(); }
  void reserve(std::size_t count) { mutableSamples().reserve(count); }
  void resize(std::size_t count, float value = 0.0f) { mutableSamples().resize(count, value); }
  void assign(std::size_t count, float value) { mutableSamples().assign(count, value); }
  void push_back(float value) { mutableSamples().push_back(value); }
  void pop_back() { mutableSamples().pop_back(); }
  void clear() { mutableSamples().clear(); }
  iterator insert(const_iterator at, std::initializer_list<float> values) {
    auto& samples = mutableSamples();
    // `at` may point into the storage that was just detached: go by offset.
    const auto offset = at - view().begin();
    return samples.insert(samples.begin() + offset, values);
  }
  template <class It>
  iterator insert(const_iterator at, It first, It last) {
    const auto offset = at - view().begin();
    auto& samples = mutableSamples();
    return samples.insert(samples.begin() + offset, first, last);
  }

  friend bool operator==(const CubeLUTSamples& a, const CubeLUTSamples& b) {
    return a.storage_ == b.storage_ || a.view() == b.view();
  }

 private:
  static const std::vector<float>& empty_() {
    static const std::vector<float> none;
    return none;
  }
  std::vector<float>& mutableSamples() {
    if (!storage_) {
      storage_ = std::make_shared<std::vector<float>>();
    } else if (storage_.use_count() > 1) {
      storage_ = std::make_shared<std::vector<float>>(*storage_);
    }
    return *storage_;
  }

  std::shared_ptr<std::vector<float>> storage_;
};

struct CubeLUT {
  std::optional<std::string> title;
  std::int64_t size = 0;  // points per edge, 2 to 128 once parsed
  std::array<float, 3> domainMin{0.0f, 0.0f, 0.0f};
  std::array<float, 3> domainMax{1.0f, 1.0f, 1.0f};
  CubeLUTSamples data;

  friend bool operator==(const CubeLUT&, const CubeLUT&) = default;
};

}  // namespace qel::color
