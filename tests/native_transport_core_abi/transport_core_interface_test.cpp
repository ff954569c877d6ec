// The function interface on its own: argument checks and their order, the
// busy and policy rules, sends outside the connected state, the signalling
// echo, the direct request, and the callbacks' thread and lifetime rules.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "abi_test_support.hpp"
#include "qel_native_transport_core.h"
#include "platform/data/json_object_reader.hpp"

namespace qel::abi_test {
namespace {

// Nothing listens here: a publisher stays "connecting" until its connect
// deadline, long after these tests are done with it.
constexpr const char* kSilentRelay = "https://127.0.0.1:9";

// Calls the C functions directly, mostly without a relay, to pin down their return codes, their
// counters and when callbacks run. A connect first checks its arguments and the handle's state and
// answers with a code at once; whatever the session finds out later comes as a state report from
// another thread. Tests therefore read synchronous reports without waiting, and wait for those of
// a session. Where a raw context pointer is registered, the context has to stay alive until the
// callbacks are cleared or the handle is destroyed.
TEST(TransportCoreInterfaceTest, NullHandleIsToleratedEverywhere) {
  const std::uint8_t byte = 1;
  native_transport_core_stats stats{};
  EXPECT_EQ(native_transport_core_connect_relay_publisher(nullptr, "u", "t", "r", 0), -1);
  EXPECT_EQ(native_transport_core_connect_relay_receiver(nullptr, "u", "t", "r"), -1);
  EXPECT_EQ(native_transport_core_connect_direct_p2p(nullptr), -1);
  EXPECT_FALSE(native_transport_core_set_relay_queue_policy(nullptr, 0));
  EXPECT_FALSE(native_transport_core_send_video_packet(nullptr, &byte, 1));
  EXPECT_FALSE(native_transport_core_send_raw_packet(nullptr, &byte, 1));
  EXPECT_FALSE(native_transport_core_accept_inbound_signaling(nullptr, &byte, 1));
  EXPECT_FALSE(native_transport_core_get_stats(nullptr, &stats));
  EXPECT_EQ(native_transport_core_copy_stats_json(nullptr), nullptr);
  native_transport_core_set_state_callback(nullptr, nullptr, nullptr);
  native_transport_core_set_event_callback(nullptr, nullptr, nullptr);
  native_transport_core_clear_callbacks(nullptr);
  native_transport_core_disconnect(nullptr);
  native_transport_core_string_free(nullptr);
  native_transport_core_destroy(nullptr);
}

TEST(TransportCoreInterfaceTest, TextsAreCheckedUrlTokenRoomInThatOrder) {
  Handle h;
  // 0xC3 opens a two-byte UTF-8 sequence, and the terminator after it cannot continue one, so the
  // text is invalid.
  const char badUtf8[] = {'r', static_cast<char>(0xC3), '\0'};
  // All three texts are null here, yet the answer is -2: the first failing check decides. Likewise
  // a null token hides the null room two lines below.
  EXPECT_EQ(native_transport_core_connect_relay_publisher(h.handle, nullptr, nullptr, nullptr, 0), -2);
  EXPECT_EQ(native_transport_core_connect_relay_publisher(h.handle, badUtf8, "t", "r", 0), -2);
  // "u" passes because only the text is checked at this point. Whether it can be used as a relay
  // URL is found out by the session.
  EXPECT_EQ(native_transport_core_connect_relay_publisher(h.handle, "u", nullptr, nullptr, 0), -3);
  EXPECT_EQ(native_transport_core_connect_relay_publisher(h.handle, "u", "t", badUtf8, 0), -4);
  EXPECT_EQ(native_transport_core_connect_relay_receiver(h.handle, "u", badUtf8, nullptr), -3);
  EXPECT_EQ(native_transport_core_connect_relay_receiver(h.handle, "u", "t", nullptr), -4);
  // A refused connect changes nothing.
  EXPECT_TRUE(h.recorder.states().empty());
  EXPECT_EQ(h.stats().connectAttempts, 0u);
  EXPECT_EQ(h.stats().state, 0);
}

TEST(TransportCoreInterfaceTest, BusyWhileConnectingAndPolicyRules) {
  Handle h;
  // Policies 0 and 1 are accepted in this test, and 2 is out of range.
  EXPECT_FALSE(native_transport_core_set_relay_queue_policy(h.handle, 2));
  EXPECT_TRUE(native_transport_core_set_relay_queue_policy(h.handle, 1));
  EXPECT_NE(h.json().find("\"queuePolicy\":\"media-aware\""), std::string::npos);

  ASSERT_EQ(native_transport_core_connect_relay_publisher(h.handle, kSilentRelay, "token", "room", 0), 0);
  // The first connect is still pending, so a second is turned away with -5, whichever role it asks
  // for.
  EXPECT_EQ(native_transport_core_connect_relay_publisher(h.handle, kSilentRelay, "token", "room", 0), -5);
  EXPECT_EQ(native_transport_core_connect_relay_receiver(h.handle, kSilentRelay, "token", "room"), -5);
  EXPECT_FALSE(native_transport_core_set_relay_queue_policy(h.handle, 0));
  EXPECT_NE(h.json().find("\"queuePolicy\":\"media-aware\""), std::string::npos);
  // Still 1 after three connect calls: the two refused as busy were not counted, and neither state
  // nor mode moved.
  EXPECT_EQ(h.stats().connectAttempts, 1u);
  EXPECT_EQ(h.stats().state, 1);
  EXPECT_EQ(h.stats().mode, 1);

  // Sends are refused while connecting, for empty data and after a
  // disconnect.
  const std::uint8_t record[] = {1, 2, 3};
  EXPECT_FALSE(native_transport_core_send_video_packet(h.handle, record, sizeof record));
  EXPECT_FALSE(native_transport_core_send_video_packet(h.handle, record, 0));
  // A null pointer with a non-zero length is refused, not read.
  EXPECT_FALSE(native_transport_core_send_metadata(h.handle, nullptr, 3));
  native_transport_core_disconnect(h.handle);
  EXPECT_FALSE(native_transport_core_send_raw_packet(h.handle, record, sizeof record));
  // The same call failed while the session was connecting. After the disconnect the policy may
  // change again.
  EXPECT_TRUE(native_transport_core_set_relay_queue_policy(h.handle, 0));
}

TEST(TransportCoreInterfaceTest, DisconnectReportsOnCallerThreadAndSilencesTheOldSession) {
  Handle h;
  const auto caller = std::this_thread::get_id();
  ASSERT_EQ(native_transport_core_connect_relay_publisher(h.handle, kSilentRelay, "token", "room", 0), 0);
  native_transport_core_disconnect(h.handle);
  auto states = h.recorder.states();
  // There is no wait before this, so both reports must have been made inside the two calls, which
  // the thread checks below confirm.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].reason, "connecting relay publisher");
  EXPECT_EQ(states[0].thread, caller);
  EXPECT_EQ(states[1].state, 0);
  EXPECT_EQ(states[1].mode, 0);
  EXPECT_EQ(states[1].reason, "disconnect requested");
  EXPECT_EQ(states[1].thread, caller);

  // The stopped session ends normally, which would say "disconnected" if it
  // were still current. A later session's own end is reported.
  ASSERT_EQ(native_transport_core_connect_relay_receiver(h.handle, kSilentRelay, "", "room"), 0);
  ASSERT_TRUE(h.recorder.waitForState(4, "subscriber auth token and room name are required"));
  // Once the tasks are joined no report can still be on its way, so the count below is final. A
  // late "disconnected" from the first session would make it five.
  native_transport_core_destroy(h.handle);  // joins every task of the runtime
  // Replaces the destroyed handle, so that h does not go on holding a dead pointer.
  h.handle = native_transport_core_create();
  states = h.recorder.states();
  // The four are the publisher's connecting and disconnect reports, then the receiver's connecting
  // report and its failure.
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[2].reason, "connecting relay receiver");
  EXPECT_NE(states[3].thread, caller);
}

TEST(TransportCoreInterfaceTest, FailedSessionReportsFromWorkerAndCanConnectAgain) {
  Handle h;
  // "relay" is valid text, so the call returns 0 and the bad URL is reported by the session from
  // its own thread.
  ASSERT_EQ(native_transport_core_connect_relay_publisher(h.handle, "relay", "token", "room", 0), 0);
  ASSERT_TRUE(h.recorder.waitForState(4, "invalid relay URL"));
  const auto failed = h.recorder.states().back();
  EXPECT_EQ(failed.mode, 1);
  EXPECT_NE(failed.thread, std::this_thread::get_id());
  EXPECT_NE(h.json().find("\"fallbackReason\":\"invalid relay URL\""), std::string::npos);

  // State 4 does not count as busy, so no disconnect is needed first. The receiver adds one to the
  // port, and 65535 + 1 = 65536 does not fit in 16 bits.
  ASSERT_EQ(native_transport_core_connect_relay_receiver(h.handle, "https://127.0.0.1:65535", "token", "room"), 0);
  ASSERT_TRUE(h.recorder.waitForState(4, "relay subscriber port cannot be incremented"));
  EXPECT_EQ(h.recorder.states().back().mode, 2);
  // The receiver's own attempts are counted by the session, the publisher's
  // by the interface.
  EXPECT_EQ(h.stats().connectAttempts, 1u);
}

TEST(TransportCoreInterfaceTest, ReceiverWithEmptyTokenFailsBeforeConnecting) {
  Handle h;
  // An empty token is not the -3 case: the argument check lets it through, and the session then
  // refuses it without dialling.
  ASSERT_EQ(native_transport_core_connect_relay_receiver(h.handle, kSilentRelay, "", "room"), 0);
  ASSERT_TRUE(h.recorder.waitForState(4, "subscriber auth token and room name are required"));
  EXPECT_EQ(h.stats().connectAttempts, 0u);
}

TEST(TransportCoreInterfaceTest, SignalingIsEchoedAndCountedWithoutCallback) {
  Handle h;
  native_transport_core_clear_callbacks(h.handle);
  const std::uint8_t message[] = {'h', 'i'};
  EXPECT_TRUE(native_transport_core_accept_inbound_signaling(h.handle, message, sizeof message));
  EXPECT_TRUE(native_transport_core_emit_outbound_signaling(h.handle, message, sizeof message));
  EXPECT_FALSE(native_transport_core_emit_outbound_signaling(h.handle, message, 0));
  const auto stats = h.stats();
  // The empty message was refused and left no trace in the counters. The emitted total of 2 is one
  // inbound plus one outbound, counted although no callback was set.
  EXPECT_EQ(stats.inboundSignalingMessages, 1u);
  EXPECT_EQ(stats.outboundSignalingMessages, 1u);
  EXPECT_EQ(stats.eventsEmitted, 2u);

  h.recorder.attach(h.handle);
  EXPECT_TRUE(native_transport_core_accept_inbound_signaling(h.handle, message, sizeof message));
  // Read without a wait: the echo reaches the event callback before the accepting call returns.
  const auto events = h.recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 7);
  EXPECT_EQ(events[0].bytes, (Bytes{'h', 'i'}));
}

TEST(TransportCoreInterfaceTest, DirectRequestFailsWithoutTouchingTheRunningSession) {
  Handle h;
  ASSERT_EQ(native_transport_core_connect_relay_publisher(h.handle, kSilentRelay, "token", "room", 0), 0);
  // The request both returns -6 and makes a failure report of its own, in mode 3, after the
  // publisher's connecting report.
  EXPECT_EQ(native_transport_core_connect_direct_p2p(h.handle), -6);
  const auto states = h.recorder.states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].state, 4);
  EXPECT_EQ(states[1].mode, 3);
  EXPECT_NE(states[1].reason.find("direct P2P path manager is not enabled in this transport core"), std::string::npos);
  EXPECT_NE(h.json().find("not enabled in this transport core"), std::string::npos);
  // The publisher is still there: the state says failed, so a new connect
  // is allowed and supersedes it.
  EXPECT_EQ(native_transport_core_connect_relay_publisher(h.handle, kSilentRelay, "token", "room", 0), 0);
}

// Reaches the callback through its void pointer, since a lambda passed as a C function pointer
// cannot capture anything.
struct ClearingContext {
  native_transport_core_handle* handle = nullptr;
  std::atomic<int> calls{0};
  std::atomic<bool> completed{false};
};

TEST(TransportCoreInterfaceTest, ClearCallbacksInsideACallbackReturnsAtOnce) {
  Handle h;
  // Declared after h and so destroyed before it. That is fine only because the callback has
  // cleared itself by the end of the test.
  ClearingContext context{h.handle};
  native_transport_core_set_state_callback(
      h.handle,
      [](void* raw, std::uint8_t, std::uint8_t, const char*) {
        auto* context = static_cast<ClearingContext*>(raw);
        ++context->calls;
        // If clearing waited for running callbacks without exempting its own caller, it would wait
        // for itself here and completed would stay false.
        native_transport_core_clear_callbacks(context->handle);
        context->completed = true;
      },
      &context);
  // The first disconnect reports and the callback removes itself, so the second finds nobody to
  // tell and calls stays at 1.
  native_transport_core_disconnect(h.handle);
  native_transport_core_disconnect(h.handle);
  EXPECT_EQ(context.calls.load(), 1);
  EXPECT_TRUE(context.completed.load());
}

TEST(TransportCoreInterfaceTest, DestroyReportsNothingAndNoCallbackRunsAfterIt) {
  std::atomic<int> afterDestroy{0};
  std::atomic<bool> destroyed{false};
  struct Context {
    std::atomic<int>* afterDestroy;
    std::atomic<bool>* destroyed;
    std::atomic<int> reports{0};
  } context{&afterDestroy, &destroyed};
  // A plain handle lets the test choose the moment of destruction, while context is still alive to
  // record a late call.
  auto* handle = native_transport_core_create();
  ASSERT_NE(handle, nullptr);
  native_transport_core_set_state_callback(
      handle,
      [](void* raw, std::uint8_t, std::uint8_t, const char*) {
        auto* context = static_cast<Context*>(raw);
        ++context->reports;
        if (context->destroyed->load()) ++*context->afterDestroy;
      },
      &context);
  ASSERT_EQ(native_transport_core_connect_relay_receiver(handle, kSilentRelay, "token", "room"), 0);
  // At least one report is certain by now, because "connecting" is reported inside the connect
  // call.
  const int before = context.reports.load();
  native_transport_core_destroy(handle);
  // Set only once destroy has returned, so a callback that sees it true has run too late and is
  // counted.
  destroyed = true;
  EXPECT_GE(before, 1);
  EXPECT_EQ(afterDestroy.load(), 0);
}

TEST(TransportCoreInterfaceTest, NewHandleReportIsAllZeros) {
  Handle h;
  const auto json = h.json();
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(json.rfind("{\"state\":0,\"mode\":0,\"framesQueued\":0,", 0), 0u) << json;
  EXPECT_NE(json.find("\"fallbackReason\":null,\"currentWinner\":null,\"queuePolicy\":\"legacy\"}"), std::string::npos)
      << json;
  native_transport_core_stats* none = nullptr;
  EXPECT_FALSE(native_transport_core_get_stats(h.handle, none));
}

// Linux keeps one directory per thread here, with the thread's name in comm. A thread that ends
// between the listing and the open gives an empty name, which matches neither name counted below.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(TransportCoreInterfaceTest, RuntimeHasTwoNamedWorkersAndABlockingThread) {
  const auto count = [](const std::vector<std::string>& names, const std::string& name) {
    return std::count(names.begin(), names.end(), name);
  };
  // Taken before the handle exists, so threads with the same names left from elsewhere are
  // subtracted.
  const auto before = threadNames();
  Handle h;
  // Each thread names itself once it runs: wait for the names to appear.
  const auto until = std::chrono::steady_clock::now() + kBound;
  auto during = threadNames();
  // The loop stops at "at least" two workers and one blocking thread, or at the deadline. The
  // exact counts are checked afterwards on the last sample.
  while ((count(during, "qel-ntc-worker") - count(before, "qel-ntc-worker") < 2 ||
          count(during, "qel-ntc-block") - count(before, "qel-ntc-block") < 1) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
    during = threadNames();
  }
  EXPECT_EQ(count(during, "qel-ntc-worker") - count(before, "qel-ntc-worker"), 2);
  EXPECT_EQ(count(during, "qel-ntc-block") - count(before, "qel-ntc-block"), 1);
}

}  // namespace
}  // namespace qel::abi_test
