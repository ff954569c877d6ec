// Motion in programs: each request becomes a QVariantAnimation.
#pragma once

#include "ui/core/motion.hpp"

namespace qel::ui {

class QtMotion final : public Motion {
 public:
  void animate(const MotionRequest& request, std::function<void(double)> apply) override;
};

}  // namespace qel::ui
