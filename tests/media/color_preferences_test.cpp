#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "media/player_color_source_override.hpp"
#include "media/streamer_color_preferences.hpp"
#include "media/viewer_color_profile.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/storage/memory_key_value_store.hpp"

namespace qel::media {
namespace {

using color::ColorConfiguration;
using color::ColorPrimaries;
using color::InputDataLevels;
using color::MatrixCoefficients;
using color::TransferFunction;
using core::SignalRange;
using platform::KeyValue;
using platform::MemoryKeyValueStore;

TEST(ColorPreferencesSourceOverride, RawValuesRoundTripAndNothingElseParses) {
  const std::vector<std::string> expected{"Auto", "Rec.709 SDR", "Display P3 SDR", "Rec.2020 PQ", "Rec.2020 HLG"};
  ASSERT_EQ(allPlayerColorSourceOverrides().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(rawValue(allPlayerColorSourceOverrides()[i]), expected[i]);
    EXPECT_EQ(playerColorSourceOverride(expected[i]), allPlayerColorSourceOverrides()[i]);
  }
  EXPECT_EQ(playerColorSourceOverride("auto"), std::nullopt);
  EXPECT_EQ(playerColorSourceOverride("Rec.709"), std::nullopt);
}

TEST(ColorPreferencesSourceOverride, ApplyKeepsTheSignalledRange) {
  const ColorConfiguration fullRec709(ColorPrimaries::rec709, TransferFunction::gamma24, MatrixCoefficients::bt709,
                                      SignalRange::full);

  const auto pq = media::apply(PlayerColorSourceOverride::rec2020PQ, fullRec709);
  ASSERT_TRUE(pq.has_value());
  EXPECT_EQ(pq->primaries, ColorPrimaries::rec2020);
  EXPECT_EQ(pq->transfer, TransferFunction::pq);
  EXPECT_EQ(pq->matrix, MatrixCoefficients::bt2020nc);
  EXPECT_EQ(pq->range, SignalRange::full);
  EXPECT_EQ(pq->hdrMetadata, color::HDRMetadata{});
  EXPECT_EQ(pq->signalColor, std::nullopt);

  const auto p3 = media::apply(PlayerColorSourceOverride::displayP3SDR, fullRec709.withRange(SignalRange::video));
  ASSERT_TRUE(p3.has_value());
  EXPECT_EQ(p3->primaries, ColorPrimaries::displayP3);
  EXPECT_EQ(p3->transfer, TransferFunction::srgb);
  EXPECT_EQ(p3->range, SignalRange::video);

  const auto hlg = media::apply(PlayerColorSourceOverride::rec2020HLG, fullRec709);
  ASSERT_TRUE(hlg.has_value());
  EXPECT_EQ(hlg->transfer, TransferFunction::hlg);
  EXPECT_EQ(hlg->range, SignalRange::full);

  const auto rec709 = media::apply(PlayerColorSourceOverride::rec709SDR, ColorConfiguration(core::ColorPreset::hdrPQ));
  ASSERT_TRUE(rec709.has_value());
  EXPECT_EQ(*rec709, ColorConfiguration::defaultConfiguration());

  EXPECT_EQ(media::apply(PlayerColorSourceOverride::auto_, fullRec709), fullRec709);
  for (const auto sourceOverride : allPlayerColorSourceOverrides()) {
    EXPECT_EQ(media::apply(sourceOverride, std::nullopt), std::nullopt) << rawValue(sourceOverride);
  }
}

TEST(ColorPreferencesSourceOverride, FollowsInputColorContract) {
  const ColorConfiguration hdr(core::ColorPreset::hdrPQ);
  const struct {
    PlayerColorSourceOverride sourceOverride;
    bool withSignal;
    bool withoutSignal;
  } cases[] = {
      {PlayerColorSourceOverride::auto_, true, true},         {PlayerColorSourceOverride::rec709SDR, true, true},
      {PlayerColorSourceOverride::displayP3SDR, false, true}, {PlayerColorSourceOverride::rec2020PQ, false, true},
      {PlayerColorSourceOverride::rec2020HLG, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(followsInputColorContract(c.sourceOverride, hdr), c.withSignal) << rawValue(c.sourceOverride);
    EXPECT_EQ(followsInputColorContract(c.sourceOverride, std::nullopt), c.withoutSignal);
  }
}

// One row per starting state of the defaults: what load() returns and what
// the store holds afterwards.
struct ColorPreferencesMigrationCase {
  const char* name;
  std::optional<KeyValue> stored;
  std::optional<KeyValue> displayStyle;
  std::optional<KeyValue> desktopDisplay;
  ViewerColorProfile expected;
  std::optional<std::string> storedAfter;  // none: the key stays as it was
  bool legacyKeysRemoved;
};

TEST(ColorPreferencesViewerProfile, LoadAndMigration) {
  const ColorPreferencesMigrationCase cases[] = {
      {"current key wins, legacy untouched", KeyValue{std::string("sRGBPreview")}, KeyValue{std::string("reference")},
       KeyValue{false}, ViewerColorProfile::sRGBPreview, std::nullopt, false},
      {"legacy style migrates", std::nullopt, KeyValue{std::string("ndiMonitor")}, std::nullopt,
       ViewerColorProfile::displayNative, "displayNative", true},
      {"legacy style beats the desktop switch", std::nullopt, KeyValue{std::string("desktop")}, KeyValue{false},
       ViewerColorProfile::sRGBPreview, "sRGBPreview", true},
      {"unknown style, desktop true", std::nullopt, KeyValue{std::string("cinema")}, KeyValue{true},
       ViewerColorProfile::sRGBPreview, "sRGBPreview", true},
      {"desktop false", std::nullopt, std::nullopt, KeyValue{false}, ViewerColorProfile::displayProfile,
       "displayProfile", true},
      {"unknown style, no switch: nothing written", std::nullopt, KeyValue{std::string("cinema")}, std::nullopt,
       ViewerColorProfile::displayProfile, std::nullopt, false},
      {"a switch that is not a Bool counts as absent", std::nullopt, std::nullopt, KeyValue{std::int64_t{1}},
       ViewerColorProfile::displayProfile, std::nullopt, false},
      {"case differs: counts as absent and migrates", KeyValue{std::string("srgbpreview")},
       KeyValue{std::string("ndiMonitor")}, std::nullopt, ViewerColorProfile::displayNative, "displayNative", true},
      {"empty defaults", std::nullopt, std::nullopt, std::nullopt, ViewerColorProfile::displayProfile, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryKeyValueStore defaults;
    if (c.stored) ASSERT_TRUE(defaults.set(kViewerColorProfileStorageKey, *c.stored));
    if (c.displayStyle) ASSERT_TRUE(defaults.set(kLegacyRec709DisplayStyleKey, *c.displayStyle));
    if (c.desktopDisplay) ASSERT_TRUE(defaults.set(kLegacyRec709DesktopDisplayKey, *c.desktopDisplay));

    EXPECT_EQ(loadViewerColorProfile(defaults), c.expected);

    if (c.storedAfter) {
      EXPECT_EQ(defaults.getText(kViewerColorProfileStorageKey), *c.storedAfter);
    } else {
      EXPECT_EQ(defaults.get(kViewerColorProfileStorageKey), c.stored);
    }
    EXPECT_EQ(defaults.contains(kLegacyRec709DisplayStyleKey), !c.legacyKeysRemoved && c.displayStyle.has_value());
    EXPECT_EQ(defaults.contains(kLegacyRec709DesktopDisplayKey), !c.legacyKeysRemoved && c.desktopDisplay.has_value());
  }
}

TEST(ColorPreferencesViewerProfile, FailedMigrationWriteKeepsTheLegacyKeys) {
  MemoryKeyValueStore defaults;
  ASSERT_TRUE(defaults.setText(kLegacyRec709DisplayStyleKey, "desktop"));
  defaults.setFailingWrites(true);
  EXPECT_EQ(loadViewerColorProfile(defaults), ViewerColorProfile::sRGBPreview);
  defaults.setFailingWrites(false);
  EXPECT_EQ(defaults.getText(kLegacyRec709DisplayStyleKey), "desktop");
  EXPECT_FALSE(defaults.contains(kViewerColorProfileStorageKey));
}

TEST(ColorPreferencesViewerProfile, RawValuesManagementAndSingleValueDecoding) {
  EXPECT_TRUE(isColorManaged(ViewerColorProfile::displayProfile));
  EXPECT_TRUE(isColorManaged(ViewerColorProfile::sRGBPreview));
  EXPECT_FALSE(isColorManaged(ViewerColorProfile::displayNative));

  for (const auto profile :
       {ViewerColorProfile::displayProfile, ViewerColorProfile::displayNative, ViewerColorProfile::sRGBPreview}) {
    EXPECT_EQ(readViewerColorProfile(toJson(profile)), profile);
  }
  EXPECT_EQ(readViewerColorProfile(platform::Json("desktop")).error().kind, platform::JsonError::Kind::dataCorrupted);
  EXPECT_EQ(readViewerColorProfile(platform::Json(1)).error().kind, platform::JsonError::Kind::typeMismatch);
}

TEST(ColorPreferencesStreamer, DecodingTable) {
  const struct {
    const char* json;
    StreamerColorPreferences expected;
  } cases[] = {
      {R"({})",
       {ViewerColorProfile::displayProfile, ViewerColorProfile::displayProfile, InputDataLevels::auto_,
        SignalRange::video}},
      {R"({"rec709PreviewStyle": "desktop", "sourceOverrideEnabled": true, "sourceOverrideRange": "full"})",
       {ViewerColorProfile::sRGBPreview, ViewerColorProfile::displayProfile, InputDataLevels::full,
        SignalRange::video}},
      {R"({"inputDataLevels": "Video", "sourceOverrideEnabled": true, "sourceOverrideRange": "full"})",
       {ViewerColorProfile::displayProfile, ViewerColorProfile::displayProfile, InputDataLevels::video,
        SignalRange::video}},
      // The legacy override without a decodable range reads as video.
      {R"({"sourceOverrideEnabled": true, "sourceOverrideRange": 3})",
       {ViewerColorProfile::displayProfile, ViewerColorProfile::displayProfile, InputDataLevels::video,
        SignalRange::video}},
      // A disabled or undecodable switch is no override at all.
      {R"({"sourceOverrideEnabled": "yes", "sourceOverrideRange": "full"})",
       {ViewerColorProfile::displayProfile, ViewerColorProfile::displayProfile, InputDataLevels::auto_,
        SignalRange::video}},
      {R"({"sourceOverrideEnabled": false, "sourceOverrideRange": "full"})",
       {ViewerColorProfile::displayProfile, ViewerColorProfile::displayProfile, InputDataLevels::auto_,
        SignalRange::video}},
      // New keys win; an undecodable new value falls back to the older key.
      {R"({"viewerColorProfile": "displayNative", "rec709PreviewStyle": "desktop",
           "ndiViewerColorProfile": "bogus", "ndiRec709PreviewStyle": "ndiMonitor",
           "inputDataLevels": "full", "signalRange": "full"})",
       {ViewerColorProfile::displayNative, ViewerColorProfile::displayNative, InputDataLevels::auto_,
        SignalRange::full}},
      {R"({"viewerColorProfile": null, "ndiViewerColorProfile": "sRGBPreview", "inputDataLevels": "Full",
           "signalRange": "Full"})",
       {ViewerColorProfile::displayProfile, ViewerColorProfile::sRGBPreview, InputDataLevels::full,
        SignalRange::video}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto json = platform::parseJson(std::string_view(c.json));
    ASSERT_TRUE(json.has_value());
    const auto decoded = StreamerColorPreferences::fromJson(*json);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
    EXPECT_EQ(*decoded, c.expected);
  }
  EXPECT_FALSE(StreamerColorPreferences::fromJson(platform::Json::array()).has_value());
  EXPECT_FALSE(StreamerColorPreferences::fromJson(platform::Json("displayProfile")).has_value());
}

}  // namespace
}  // namespace qel::media
