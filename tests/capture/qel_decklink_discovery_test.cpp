/*
 * Runs device queries, mode snapshots and card discovery against a simulated DeckLink API instead
 * of hardware. A description goes into the simulator with addDevice, and device() gives a handle
 * for its index, which QELDeckLinkDevice or the discovery then reads. The discovery lists the
 * present cards when created; after start(), plugging and unplugging reach the delegate through a
 * manual executor. A hot-plug test therefore has to wait for the simulator first and then run the
 * loop before it looks at the delegate's events.
 */
#include "capture/decklink/qel_decklink_discovery.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "capture/decklink/qel_display_mode.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::capture {
namespace {

namespace dl = platform::decklink;
using dl::SimulatedDeviceDescription;
using dl::SimulatedItem;

// Keys of the simulated attribute tables. The same key can stand in the profile table and in the
// legacy one, which is how the tests exercise the fallback from the first to the second.
constexpr dl::ItemId kHDR = dl::fourCC("hdrm");
constexpr dl::ItemId kRanges = dl::fourCC("sudr");
constexpr dl::ItemId kSubIndex = dl::fourCC("subi");
constexpr dl::ItemId kPersistent = dl::fourCC("peid");
constexpr dl::ItemId kMaxChannels = dl::fourCC("mach");
constexpr dl::ItemId kMaxHDMIChannels = dl::fourCC("mhch");
// U+FFFD in UTF-8, expected wherever a card's text holds bytes that are not valid UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// An absent persistent identifier or index stands for a card that does not report it, which is
// different from reporting 0.
SimulatedDeviceDescription card(std::string name, std::optional<std::int64_t> persistent,
                                std::optional<std::int64_t> index = std::nullopt) {
  SimulatedDeviceDescription description;
  description.displayName = std::move(name);
  description.persistentID = persistent;
  description.subDeviceIndex = index;
  return description;
}

// A description changed from the defaults by `change`.
template <class F>
SimulatedDeviceDescription describe(F change) {
  SimulatedDeviceDescription description;
  change(description);
  return description;
}

// Keeps the order of the list, so comparing the result checks the order of discovery as well as
// the contents.
std::vector<std::string> names(const std::vector<QELDeckLinkDevice>& devices) {
  std::vector<std::string> listed;
  for (const auto& device : devices) listed.push_back(device.displayName());
  return listed;
}

// Puts arrivals and removals into one list, so a test can check their order as well as their
// number. The vector has no lock, so the callbacks and the test must use it from the same thread.
class RecordingDelegate final : public QELDeckLinkDiscoveryDelegate {
 public:
  void deviceArrived(const QELDeckLinkDevice& device) override { events.push_back("+" + device.displayName()); }
  void deviceRemoved(const QELDeckLinkDevice& device) override { events.push_back("-" + device.displayName()); }
  std::vector<std::string> events;
};

TEST(QELDeckLinkDeviceTest, BuildsItsIdentifierFromWhatTheCardReports) {
  const struct {
    const char* name;
    SimulatedDeviceDescription description;
    std::optional<std::string> identifier;
    std::optional<std::int64_t> index;
  } cases[] = {
      {"persistent with index 0", card("a", 0x1A2B, 0), "P1A2B/0", 0},
      {"second sub-device", card("b", 0x1A2B, 1), "P1A2B/1", 1},
      {"topological only", describe([](auto& d) { d.topologicalID = 0x30000; }), "T30000", std::nullopt},
      {"neither identifier", card("c", std::nullopt, 0), std::nullopt, 0},
      {"index unreadable, two sub-devices", describe([](auto& d) { d.persistentID = 7, d.subDeviceCount = 2; }),
       std::nullopt, std::nullopt},
      {"index unreadable, one sub-device", describe([](auto& d) { d.persistentID = 7, d.subDeviceCount = 1; }), "P7",
       std::nullopt},
      {"negative index counts as absent", card("d", 7, -3), "P7", std::nullopt},
      {"all bits set prints unsigned", card("e", -1, 2), "PFFFFFFFFFFFFFFFF/2", 2},
      {"no profile attributes", describe([](auto& d) { d.hasProfileAttributes = false, d.persistentID = 7; }),
       std::nullopt, std::nullopt},
  };
  dl::SimulatedDeckLink sim;
  for (const auto& c : cases) {
    const QELDeckLinkDevice device(sim.device(sim.addDevice(c.description)));
    EXPECT_EQ(device.deviceIdentifier(), c.identifier) << c.name;
    EXPECT_EQ(device.subDeviceIndex(), c.index) << c.name;
  }
  auto failing = card("f", 0x10, 0);
  // The failing entry overrides the 0x10 given above, so the persistent identifier reads as 0 and
  // the topological 0x20 takes its place. The index is still appended, giving T20/0.
  failing.attributes[kPersistent].fails = true;
  failing.topologicalID = 0x20;
  const QELDeckLinkDevice device(sim.device(sim.addDevice(failing)));
  EXPECT_EQ(device.persistentID(), 0);
  EXPECT_EQ(device.deviceIdentifier(), "T20/0");
}

TEST(QELDeckLinkDeviceTest, AnswersCapabilitiesWithTheirDefaults) {
  dl::SimulatedDeckLink sim;
  // The worst case: both names fail to read, and there are neither profile attributes nor an
  // output. The answers must still be usable: placeholder names, no capabilities, two audio
  // channels and none over HDMI.
  const QELDeckLinkDevice bare(sim.device(sim.addDevice(describe(
      [](auto& d) { d.displayNameFails = d.modelNameFails = true, d.hasProfileAttributes = d.hasOutput = false; }))));
  EXPECT_EQ(bare.displayName(), "Unknown Device");
  EXPECT_EQ(bare.modelName(), "Unknown Model");
  EXPECT_FALSE(bare.supportsOutput());
  EXPECT_FALSE(bare.supportsInput());
  EXPECT_FALSE(bare.supportsHDRMetadata());
  EXPECT_FALSE(bare.supportsFormatDetection());
  EXPECT_FALSE(bare.isActive());
  EXPECT_EQ(bare.maximumAudioChannels(), 2);
  EXPECT_EQ(bare.maximumHDMIAudioChannels(), 0);
  EXPECT_EQ(bare.supportedVideoOutputConnections(), 0);

  // 0xC3 opens a two-byte sequence, but the parenthesis after it cannot continue one, so only 0xC3
  // is replaced and the parenthesis survives. 0xFF never occurs in UTF-8.
  auto full = describe([](auto& d) { d.displayName = "Bad \xC3(name", d.modelName = "M\xFF", d.hasInput = true; });
  full.videoOutputConnections = 0x7;
  full.attributes[dl::fourCC("dupx")] = {dl::fourCC("dxfu")};
  full.attributes[dl::fourCC("infd")] = {1};
  const QELDeckLinkDevice rich(sim.device(sim.addDevice(full)));
  EXPECT_EQ(rich.displayName(), "Bad " + kReplacement + "(name");
  EXPECT_EQ(rich.modelName(), "M" + kReplacement);
  EXPECT_TRUE(rich.supportsOutput());
  EXPECT_TRUE(rich.supportsInput());
  EXPECT_TRUE(rich.supportsFormatDetection());
  EXPECT_TRUE(rich.isActive());
  EXPECT_EQ(rich.supportedVideoOutputConnections(), 0x7);

  // Only the duplex state differs from the active card above, so the changed answer comes from
  // that state alone.
  auto inactive = full;
  inactive.attributes[dl::fourCC("dupx")] = {dl::kDuplexInactive};
  EXPECT_FALSE(QELDeckLinkDevice(sim.device(sim.addDevice(inactive))).isActive());
}

TEST(QELDeckLinkDeviceTest, ReadsHDRSupportAndDetection) {
  using Items = std::map<dl::ItemId, SimulatedItem>;
  // The second number of an item makes its read fail, so the 1 in {1, true} must not be taken as
  // support. Metadata support needs a successful hdrm read of 1, from the profile or the legacy
  // table. Detection is more generous: it also accepts bit 29 or 30 of the ranges, and it stays
  // true when nothing could be read. A clear hdrm with unreadable ranges is an answer, though, and
  // means no.
  const struct {
    const char* name;
    bool hasProfile;
    Items profile;
    Items legacy;
    bool metadata;
    bool detects;
  } cases[] = {
      {"no profile interface", false, {}, {}, false, true},
      {"no profile, legacy flag", false, {}, {{kHDR, {1}}}, true, true},
      {"hdrm set", true, {{kHDR, {1}}}, {}, true, true},
      {"hdrm clear, static PQ range", true, {{kHDR, {0}}, {kRanges, {1 << 29}}}, {}, false, true},
      {"hdrm clear, static HLG range", true, {{kHDR, {0}}, {kRanges, {1 << 30}}}, {}, false, true},
      {"hdrm clear, other ranges", true, {{kHDR, {0}}, {kRanges, {0x1F}}}, {}, false, false},
      {"hdrm clear, sudr fails", true, {{kHDR, {0}}}, {}, false, false},
      {"hdrm fails, sudr fails", true, {{kHDR, {1, true}}}, {}, false, true},
      {"hdrm fails, legacy answers", true, {{kHDR, {1, true}}}, {{kHDR, {1}}}, true, true},
      {"hdrm fails, sudr without HDR", true, {{kHDR, {0, true}}, {kRanges, {0}}}, {}, false, false},
  };
  dl::SimulatedDeckLink sim;
  for (const auto& c : cases) {
    SimulatedDeviceDescription description;
    description.hasProfileAttributes = c.hasProfile;
    // An empty legacy column means the card has no legacy interface at all, not one whose reads
    // fail.
    description.hasLegacyAttributes = !c.legacy.empty();
    description.attributes = c.profile;
    description.legacyAttributes = c.legacy;
    const QELDeckLinkDevice device(sim.device(sim.addDevice(description)));
    EXPECT_EQ(device.supportsHDRMetadata(), c.metadata) << c.name;
    EXPECT_EQ(device.detectsHDR(), c.detects) << c.name;
  }
}

TEST(QELDeckLinkDeviceTest, CountsAudioChannelsWithFallbacks) {
  using Items = std::map<dl::ItemId, SimulatedItem>;
  // A count is taken from the profile if it is above 0, then from the legacy table, and otherwise
  // falls back to 2 channels, or 0 for HDMI. The two counts fall back separately: in the second
  // case the profile reports 0 channels and no HDMI count, and the legacy 8 and 6 are used. In the
  // last case 2^40 is capped at the 32-bit maximum; plain truncation would leave 0.
  const struct {
    const char* name;
    Items profile;
    Items legacy;
    std::int32_t channels;
    std::int32_t hdmiChannels;
  } cases[] = {
      {"profile answers", {{kMaxChannels, {16}}, {kMaxHDMIChannels, {8}}}, {}, 16, 8},
      {"profile 0, legacy answers", {{kMaxChannels, {0}}}, {{kMaxChannels, {8}}, {kMaxHDMIChannels, {6}}}, 8, 6},
      {"profile fails, legacy 0", {{kMaxChannels, {16, true}}}, {{kMaxChannels, {0}}}, 2, 0},
      {"nothing reported", {}, {}, 2, 0},
      {"out of range is capped", {{kMaxChannels, {std::int64_t{1} << 40}}}, {}, 0x7FFFFFFF, 0},
  };
  dl::SimulatedDeckLink sim;
  for (const auto& c : cases) {
    SimulatedDeviceDescription description;
    description.hasLegacyAttributes = !c.legacy.empty();
    description.attributes = c.profile;
    description.legacyAttributes = c.legacy;
    const QELDeckLinkDevice device(sim.device(sim.addDevice(description)));
    EXPECT_EQ(device.maximumAudioChannels(), c.channels) << c.name;
    EXPECT_EQ(device.maximumHDMIAudioChannels(), c.hdmiChannels) << c.name;
  }
}

TEST(QELDisplayModeTest, SnapshotsTheCardsModes) {
  // A mode gives a frame duration and a time scale, here 1001 and 60000, and the snapshot turns
  // them round into 60000/1001. The two trailing flags make the name and the rate unreadable,
  // giving "Unknown" and 0/0. A zero duration is kept as the denominator, but the rate is then 0.0
  // instead of a division by zero. Segmented frames do not count as progressive. In the last name
  // the cut-off three-byte sequence becomes one replacement character, not two.
  const struct {
    dl::SimulatedMode mode;
    const char* name;
    std::int32_t numerator;
    std::int32_t denominator;
    double rate;
    bool progressive;
  } cases[] = {
      {{1, "1080p59.94", 1920, 1080, 1001, 60000, dl::kFieldDominanceProgressive},
       "1080p59.94",
       60000,
       1001,
       60000.0 / 1001,
       true},
      {{2, "x", 640, 360, 1000, 60000, dl::kFieldDominanceProgressive, true}, "Unknown", 60000, 1000, 60.0, true},
      {{3, "1080i50", 1920, 1080, 1000, 25000, dl::kFieldDominanceUpperFirst}, "1080i50", 25000, 1000, 25.0, false},
      {{4, "1080PsF25", 1920, 1080, 1000, 25000, dl::kFieldDominanceProgressiveSegmented},
       "1080PsF25",
       25000,
       1000,
       25.0,
       false},
      {{5, "no rate", 640, 360, 1000, 60000, dl::kFieldDominanceProgressive, false, true}, "no rate", 0, 0, 0.0, true},
      {{6, "zero duration", 640, 360, 0, 60000}, "zero duration", 60000, 0, 0.0, true},
      {{7, "bad \xE2\x82", 640, 360, 1, 30}, "bad \xEF\xBF\xBD", 30, 1, 30.0, true},
  };
  dl::SimulatedDeckLink sim;
  SimulatedDeviceDescription description;
  // The modes are added in table order and the iterator hands them out in that order, so the loop
  // below can pair each Next() with its case.
  for (const auto& c : cases) description.modes.push_back(c.mode);
  auto output = sim.device(sim.addDevice(description))->QueryOutput();
  std::shared_ptr<dl::DisplayModeIterator> iterator;
  ASSERT_EQ(output->GetDisplayModeIterator(iterator), dl::kResultOk);
  for (const auto& c : cases) {
    std::shared_ptr<dl::DisplayMode> mode;
    ASSERT_EQ(iterator->Next(mode), dl::kResultOk);
    const auto snapshot = QELDisplayMode::snapshot(*mode);
    EXPECT_EQ(snapshot.displayMode, c.mode.code);
    EXPECT_EQ(snapshot.name, c.name);
    EXPECT_EQ(snapshot.width, c.mode.width);
    EXPECT_EQ(snapshot.frameRateNumerator, c.numerator) << c.name;
    EXPECT_EQ(snapshot.frameRateDenominator, c.denominator) << c.name;
    EXPECT_NEAR(snapshot.frameRate(), c.rate, 1e-9) << c.name;
    EXPECT_EQ(snapshot.isProgressive, c.progressive) << c.name;
  }
}

TEST(QELDeckLinkDiscoveryTest, ListsEachCardOnceByObjectOrIdentifier) {
  dl::SimulatedDeckLink sim;
  // The third card repeats the identifier P1A2B/0 and is dropped. Sub A and Sub B have no
  // identifier, because their index is unreadable and the count is 2, so they are told apart as
  // objects and both stay.
  sim.addDevice(card("Card /0", 0x1A2B, 0));
  sim.addDevice(card("Card /1", 0x1A2B, 1));
  sim.addDevice(card("Same as /0", 0x1A2B, 0));
  sim.addDevice(describe([](auto& d) { d.displayName = "Sub A", d.persistentID = 9, d.subDeviceCount = 2; }));
  sim.addDevice(describe([](auto& d) { d.displayName = "Sub B", d.persistentID = 9, d.subDeviceCount = 2; }));
  platform::ManualExecutor loop;
  // The deleter does nothing because the simulator lives on the stack. It is declared before the
  // discovery, so it is destroyed after it.
  auto discovery = QELDeckLinkDiscovery::create(&loop, std::shared_ptr<dl::Api>(&sim, [](dl::Api*) {}));
  EXPECT_EQ(names(discovery->getDevices()), (std::vector<std::string>{"Card /0", "Card /1", "Sub A", "Sub B"}));

  auto delegate = std::make_shared<RecordingDelegate>();
  // The delegate is set after the first listing, so the cards already present are not announced to
  // it.
  discovery->setDelegate(delegate);
  // Device 3 is Sub A, which has no identifier; only the comparison of the underlying objects can
  // recognise it.
  discovery->handleDeviceArrival(sim.device(3));  // the same object again, through a new handle
  discovery->handleDeviceArrival(sim.device(0));
  EXPECT_EQ(discovery->getDevices().size(), 4u);
  EXPECT_TRUE(delegate->events.empty());

  dl::SimulatedDeckLink other;
  // Removal goes by object alone. This card comes from another simulator and shares P1A2B/0 with a
  // listed one, which must stay in the list.
  discovery->handleDeviceRemoval(other.device(other.addDevice(card("Unlisted", 0x1A2B, 0))));  // same identifier
  EXPECT_EQ(discovery->getDevices().size(), 4u);
  discovery->handleDeviceRemoval(sim.device(4));
  EXPECT_EQ(delegate->events, std::vector<std::string>{"-Sub B"});
}

TEST(QELDeckLinkDiscoveryTest, FollowsNotificationsOnTheMainLoop) {
  dl::SimulatedDeckLink sim;
  sim.addDevice(card("Present", 1, 0));
  platform::ManualExecutor loop;
  auto discovery = QELDeckLinkDiscovery::create(&loop, std::shared_ptr<dl::Api>(&sim, [](dl::Api*) {}));
  auto delegate = std::make_shared<RecordingDelegate>();
  discovery->setDelegate(delegate);
  discovery->start();
  // Keeps what plug() returns, because unplug() needs it to name the card.
  const auto plugged = sim.plug(card("Plugged", 2, 0));
  // Waits until the simulator has delivered its notification. Without this the loop could run
  // before anything was queued, and the event would be missed.
  sim.waitForHotPlug();
  EXPECT_TRUE(delegate->events.empty());  // nothing before the main loop runs
  // The arrival has to be handled here, before unplugging, so that the two events are seen one
  // after the other.
  loop.runUntilIdle();
  sim.unplug(plugged);
  sim.waitForHotPlug();
  loop.runUntilIdle();
  // "Present" came again with the installation and was skipped.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"+Plugged", "-Plugged"}));
  EXPECT_EQ(names(discovery->getDevices()), std::vector<std::string>{"Present"});

  discovery->stop();
  // Notifications are no longer installed, so this card leaves nothing on the loop and the count
  // stays at 2.
  sim.plug(card("After stop", 3, 0));
  sim.waitForHotPlug();
  loop.runUntilIdle();
  EXPECT_EQ(delegate->events.size(), 2u);

  // The discovery can be started again after a stop.
  discovery->start();
  sim.plug(card("Late", 4, 0));
  sim.waitForHotPlug();
  discovery.reset();  // the notification is queued, the discovery gone
  // Running the queued work must neither touch the destroyed discovery nor reach the delegate,
  // which the test still holds, so the count stays at 2.
  loop.runUntilIdle();
  EXPECT_EQ(delegate->events.size(), 2u);
}

TEST(QELDeckLinkDiscoveryTest, WithoutAnApiListsNothing) {
  platform::ManualExecutor loop;
  // Without an API, start() and stop() must do nothing, and the list is empty instead of creation
  // failing.
  auto none = QELDeckLinkDiscovery::create(&loop, nullptr);
  none->start();
  none->stop();
  EXPECT_TRUE(none->getDevices().empty());

  dl::SimulatedDeckLink sim;
  sim.addDevice(card("Card", 1, 0));
  // The failure stays in force until clearFailures(), so the discovery created next cannot get an
  // iterator and ends with an empty list.
  sim.injectFailure("CreateDeckLinkIteratorInstance", dl::kResultFail);
  EXPECT_TRUE(
      QELDeckLinkDiscovery::create(&loop, std::shared_ptr<dl::Api>(&sim, [](dl::Api*) {}))->getDevices().empty());

  // Enumerating only: no loop, so starting installs nothing.
  sim.clearFailures();
  auto enumerating = QELDeckLinkDiscovery::create(nullptr, std::shared_ptr<dl::Api>(&sim, [](dl::Api*) {}));
  enumerating->start();
  // The simulator records the calls made to it, which shows that start() never asked for
  // notifications. The listing still works, because it is done at creation and needs no loop.
  EXPECT_TRUE(sim.callsNamed("InstallDeviceNotifications").empty());
  EXPECT_EQ(names(enumerating->getDevices()), std::vector<std::string>{"Card"});
}

TEST(QELDeckLinkDeviceNotificationCallbackTest, LetsNothingEscapeIntoTheApi) {
  dl::SimulatedDeckLink sim;
  auto device = sim.device(sim.addDevice({}));
  int arrivals = 0;
  // The arrival handler counts its calls and the removal handler throws. The callback has to catch
  // the exception and return a failure code, because a C++ exception must not pass through the
  // driver's API.
  QELDeckLinkDeviceNotificationCallback callback([&](auto) { ++arrivals; },
                                                 [](auto) { throw std::runtime_error("handler failed"); });
  EXPECT_EQ(callback.DeckLinkDeviceArrived(device), dl::kResultOk);
  EXPECT_EQ(arrivals, 1);
  EXPECT_NE(callback.DeckLinkDeviceRemoved(device), dl::kResultOk);
  // Null handlers are accepted at construction; the call then reports a failure instead of
  // throwing.
  QELDeckLinkDeviceNotificationCallback empty(nullptr, nullptr);
  EXPECT_NE(empty.DeckLinkDeviceArrived(device), dl::kResultOk);
}

}  // namespace
}  // namespace qel::capture
