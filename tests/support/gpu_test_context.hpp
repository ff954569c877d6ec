// One headless GPU context per test suite, for the GPU tests.
//
// A machine with no EGL display at all skips these tests, saying why; with
// QEL_REQUIRE_GPU set (CI) that is a failure instead, so a broken driver
// install cannot pass unnoticed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/gpu/gpu_context.hpp"

namespace qel::platform::gpu::testing {

inline bool gpuRequired() {
  const char* value = std::getenv("QEL_REQUIRE_GPU");
  return value != nullptr && *value != '\0' && std::string{value} != "0";
}

inline bool isMissingDevice(const GpuError& error) {
  return error.kind == GpuErrorKind::noDisplay || error.kind == GpuErrorKind::displayInitializationFailed;
}

class GpuTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = GpuContext::createHeadless();
    if (created) {
      context_ = std::move(*created);
      return;
    }
    failure_ = created.error().message();
    missingDevice_ = isMissingDevice(created.error()) && !gpuRequired();
  }

  static void TearDownTestSuite() {
    context_.reset();
    failure_.clear();
    missingDevice_ = false;
  }

  void SetUp() override {
    if (!context_) {
      if (missingDevice_) GTEST_SKIP() << "no EGL device for OpenGL: " << failure_;
      FAIL() << "no headless OpenGL context: " << failure_;
    }
    ASSERT_TRUE(context_->makeCurrent().has_value());
  }

  GpuContext& context() { return *context_; }

 private:
  static inline std::unique_ptr<GpuContext> context_;
  static inline std::string failure_;
  static inline bool missingDevice_ = false;
};

}  // namespace qel::platform::gpu::testing
