// The source frame rate, estimated from a sequence of pts.
//
// Intervals are collected in batches of 12; each batch's median picks the
// intervals within 2 % of it, and their mean gives the rate. Jittered or
// missing pictures therefore do not bias it; a batch needs 13 pictures with
// increasing pts.
//
// Threads: a plain value; its owner serialises access.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace qel::media {

class SourceFrameCadence {
 public:
  static constexpr std::size_t kBatchSize = 12;

  // A pts in seconds; non-finite pts and pts that do not advance are ignored.
  void observe(double pts);

  std::optional<double> framesPerSecond() const { return framesPerSecond_; }

 private:
  std::optional<double> lastPts_;
  std::array<double, kBatchSize> intervals_{};
  std::size_t intervalCount_ = 0;
  std::optional<double> framesPerSecond_;
};

}  // namespace qel::media
