// Every animation the views ask for goes through one Motion: a duration, a
// curve and the values from and to, applied step by step. Programs animate
// (src/ui's QtMotion); tests use InstantMotion, which applies the end value at
// once and records what was asked, so a test reads the duration and curve
// instead of watching frames go by.
//
// Threads: the GUI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qel::ui {

enum class MotionCurve { linear, easeIn, easeOut, easeInOut };

struct MotionRequest {
  std::string name;  // what moves, for tests and logs ("switch knob")
  double durationSeconds = 0;
  MotionCurve curve = MotionCurve::linear;
  double from = 0;
  double to = 0;

  bool operator==(const MotionRequest&) const = default;
};

class Motion {
 public:
  virtual ~Motion() = default;
  // Calls `apply` with values from `request.from` to `request.to`; the last
  // call is always `request.to`.
  virtual void animate(const MotionRequest& request, std::function<void(double)> apply) = 0;
};

class InstantMotion final : public Motion {
 public:
  void animate(const MotionRequest& request, std::function<void(double)> apply) override {
    requests_.push_back(request);
    if (apply) apply(request.to);
  }

  const std::vector<MotionRequest>& requests() const { return requests_; }
  void clear() { requests_.clear(); }

 private:
  std::vector<MotionRequest> requests_;
};

}  // namespace qel::ui
