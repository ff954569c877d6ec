// The input format change coalescer on virtual time: at most one change
// every 500 ms, only the latest pending one, three failures in a row and it
// gives up once, cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "capture/decklink/qel_input_format_changes.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::capture {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

class QELInputFormatChangesTest : public ::testing::Test {
 protected:
  // Milliseconds since the test began.
  std::int64_t now() const { return std::chrono::duration_cast<Ms>(queue_.clocks().monotonicNow() - start_).count(); }
  // An action that records its run and fails while `fails` says so.
  QELInputFormatChanges::Action change(std::string name, bool fails = false) {
    return [this, name, fails]() -> std::optional<BridgeError> {
      runs_.push_back({name, now()});
      if (fails) return BridgeError{"QELDeckLink", -1, name + " failed"};
      return std::nullopt;
    };
  }

  struct Run {
    std::string name;
    std::int64_t atMs;
    bool operator==(const Run&) const = default;
  };

  platform::ManualExecutor queue_;
  platform::MonotonicClock::time_point start_ = queue_.clocks().monotonicNow();
  std::vector<Run> runs_;
  std::vector<BridgeError> failures_;
  std::shared_ptr<QELInputFormatChanges> changes_ =
      QELInputFormatChanges::create(queue_, [this](const BridgeError& error) { failures_.push_back(error); });
};

TEST_F(QELInputFormatChangesTest, TheFirstRunsAtOnceAndABurstAfterARunYieldsOnlyItsLastHalfASecondLater) {
  changes_->submit(change("mode"));
  queue_.runUntilIdle();
  EXPECT_EQ(runs_, (std::vector<Run>{{"mode", 0}}));

  for (const char* name : {"colour", "depth", "final"}) {
    changes_->submit(change(name));
    queue_.advance(50ms);
  }
  queue_.advance(2s);
  EXPECT_EQ(runs_, (std::vector<Run>{{"mode", 0}, {"final", 500}}));

  // After a quiet half second a change runs at once again.
  changes_->submit(change("later"));
  queue_.runUntilIdle();
  EXPECT_EQ(runs_.back(), (Run{"later", now()}));
}

TEST_F(QELInputFormatChangesTest, AChangeThatKeepsFailingRunsThreeTimesThenGivesUpOnce) {
  changes_->submit(change("broken", true));
  queue_.advance(5s);
  EXPECT_EQ(runs_, (std::vector<Run>{{"broken", 0}, {"broken", 500}, {"broken", 1000}}));
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0].description, "broken failed");

  changes_->submit(change("after"));
  queue_.advance(5s);
  EXPECT_EQ(runs_.size(), 3u);
  EXPECT_EQ(failures_.size(), 1u);
}

TEST_F(QELInputFormatChangesTest, OnlyASuccessResetsTheFailureCount) {
  // Fail, fail, then a newer change that fails: the count carried over.
  changes_->submit(change("first", true));
  queue_.advance(600ms);
  changes_->submit(change("newer", true));
  queue_.advance(5s);
  EXPECT_EQ(runs_, (std::vector<Run>{{"first", 0}, {"first", 500}, {"newer", 1000}}));
  EXPECT_EQ(failures_.size(), 1u);
}

TEST_F(QELInputFormatChangesTest, ASuccessInBetweenMeansThreeMoreFailuresAreNeeded) {
  changes_->submit(change("fails", true));
  queue_.advance(100ms);
  changes_->submit(change("works"));
  queue_.advance(1s);
  changes_->submit(change("fails again", true));
  queue_.advance(700ms);
  EXPECT_TRUE(failures_.empty());
  queue_.advance(5s);
  EXPECT_EQ(failures_.size(), 1u);
  EXPECT_EQ(runs_.size(), 5u);
}

TEST_F(QELInputFormatChangesTest, CancelWithAChangePendingRunsNothingAndReportsNothing) {
  changes_->submit(change("mode"));
  queue_.runUntilIdle();
  changes_->submit(change("pending"));
  changes_->cancel();
  changes_->submit(change("after cancel"));
  queue_.advance(5s);
  EXPECT_EQ(runs_, (std::vector<Run>{{"mode", 0}}));
  EXPECT_TRUE(failures_.empty());
}

TEST_F(QELInputFormatChangesTest, AReleasedCoalescerNeverRunsItsPendingChange) {
  changes_->submit(change("mode"));
  queue_.runUntilIdle();
  changes_->submit(change("pending"));
  changes_.reset();
  queue_.advance(5s);
  EXPECT_EQ(runs_.size(), 1u);
}

}  // namespace
}  // namespace qel::capture
