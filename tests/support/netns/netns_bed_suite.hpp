// One namespace bed for a whole test suite: building it and starting its
// daemons is the slow part. coturn runs from the start; miniupnpd on router
// B from the first case that asks for it. Where the machine cannot build a
// bed, every case of the suite is skipped with the reason.
//
// A suite's own SetUp calls this one first and returns when it skipped.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/netns/netns_bed.hpp"

namespace qel::test_support {

class NetnsBedSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const auto reason = NetnsBed::unavailable()) {
      skipReason_ = *reason;
      return;
    }
    bed_ = new NetnsBed();
    bed_->startCoturn();
  }
  static void TearDownTestSuite() {
    delete bed_;
    bed_ = nullptr;
    miniupnpdStarted_ = false;
  }
  static void ensureMiniupnpd() {
    if (miniupnpdStarted_) return;
    bed_->startMiniupnpd();
    miniupnpdStarted_ = true;
  }
  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  }

  static inline NetnsBed* bed_ = nullptr;
  static inline std::string skipReason_;
  static inline bool miniupnpdStarted_ = false;
};

}  // namespace qel::test_support
