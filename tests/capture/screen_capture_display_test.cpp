// The display list and the permission helpers on the scripted capture
// service: names for a picker, scale factors, and an empty list (never an
// error) when permission or the content is missing.
#include <gtest/gtest.h>

#include <unordered_set>

#include "capture/screen_capture_display.hpp"
#include "platform/screen/scripted_screen_capture_port.hpp"

namespace qel::capture {
namespace screen_display_test {

using platform::screen::ScriptedScreenCapturePort;

// Covers the naming rules: 3024 pixels over 1512 points gives scale 2 and the word Retina, while
// 1920 over 1920 gives scale 1 without it. Display 3 has no mode, so its size in points, 800x600,
// also serves as its size in pixels.
TEST(ScreenCaptureDisplayTest, NamesAndScaleFactors) {
  ScriptedScreenCapturePort::Script script;
  script.content.displays = {{1, 1512, 982, 0, 0}, {2, 1920, 1080, 1512, 0}, {3, 800, 600, 3432, 0}};
  script.mainDisplayID = 1;
  script.modes = {{1, {3024, 1964}}, {2, {1920, 1080}}};  // display 3 has no mode
  ScriptedScreenCapturePort port(script);

  const auto displays = ScreenCaptureDisplay::availableDisplays(&port);
  ASSERT_EQ(displays.size(), 3u);
  EXPECT_EQ(displays[0].name, "Display 1 (3024x1964 Retina) (Main)");
  EXPECT_EQ(displays[0].scaleFactor(), 2.0);
  EXPECT_TRUE(displays[0].isMain);
  EXPECT_EQ(displays[1].name, "Display 2 (1920x1080)");
  EXPECT_EQ(displays[1].scaleFactor(), 1.0);
  EXPECT_EQ(displays[2].name, "Display 3 (800x600)");
  EXPECT_EQ(displays[2].pixelWidth, 800);
  EXPECT_EQ(displays[2].pixelHeight, 600);
  for (const auto& display : displays) EXPECT_EQ(display.id, display.displayID);

  // One of the two sizes is all zeros; the scale falls back to 1 where a quotient would be 0 or
  // infinite.
  const ScreenCaptureDisplay flat(4, "Display 4", 0, 0, 10, 10, false);
  EXPECT_EQ(flat.scaleFactor(), 1.0);
  EXPECT_EQ(flat.id, 4u);
  // Hash and equality have to agree for a listed display to be found again.
  const std::unordered_set<ScreenCaptureDisplay> set(displays.begin(), displays.end());
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(displays[1]));
}

TEST(ScreenCaptureDisplayTest, EmptyWithoutPermissionOrContent) {
  ScriptedScreenCapturePort::Script script;
  script.content.displays = {{1, 1920, 1080, 0, 0}};
  // The user is asked once and says no; the refusal shows as an empty list.
  script.preflight = false;
  script.requestAnswer = false;
  ScriptedScreenCapturePort refused(script);
  EXPECT_TRUE(ScreenCaptureDisplay::availableDisplays(&refused).empty());
  EXPECT_EQ(refused.requestCount(), 1u);

  // Permission is restored so that the failing content request is the only reason left for the
  // empty list.
  script.preflight = true;
  script.contentFailure = platform::screen::StreamError{"Scripted", 1, "no content"};
  ScriptedScreenCapturePort failing(script);
  EXPECT_TRUE(ScreenCaptureDisplay::availableDisplays(&failing).empty());
}

TEST(ScreenRecordingPermissionTest, AsksOnlyWhenNotGranted) {
  ScriptedScreenCapturePort::Script script;
  script.preflight = true;
  ScriptedScreenCapturePort granted(script);
  EXPECT_TRUE(ScreenRecordingPermission::isGranted(&granted));
  EXPECT_TRUE(ScreenRecordingPermission::request(&granted));
  EXPECT_EQ(granted.requestCount(), 0u);

  script.preflight = false;
  script.requestAnswer = true;
  ScriptedScreenCapturePort asked(script);
  // isGranted only looks and does not ask: the count of 1 below comes from request alone.
  EXPECT_FALSE(ScreenRecordingPermission::isGranted(&asked));
  EXPECT_TRUE(ScreenRecordingPermission::request(&asked));
  EXPECT_EQ(asked.requestCount(), 1u);
  ScreenRecordingPermission::openSystemSettings(&asked);
  EXPECT_EQ(asked.settingsOpened(), 1u);
}

}  // namespace screen_display_test
}  // namespace qel::capture
