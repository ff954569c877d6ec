// A process activity is held until its token is ended or released, with or
// without a system bus (CI has none: the token then only records it).
#include "platform/audio/process_activity.hpp"

#include <gtest/gtest.h>

namespace qel::platform::audio {
namespace {

TEST(ProcessActivityTest, HeldUntilEndedOnce) {
  auto token = ProcessActivity::begin(ProcessActivityOptions{}, "QEL live playback");
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->isHeld());
  EXPECT_EQ(token->reason(), "QEL live playback");
  ProcessActivity::end(token);
  EXPECT_FALSE(token->isHeld());
  EXPECT_FALSE(token->inhibitsSystem());
  ProcessActivity::end(token);  // a second end does nothing
  ProcessActivity::end(nullptr);
  EXPECT_FALSE(token->isHeld());
}

}  // namespace
}  // namespace qel::platform::audio
