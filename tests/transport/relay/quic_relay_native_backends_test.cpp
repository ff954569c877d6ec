// The two native backends on virtual time, with fake bridges in place of the
// libraries: which backend the settings choose, what a start hands the
// library, how reports, events and the 8 s timer move the transport, what a
// failure leaves readable, and where the counters come from.
#include <gtest/gtest.h>

#include "relay_transport_fixture.hpp"

namespace qel::transport::testing {
namespace {

// Reports are raised by the test through the handlers the transport
// installed, as a library thread would.
class FakeCorePublisher final : public NativeTransportCoreAdapter {
 public:
  NativeTransportRole role() const override { return NativeTransportRole::publisher; }
  NativeTransportMode mode() const override { return stats_.mode; }
  NativeTransportWinner currentWinner() const override { return NativeTransportWinner::relay; }
  std::optional<std::string> fallbackReason() const override { return std::nullopt; }
  std::optional<std::string> diagnosticsJSON() const override { return R"({"state":"connected"})"; }
  NativeTransportStats stats() const override { return stats_; }

  // The getters hand out the stored handlers, so a test can read or copy what the transport
  // installed and call it later.
  StateHandler onStateChange() const override { return onState; }
  void setOnStateChange(StateHandler handler) override {
    onState = std::move(handler);
    // Counts calls that set an empty handler. A replaced bridge should show exactly 1, which
    // proves the transport took its handler back before letting go.
    if (!onState) ++handlersCleared;
  }
  EventHandler onEvent() const override { return onEventHandler; }
  void setOnEvent(EventHandler handler) override { onEventHandler = std::move(handler); }
  SignalingHandler onSignalingOutbound() const override { return nullptr; }
  void setOnSignalingOutbound(SignalingHandler) override {}

  Result connect(const NativeTransportConnectOptions& options) override {
    // Recorded before the error check, so a refused attempt still shows which options it was
    // given.
    connects.push_back(options);
    if (connectError) return std::unexpected(*connectError);
    return {};
  }
  void disconnect() override {
    // A disconnect reported to a handler still set would look like a failure.
    disconnectedWithHandlerSet = disconnectedWithHandlerSet || static_cast<bool>(onState);
    ++disconnects;
  }

  Result sendRawRelayPacket(Bytes data) override {
    // A refusal leaves stats_ as it is. A test that wants the refusal to mean an ended session
    // must also set stats_.state, since the transport tells the two cases apart by that state.
    if (!acceptSends) return std::unexpected(NativeTransportCoreError::sendFailed());
    sent.emplace_back(data.begin(), data.end());
    return {};
  }
  // The per-kind senders refuse and record nothing. The transport is expected to build whole
  // records itself and pass them through sendRawRelayPacket, so a call that came here would be
  // missing from sent.
  Result sendVideo(Bytes, std::uint64_t, std::uint32_t) override { return refused(); }
  Result sendAudio(Bytes, std::uint64_t, std::uint32_t) override { return refused(); }
  Result sendMetadata(Bytes, std::uint64_t) override { return refused(); }
  Result sendColor(Bytes, std::uint64_t) override { return refused(); }
  Result sendTimecode(Bytes, std::uint64_t) override { return refused(); }
  Result sendControl(Bytes) override { return refused(); }
  Result handleSignalingInbound(Bytes) override { return refused(); }
  Result emitSignalingOutbound(Bytes) override { return refused(); }

  // Calls the installed handler at once, or does nothing if it was cleared, as it is after the
  // bridge is let go. The default mode matters: a connected report with another mode, such as
  // relayReceiver, is treated as a failure.
  void report(NativeTransportState state, NativeTransportMode mode = NativeTransportMode::relayPublisher,
              std::optional<std::string> reason = std::nullopt) {
    if (onState) onState(state, mode, reason);
  }
  // The bytes are wrapped in shared storage, so the event does not depend on the caller's vector
  // staying alive until the loop handles it.
  void event(NativeTransportEventType type, const std::vector<std::uint8_t>& payload) {
    if (onEventHandler) onEventHandler({type, core::makeSharedBytes(payload)});
  }

  StateHandler onState;
  EventHandler onEventHandler;
  std::vector<NativeTransportConnectOptions> connects;
  std::optional<NativeTransportCoreError> connectError;
  bool acceptSends = true;
  std::vector<std::vector<std::uint8_t>> sent;
  // Tests overwrite this whole struct to play the library's counters and session state. mode()
  // reads from it too, while the mode passed to report() is independent of it.
  NativeTransportStats stats_;
  int disconnects = 0;
  int handlersCleared = 0;
  // Once set it stays set, so one disconnect in the wrong order is still visible after later,
  // correct ones.
  bool disconnectedWithHandlerSet = false;

 private:
  static Result refused() { return std::unexpected(NativeTransportCoreError::sendFailed()); }
};

// The older library's bridge differs from the core's in what a failure can tell: connect gives a
// status number, send gives a bare false, and reports carry no mode. The expected reasons further
// down are less detailed for that reason.
class FakeLibraryPublisher final : public QUICRelayLibraryPublisher {
 public:
  void setOnStateChange(StateHandler handler) override { onState = std::move(handler); }
  std::int32_t connect(const std::string& url, const std::string& token, const std::string& room,
                       std::size_t capacity) override {
    connects.push_back({url, token, room, capacity});
    // Zero, the default, lets the attempt go on; the tests use -5 for a refusal. The call is
    // recorded either way.
    return connectStatus;
  }
  bool send(std::span<const std::uint8_t> record) override {
    // A refused record is not added to sent, so sent holds just what the library accepted.
    if (!acceptSends) return false;
    sent.emplace_back(record.begin(), record.end());
    return true;
  }
  void disconnect() override {
    // Checked before anything else happens here, and kept once true, just as in the core's fake:
    // the handler has to be cleared first and the disconnect called second.
    disconnectedWithHandlerSet = disconnectedWithHandlerSet || static_cast<bool>(onState);
    ++disconnects;
  }
  NativeRelayPublisherSnapshot stats() const override { return snapshot; }

  void report(QUICRelayState state, std::optional<std::string> reason = std::nullopt) {
    if (onState) onState(state, reason);
  }

  struct Connect {
    std::string url;
    std::string token;
    std::string room;
    std::size_t capacity;
  };
  StateHandler onState;
  std::vector<Connect> connects;
  std::int32_t connectStatus = 0;
  bool acceptSends = true;
  std::vector<std::vector<std::uint8_t>> sent;
  NativeRelayPublisherSnapshot snapshot;
  int disconnects = 0;
  bool disconnectedWithHandlerSet = false;
};

class NativeBackendTest : public RelayTransportTest {
 protected:
  NativeBackendTest() { environment.clear(); }  // no settings: the core backend

  // Replaces both bridge factories with ones that build fakes. The vectors keep shared ownership
  // of each bridge, so a test can still inspect one, or call its old handlers, after the transport
  // has dropped it.
  void customise(QUICRelayTransportOptions& options) override {
    options.makeCorePublisher = [this](NativeRelayQueuePolicy policy) -> std::shared_ptr<NativeTransportCoreAdapter> {
      // Noted before the creation check, so policies counts the attempts to create a core, failed
      // ones included, while cores counts the bridges that were made.
      policies.push_back(policy);
      if (!coreCreates) return nullptr;
      auto bridge = std::make_shared<FakeCorePublisher>();
      // Copied into the bridge when it is made. Changing nextConnectError afterwards affects later
      // bridges, which lets a test refuse one attempt and accept its retry.
      bridge->connectError = nextConnectError;
      cores.push_back(bridge);
      return bridge;
    };
    options.makeLibraryPublisher = [this]() -> std::shared_ptr<QUICRelayLibraryPublisher> {
      // Nothing is recorded for a failed creation here, so libraries holds successful ones alone.
      if (!libraryCreates) return nullptr;
      auto bridge = std::make_shared<FakeLibraryPublisher>();
      bridge->connectStatus = nextConnectStatus;
      libraries.push_back(bridge);
      return bridge;
    };
  }

  // The newest bridge, that is, the one of the current attempt. At least one must have been
  // created, since back() on an empty vector is undefined; after a retry the same call gives a
  // different object.
  FakeCorePublisher& core() { return *cores.back(); }
  FakeLibraryPublisher& library() { return *libraries.back(); }

  // Started, and reported connected by the backend the settings chose.
  void connectCore() {
    make();
    connect();
    // Checked before core() is used, because core() needs a bridge in the vector. The function
    // returns void, as the ASSERT macros require.
    ASSERT_EQ(cores.size(), 1u);
    core().report(NativeTransportState::connecting);
    core().report(NativeTransportState::connected);
    loop.runUntilIdle();
    ASSERT_EQ(transport->state(), QUICRelayState::connected);
  }

  bool coreCreates = true;
  bool libraryCreates = true;
  std::optional<NativeTransportCoreError> nextConnectError;
  std::int32_t nextConnectStatus = 0;
  std::vector<NativeRelayQueuePolicy> policies;
  std::vector<std::shared_ptr<FakeCorePublisher>> cores;
  std::vector<std::shared_ptr<FakeLibraryPublisher>> libraries;
};

// --- which backend --------------------------------------------------------------------------

struct ChoiceCase {
  const char* name;
  Environment environment;
  // Three states: nullopt leaves the user default unset, while false stores an explicit no.
  std::optional<bool> libraryDefault;  // the user default QEL_NATIVE_RELAY_LIBRARY
  QUICRelayNativePublisherBackend backend;
};

class BackendChoiceTest : public NativeBackendTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(BackendChoiceTest, FollowsTheEngineSettingThenTheLibrarySwitch) {
  // Must be in place before make(): the transport's preferred backend is already asked for before
  // connect().
  environment = GetParam().environment;
  if (GetParam().libraryDefault)
    ASSERT_TRUE(userDefaults.setBoolean("QEL_NATIVE_RELAY_LIBRARY", *GetParam().libraryDefault));
  make();
  EXPECT_EQ(transport->preferredNativePublisherBackend(), GetParam().backend);
  connect();
  loop.runUntilIdle();
  // Each setting leads to one path: a core bridge, a library bridge, or, with native backends
  // disabled, one dial by the platform path. The other two counts must stay 0, so a backend
  // started by mistake beside the chosen one is caught.
  EXPECT_EQ(cores.size(), GetParam().backend == QUICRelayNativePublisherBackend::nativeTransportCore ? 1u : 0u);
  EXPECT_EQ(libraries.size(), GetParam().backend == QUICRelayNativePublisherBackend::legacyRelayPublisher ? 1u : 0u);
  EXPECT_EQ(dialer->dials, GetParam().backend == QUICRelayNativePublisherBackend::disabled ? 1u : 0u);
}

using enum QUICRelayNativePublisherBackend;
// The engine setting is looked at first: with "pub" the core is used even though the library
// default is true. With the engine off, the library switch decides. " Yes\n" and "OFF" show that
// case and surrounding blanks do not matter, and "receiver" as a library value counts as no.
INSTANTIATE_TEST_SUITE_P(
    Settings, BackendChoiceTest,
    ::testing::Values(
        ChoiceCase{"nothingSet", {}, std::nullopt, nativeTransportCore},
        ChoiceCase{"enginePublisher", {{"QEL_NATIVE_TRANSPORT_ENGINE", "pub"}}, true, nativeTransportCore},
        ChoiceCase{"engineReceiver", {{"QEL_NATIVE_TRANSPORT_ENGINE", "receiver"}}, std::nullopt, disabled},
        ChoiceCase{"engineOff", {{"QEL_NATIVE_TRANSPORT_ENGINE", "OFF"}}, std::nullopt, disabled},
        ChoiceCase{"libraryOn",
                   {{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}, {"QEL_NATIVE_RELAY_LIBRARY", " Yes\n"}},
                   std::nullopt,
                   legacyRelayPublisher},
        // The environment wins over the user default, even saying no.
        ChoiceCase{"libraryUnknownWord",
                   {{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}, {"QEL_NATIVE_RELAY_LIBRARY", "receiver"}},
                   true,
                   disabled},
        ChoiceCase{"libraryDefaultOn", {{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}}, true, legacyRelayPublisher},
        ChoiceCase{"libraryDefaultOff", {{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}}, false, disabled}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the core backend ------------------------------------------------------------------------

TEST_F(NativeBackendTest, TheCoreIsAskedForARelayPublisherSessionOnTheQuicPort) {
  // The queue setting has to reach the factory: "smart" must arrive there as mediaAware.
  environment["QEL_NATIVE_RELAY_SMART_QUEUE"] = "smart";
  make();
  transport->connect("https://relay.example:442", "pub-token", "room1");
  // The loop has not run yet, so the bridge was created and connected inside connect() itself.
  // Many tests here rely on this when they call core() straight after connecting.
  ASSERT_EQ(cores.size(), 1u);
  EXPECT_EQ(policies, std::vector{NativeRelayQueuePolicy::mediaAware});
  // Port 443, which an https URL would lose to the scheme's default.
  EXPECT_EQ(core().connects,
            (std::vector{NativeTransportConnectOptions{NativeTransportMode::relayPublisher, "quic://relay.example:443",
                                                       "pub-token", "room1", 240}}));
  EXPECT_EQ(transport->state(), QUICRelayState::connecting);
  core().report(NativeTransportState::authenticating);
  // The loop runs after each report and before the state is read, so work the handler queued on it
  // is done by then.
  loop.runUntilIdle();
  EXPECT_EQ(transport->state(), QUICRelayState::authenticating);
  core().report(NativeTransportState::connected);
  loop.runUntilIdle();
  EXPECT_EQ(transport->state(), QUICRelayState::connected);
  EXPECT_EQ(transport->carrierLabel(), "quic_relay_v3_native_core_persistent_stream");
  EXPECT_EQ(transport->transportEngine(), "native_transport_core");
  EXPECT_EQ(transport->connectAttempts(), 1u);
  // Connected well within the 8 s: the timer does nothing.
  loop.advance(10s);
  EXPECT_EQ(transport->state(), QUICRelayState::connected);
}

TEST_F(NativeBackendTest, LibrariesGetIpv6LiteralsInBrackets) {
  make();
  // The QUIC port is the URL's port plus one: 5000 becomes 5001. Without a port the result is
  // 4444, so the base is 4443 and not the 443 that https would imply. The brackets must survive,
  // or the port could not be told from the address.
  for (const auto& [url, expected] : {std::pair{"https://[::1]:5000", "quic://[::1]:5001"},
                                      std::pair{"https://relay.example", "quic://relay.example:4444"}}) {
    transport->connect(url, "pub-token", "room1");
    EXPECT_EQ(core().connects.back().relayURL, expected);
    // Needed between rounds, because connect() is ignored while a session is connecting or
    // connected.
    transport->disconnect();
  }
}

// Every way a session of either library ends up failing, each retried on the
// same backend after the backoff, with its reason readable meanwhile.
enum class Failure {
  cannotCreate,
  connectRefused,
  disconnectedWithoutReason,
  failedWithReason,
  failedWithoutReason,
  connectedAsReceiver,  // the core only
  noConnectionWithinEightSeconds,
};

struct FailureCase {
  const char* name;
  QUICRelayNativePublisherBackend backend;
  Failure failure;
  // The exact text expected from fallbackReason() while the retry is pending.
  std::string reason;
};

class NativeFailureTest : public NativeBackendTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  // Brings the first attempt to the given failure and leaves the knobs reset, so the retry finds a
  // backend that works. make() must have been called before.
  void fail(const FailureCase& c) {
    const bool onCore = c.backend == QUICRelayNativePublisherBackend::nativeTransportCore;
    // The conditional yields a reference to one of the two flags, and the assignment switches that
    // one off.
    if (c.failure == Failure::cannotCreate) (onCore ? coreCreates : libraryCreates) = false;
    if (c.failure == Failure::connectRefused) {
      // Both knobs are set whatever the backend; each fake reads its own, so the other has no
      // effect.
      nextConnectError = NativeTransportCoreError::busy();
      nextConnectStatus = -5;
    }
    connect();
    // The failing attempt has already used these values inside connect(), and the retry comes a
    // second later. Left set, they would make the retry fail too, and the test would not find it
    // connecting.
    coreCreates = libraryCreates = true;
    nextConnectError.reset();
    nextConnectStatus = 0;
    const auto report = [&](NativeTransportState core, QUICRelayState library, NativeTransportMode mode,
                            std::optional<std::string> reason) {
      if (onCore) {
        // The lambda's parameter core hides the method of that name, hence this->.
        this->core().report(core, mode, std::move(reason));
      } else {
        this->library().report(library, std::move(reason));
      }
    };
    switch (c.failure) {
      case Failure::cannotCreate:
      case Failure::connectRefused: break;
      case Failure::disconnectedWithoutReason:
        report(NativeTransportState::disconnected, QUICRelayState::disconnected, NativeTransportMode::idle, {});
        break;
      case Failure::failedWithReason:
        report(NativeTransportState::failed, QUICRelayState::failed, NativeTransportMode::idle,
               "relay rejected authentication");
        break;
      case Failure::failedWithoutReason:
        report(NativeTransportState::failed, QUICRelayState::failed, NativeTransportMode::idle, {});
        break;
      case Failure::connectedAsReceiver:
        // The state says success but the mode is wrong: a publisher must not accept a receiver
        // session, so the transport has to treat this as a failure.
        report(NativeTransportState::connected, QUICRelayState::connected, NativeTransportMode::relayReceiver, {});
        break;
      case Failure::noConnectionWithinEightSeconds:
        // Reaching authenticating does not stop the timer; connected does. The clock then stops at
        // 7999 ms, where nothing may have happened yet, and one more millisecond makes the full 8
        // s.
        report(NativeTransportState::authenticating, QUICRelayState::authenticating,
               NativeTransportMode::relayPublisher, {});
        loop.advance(7999ms);
        ASSERT_EQ(transport->state(), QUICRelayState::authenticating);
        loop.advance(1ms);
        break;
    }
  }
};

TEST_P(NativeFailureTest, IsRetriedOnTheSameBackendWithItsReasonKept) {
  const FailureCase& c = GetParam();
  if (c.backend == QUICRelayNativePublisherBackend::legacyRelayPublisher) {
    // Set before make(). The core cases keep the empty environment, which already chooses the
    // core.
    environment = {{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}, {"QEL_NATIVE_RELAY_LIBRARY", "1"}};
  }
  make();
  fail(c);
  // Handles what is due now without moving the clock to the retry, so the waiting state and its
  // reason can be read.
  loop.runUntilIdle();
  EXPECT_EQ(transport->state(), QUICRelayState::reconnecting);
  EXPECT_EQ(transport->fallbackReason(), c.reason);
  EXPECT_EQ(transport->transportEngine(), "quic_relay_platform");  // none active meanwhile
  EXPECT_TRUE(logged("QUIC relay reconnect attempt 1/3 in 1.00s (failure streak 1)"));
  // Let go with its handler cleared first, so its own report stays away.
  for (const auto& bridge : cores) EXPECT_FALSE(bridge->disconnectedWithHandlerSet);
  // A case where creation failed has no bridge in either list, so these loops then check nothing.
  for (const auto& bridge : libraries) EXPECT_FALSE(bridge->disconnectedWithHandlerSet);

  // policies is used instead of cores because it also counts a failed creation: for
  // coreCannotCreate it goes from 1 to 2. libraries has no such count and goes from 0 to 1 in the
  // matching case.
  const std::size_t coresBefore = policies.size();
  const std::size_t librariesBefore = libraries.size();
  loop.advance(1s);
  if (c.backend == QUICRelayNativePublisherBackend::nativeTransportCore) {
    EXPECT_EQ(policies.size(), coresBefore + 1);
    EXPECT_TRUE(libraries.empty());
  } else {
    EXPECT_EQ(libraries.size(), librariesBefore + 1);
    EXPECT_TRUE(policies.empty());
  }
  EXPECT_EQ(transport->connectAttempts(), 2u);
  EXPECT_EQ(dialer->dials, 0u);  // never the platform path
  // The second bridge has been started but has reported nothing, so the transport is connecting,
  // not connected.
  EXPECT_EQ(transport->state(), QUICRelayState::connecting);
}

constexpr auto kCore = QUICRelayNativePublisherBackend::nativeTransportCore;
constexpr auto kLibrary = QUICRelayNativePublisherBackend::legacyRelayPublisher;

// A reason given by the library is kept word for word; without one, the transport supplies a text
// naming the backend. The core's refusal adds the error's own message after a colon, while the
// library's status -5 does not appear. The timeout texts use the backend's identifier and the
// limit, 8.0s.
INSTANTIATE_TEST_SUITE_P(
    Reports, NativeFailureTest,
    ::testing::Values(
        FailureCase{"coreCannotCreate", kCore, Failure::cannotCreate, "native transport core create failed"},
        FailureCase{"coreConnectRefused", kCore, Failure::connectRefused,
                    "native transport core connect failed: native transport is already connecting or connected"},
        FailureCase{"coreDisconnected", kCore, Failure::disconnectedWithoutReason,
                    "native transport core publisher disconnected"},
        FailureCase{"coreFailedWithReason", kCore, Failure::failedWithReason, "relay rejected authentication"},
        FailureCase{"coreFailed", kCore, Failure::failedWithoutReason, "native transport core publisher failed"},
        FailureCase{"coreConnectedAsReceiver", kCore, Failure::connectedAsReceiver,
                    "native transport core connected in unexpected mode relay_receiver"},
        FailureCase{"coreTimeout", kCore, Failure::noConnectionWithinEightSeconds,
                    "native_transport_core timeout after 8.0s"},
        FailureCase{"libraryCannotCreate", kLibrary, Failure::cannotCreate,
                    "native relay publisher library create failed"},
        FailureCase{"libraryConnectRefused", kLibrary, Failure::connectRefused,
                    "native relay publisher library connect could not start"},
        FailureCase{"libraryDisconnected", kLibrary, Failure::disconnectedWithoutReason,
                    "native relay publisher library publisher disconnected"},
        FailureCase{"libraryFailedWithReason", kLibrary, Failure::failedWithReason, "relay rejected authentication"},
        FailureCase{"libraryFailed", kLibrary, Failure::failedWithoutReason,
                    "native relay publisher library publisher failed"},
        FailureCase{"libraryTimeout", kLibrary, Failure::noConnectionWithinEightSeconds,
                    "legacy_relay_publisher timeout after 8.0s"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two counts run side by side. A connection resets the attempts, so the limit of three starts
// again, but a short one leaves the failure streak. The first failure is streak 1; the next three
// retries have streaks 2, 3 and 4 and wait 2, 4 and 8 s, hence "3/3" together with "streak 4".
TEST_F(NativeBackendTest, ThreeFailedAttemptsGiveUpAndAConnectionResetsTheCount) {
  make();
  connect();
  core().report(NativeTransportState::failed);
  loop.advance(1s);
  core().report(NativeTransportState::connected);  // the retry gets through: the session's first
  loop.runUntilIdle();
  EXPECT_EQ(transport->state(), QUICRelayState::connected);
  // The callback announces a return to connected within a session, and this session had not been
  // connected before.
  EXPECT_EQ(reconnected, 0);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    core().report(NativeTransportState::failed);
    // Longer than the longest delay, 8 s, so a waiting retry starts. It also outlasts the 8 s
    // timer of a retry that gets no report, so one round may use up more than one attempt; reports
    // in later rounds then reach a bridge already let go.
    loop.advance(30s);
  }
  EXPECT_TRUE(logged("QUIC relay reconnect attempt 3/3 in 8.00s (failure streak 4)"));
  EXPECT_TRUE(logged("QUIC relay exhausted 3 reconnect attempts, giving up"));
  EXPECT_EQ(transport->state(), QUICRelayState::failed);
  // The first attempt, the retry that connected, and the three retries after it: 1 + 1 + 3 = 5.
  EXPECT_EQ(transport->connectAttempts(), 5u);
  EXPECT_EQ(transport->fallbackReason(), "native transport core publisher failed");
}

// A bridge that was let go (replaced, disconnected) may still report from
// its threads: reports and events of its generation change nothing.
TEST_F(NativeBackendTest, ReportsAndEventsOfAReplacedSessionChangeNothing) {
  connectCore();
  const auto old = cores.back();
  // Copies taken while the handlers are still installed stand for a library thread that fetched
  // its handler just before it was cleared. Clearing alone cannot stop such a call, so the
  // transport must recognise the old generation itself.
  const auto staleState = old->onState;
  const auto staleEvent = old->onEventHandler;
  int recoveries = 0;
  transport->setOnRecoveryKeyframeRequired([&] { ++recoveries; });
  transport->updatePublisherToken("fresh-token");
  // The replacement is made inside updatePublisherToken, before the loop runs, so the late calls
  // below arrive while the new session is current.
  EXPECT_EQ(cores.size(), 2u);
  EXPECT_EQ(old->handlersCleared, 1);
  EXPECT_FALSE(old->disconnectedWithHandlerSet);
  staleState(NativeTransportState::failed, NativeTransportMode::idle, "late");
  staleEvent({NativeTransportEventType::keyframeRequest, core::makeSharedBytes(std::vector<std::uint8_t>{'x'})});
  loop.runUntilIdle();
  // A late failure taken for the new session's would give reconnecting here, and "late" as the
  // reason.
  EXPECT_EQ(transport->state(), QUICRelayState::connecting);
  EXPECT_EQ(transport->fallbackReason(), std::nullopt);
  EXPECT_EQ(recoveries, 0);
  EXPECT_EQ(core().connects.back().token, "fresh-token");

  transport->disconnect();
  core().report(NativeTransportState::connected);
  // Runs past the 8 s timer of the second attempt, which was still connecting when it was
  // disconnected. Neither that timer nor the report may bring the session back.
  loop.advance(10s);
  EXPECT_EQ(transport->state(), QUICRelayState::disconnected);
}

// --- the core's events ---------------------------------------------------------------------------

TEST_F(NativeBackendTest, TheQueuesRecoveryRequestsAndViewersKeyframeRequestsReachTheirCallbacks) {
  connectCore();
  int recoveries = 0;
  std::vector<std::uint8_t> viewerRequests;
  transport->setOnRecoveryKeyframeRequired([&] { ++recoveries; });
  transport->setOnViewerKeyframeRequested([&](std::uint8_t stream) { viewerRequests.push_back(stream); });

  core().event(NativeTransportEventType::keyframeRequest, {'q', 'u', 'e', 'u', 'e', '_', 'a', 'g', 'e'});
  // These two bytes are not valid UTF-8, so they cannot serve as the reason; the log then says
  // queue_continuity. The request itself still counts.
  core().event(NativeTransportEventType::keyframeRequest, {0xFF, 0xFE});
  // A viewer's request is exactly three bytes: 0x06, 0x0A and the stream. The first payload
  // qualifies and gives stream 2; the others are too short, too long, or wrong in the second or
  // the first byte.
  for (const Bytes& control : {Bytes{0x06, 0x0A, 0x02}, Bytes{0x06, 0x0A}, Bytes{0x06, 0x0A, 0x02, 0x00},
                               Bytes{0x06, 0x0B, 0x02}, Bytes{0x07, 0x0A, 0x02}}) {
    core().event(NativeTransportEventType::control, control);
  }
  // Right bytes in the wrong kind of event: stream 3 must not show up among the requests.
  core().event(NativeTransportEventType::video, {0x06, 0x0A, 0x03});
  loop.runUntilIdle();
  EXPECT_EQ(recoveries, 2);
  EXPECT_TRUE(logged("QUIC relay V3 queue requested recovery keyframe: queue_age"));
  EXPECT_TRUE(logged("QUIC relay V3 queue requested recovery keyframe: queue_continuity"));
  EXPECT_EQ(viewerRequests, std::vector<std::uint8_t>{2});
}

// --- sending and counters ----------------------------------------------------------------------------

TEST_F(NativeBackendTest, RecordsGoToTheCoreUnchangedAndItsCountersAreTheTransports) {
  connectCore();
  EXPECT_TRUE(transport->sendRawPacket(Bytes{0x03, 1, 2}));
  transport->sendVideoFrame(Bytes(10, 0xAB), true, 90000, 7);
  EXPECT_TRUE(transport->sendSideband(0x02, Bytes{'x'}));
  // The records are there without running the loop, so sends go to the core directly.
  ASSERT_EQ(core().sent.size(), 3u);
  EXPECT_EQ(core().sent[0], (Bytes{0x03, 1, 2}));
  // A 25-byte video header plus 10 payload bytes. There is no length prefix, which the transport's
  // own persistent streams do add.
  EXPECT_EQ(core().sent[1].size(), 35u);
  EXPECT_EQ(core().sent[2], (Bytes{0x04, 0x02, 'x'}));

  NativeTransportStats stats;
  stats.state = NativeTransportState::connected;
  stats.videoFramesSent = 5;
  stats.audioFramesSent = 4;
  stats.sidebandMessagesSent = 3;
  stats.controlMessagesSent = 2;
  stats.bytesSent = 9000;
  stats.queueDrops = 6;
  // 2 to the power of 40 does not fit the int that pendingSends() returns, so the largest int is
  // expected, not a wrapped value.
  stats.queueDepth = std::uint64_t{1} << 40;  // beyond an int: clamped
  stats.queueBytes = 777;
  stats.queueHighWater = 88;
  core().stats_ = stats;
  // The sum of the four kinds: 5 video, 4 audio, 3 sideband and 2 control.
  EXPECT_EQ(transport->framesSent(), 14u);
  EXPECT_EQ(transport->bytesSent(), 9000u);
  EXPECT_EQ(transport->backpressureDrops(), 6u);
  EXPECT_EQ(transport->pendingSends(), std::numeric_limits<int>::max());
  EXPECT_EQ(transport->pendingSendBytes(), 777u);
  EXPECT_EQ(transport->pendingSendHighWater(), 88u);
  EXPECT_EQ(transport->nativeDiagnosticsJSON(), R"({"state":"connected"})");
  // The core's statistics do not tell what the relay acknowledged.
  EXPECT_EQ(transport->unacknowledgedBytes(), std::nullopt);

  // A refusal while the core still holds its session loses the record only...
  core().acceptSends = false;
  EXPECT_FALSE(transport->sendRawPacket(Bytes{0x03}));
  loop.runUntilIdle();
  EXPECT_EQ(transport->state(), QUICRelayState::connected);
  // ...one after the session ended is the end of the attempt.
  core().stats_.state = NativeTransportState::failed;
  // No report was raised; the transport learns of the end by reading the core's state after the
  // refused send.
  EXPECT_FALSE(transport->sendRawPacket(Bytes{0x03}));
  loop.runUntilIdle();
  EXPECT_EQ(transport->state(), QUICRelayState::reconnecting);
  EXPECT_EQ(transport->fallbackReason(), "native transport core send unavailable: native transport send failed");
  // The core was let go with the failed attempt, so there is no session left to describe.
  EXPECT_EQ(transport->nativeDiagnosticsJSON(), std::nullopt);
}

TEST_F(NativeBackendTest, TheLibraryTakesRecordsAndReportsItsCounters) {
  environment = {{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}, {"QEL_NATIVE_RELAY_LIBRARY", "on"}};
  make();
  connect();
  ASSERT_EQ(libraries.size(), 1u);
  EXPECT_EQ(library().connects[0].url, "quic://relay.example:5001");
  EXPECT_EQ(library().connects[0].capacity, 240u);
  library().report(QUICRelayState::connecting);
  library().report(QUICRelayState::connected);
  loop.runUntilIdle();
  ASSERT_EQ(transport->state(), QUICRelayState::connected);
  EXPECT_EQ(transport->carrierLabel(), "quic_relay_v3_native_library_persistent_stream");
  EXPECT_EQ(transport->transportEngine(), "native_relay_publisher");

  EXPECT_TRUE(transport->sendRawFrame(Bytes{0x01, 2, 3}));
  EXPECT_EQ(library().sent, (std::vector<Bytes>{Bytes{0x01, 2, 3}}));
  // Filled by position, with distinct values so that a mixed-up field shows. The checks expect 9
  // frames, not the 10 before it, then 8000 bytes, 7 drops, 6 pending records, 500 pending bytes
  // and a high-water mark of 40.
  library().snapshot = {QUICRelayState::connected, 10, 9, 8000, 7, 6, 500, 40, 1};
  EXPECT_EQ(transport->framesSent(), 9u);
  EXPECT_EQ(transport->bytesSent(), 8000u);
  EXPECT_EQ(transport->backpressureDrops(), 7u);
  EXPECT_EQ(transport->pendingSends(), 6);
  EXPECT_EQ(transport->pendingSendBytes(), 500u);
  EXPECT_EQ(transport->pendingSendHighWater(), 40u);
  // Absent even while connected: this bridge offers no diagnostics call, unlike the core's.
  EXPECT_EQ(transport->nativeDiagnosticsJSON(), std::nullopt);
  EXPECT_EQ(transport->unacknowledgedBytes(), std::nullopt);

  library().acceptSends = false;
  // The refusal alone would lose just the record; the ended state in the snapshot turns it into a
  // failed attempt. As send returns a bare false, the reason has no error text after it.
  library().snapshot.state = QUICRelayState::disconnected;
  EXPECT_FALSE(transport->sendRawPacket(Bytes{0x03}));
  loop.runUntilIdle();
  EXPECT_EQ(transport->state(), QUICRelayState::reconnecting);
  EXPECT_EQ(transport->fallbackReason(), "native relay publisher library send unavailable");
}

}  // namespace
}  // namespace qel::transport::testing
