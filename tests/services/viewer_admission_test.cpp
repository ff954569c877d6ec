#include "services/viewer_admission.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_http_transport.hpp"
#include "platform/data/http_date.hpp"
#include "platform/runtime/sleep.hpp"
#include "services/service_replies.hpp"
#include "service_test_support.hpp"

namespace qel::services {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using test::FakeHttpTransport;
using Kind = ConnectionError::Kind;

const char* const kAdmitted = R"({"token":"lk","server_url":"wss://lk.example"})";

bool isProbe(const HttpRequest& request) { return request.method == "GET"; }

class ViewerAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // A fresh client, admission and record (rows of a table share the loop).
  void reset() {
    probes = connects = waits = 0;
    probeTimes.clear();
    connectTimes.clear();
    jitter = 0;
    probeAnswer = [](int) { return FakeHttpTransport::reply(200, R"({"hasSession":true})"); };
    connectAnswer = [](int) { return FakeHttpTransport::reply(200, kAdmitted); };
    http = std::make_shared<FakeHttpTransport>();
    service = ConnectionService::create(loop, "https://svc.example", 10, http);
    admission = ViewerAdmission::create(loop);
    admission->setJitterSource([this] { return jitter; });
    http->responder = [this](const HttpRequest& request) -> std::optional<HttpOutcome> {
      (isProbe(request) ? probeTimes : connectTimes).push_back(elapsed());
      if (isProbe(request)) {
        ++probes;
        return probeAnswer(probes);
      }
      ++connects;
      return connectAnswer(connects);
    };
  }

  double elapsed() const {
    return std::chrono::duration<double>(loop.clocks().monotonicNow() - start).count();
  }

  ViewerAdmission::Arguments arguments(std::string roomKey = "room-a") {
    ViewerAdmission::Arguments args;
    args.connectionService = service;
    args.roomKey = std::move(roomKey);
    args.role = "player";
    args.streamCode = "code";
    args.onWaiting = [this] { ++waits; };
    return args;
  }

  platform::Task<ServiceResult<RoomInfo>> startAdmission(ViewerAdmission::Arguments args) {
    auto task = platform::spawn(loop, admission->admit(std::move(args)));
    loop.runUntilIdle();
    return task;
  }

  ServiceResult<RoomInfo> admit(ViewerAdmission::Arguments args) {
    auto task = startAdmission(std::move(args));
    task.join();
    return *task.result();
  }

  platform::ManualExecutor loop;
  const platform::MonotonicClock::time_point start = loop.clocks().monotonicNow();
  std::shared_ptr<FakeHttpTransport> http;
  std::shared_ptr<ConnectionService> service;
  std::shared_ptr<ViewerAdmission> admission;
  double jitter = 0;
  int probes = 0, connects = 0, waits = 0;
  std::vector<double> probeTimes, connectTimes;
  std::function<HttpOutcome(int)> probeAnswer;
  std::function<HttpOutcome(int)> connectAnswer;
};

TEST_F(ViewerAdmissionTest, WaitsForALiveSessionWithAGrowingBackoff) {
  probeAnswer = [](int n) { return FakeHttpTransport::reply(200, n <= 5 ? R"({"hasSession":false})" : R"({"hasSession":true})"); };
  const auto result = admit(arguments());
  ASSERT_TRUE(result);
  EXPECT_EQ(probeTimes, (std::vector<double>{0, 2, 6, 14, 29, 44}));
  EXPECT_EQ(connectTimes, (std::vector<double>{44}));
  EXPECT_EQ(waits, 5);
  EXPECT_FALSE(admission->isAdmitting());
}

TEST_F(ViewerAdmissionTest, ServiceHintsSetTheWaits) {
  struct Row {
    const char* what;
    std::function<HttpOutcome()> refusal;
    double jitter;
    std::string roomKey;
    std::vector<double> connectTimes;
    double tolerance = 1e-6;
  };
  const auto fixed = [](HttpOutcome outcome) { return [outcome] { return outcome; }; };
  const auto waiting = [](HttpHeaders headers) {
    return FakeHttpTransport::reply(503, R"({"code":"RELAY_UNAVAILABLE","reason":"waiting_for_streamer"})",
                                    std::move(headers));
  };
  const Row rows[] = {
      {"rate limited, no header", fixed(FakeHttpTransport::reply(429)), 1.0, "room-a", {0, 66, 132}},
      {"rate limited, no header, lowest jitter", fixed(FakeHttpTransport::reply(429)), 0.0, "room-a", {0, 60, 120}},
      {"Retry-After 0", fixed(FakeHttpTransport::reply(429, "", {{"Retry-After", "0"}})), 1.0, "room-a",
       {0, 2.2, 6.6}},
      // A date read as a whole second: up to a second short of the hour.
      {"Retry-After an hour ahead",
       [this] {
         return FakeHttpTransport::reply(
             429, "", {{"Retry-After", platform::formatHttpDate(loop.clocks().wallNow() + 1h)}});
       },
       0.0, "room-a", {0, 3600, 7200}, 1.0},
      {"waiting, hint 5", fixed(waiting({{"Retry-After", "5"}})), 0.0, "room-a", {0, 5, 15, 30}},
      {"waiting, blank room key", fixed(waiting({})), 0.0, " \n", {0, 60, 180, 300}},
  };
  for (const auto& row : rows) {
    reset();
    jitter = row.jitter;
    const std::size_t refusals = row.connectTimes.size() - 1;
    connectAnswer = [&row, refusals](int n) {
      return static_cast<std::size_t>(n) <= refusals ? row.refusal() : FakeHttpTransport::reply(200, kAdmitted);
    };
    const auto startedAt = elapsed();
    const auto result = admit(arguments(row.roomKey));
    ASSERT_TRUE(result) << row.what;
    ASSERT_EQ(connectTimes.size(), row.connectTimes.size()) << row.what;
    for (std::size_t i = 0; i < connectTimes.size(); ++i) {
      EXPECT_NEAR(connectTimes[i] - startedAt, row.connectTimes[i], row.tolerance) << row.what << " connect " << i;
    }
    EXPECT_EQ(probes, row.roomKey == "room-a" ? static_cast<int>(row.connectTimes.size()) : 0) << row.what;
  }
}

TEST_F(ViewerAdmissionTest, AHintBeyondADayWaitsADayAndNoMore) {
  jitter = 1.0;
  connectAnswer = [](int n) {
    return n == 1 ? FakeHttpTransport::reply(429, "", {{"Retry-After", "4294967295"}})
                  : FakeHttpTransport::reply(200, kAdmitted);
  };
  auto task = startAdmission(arguments());
  loop.advance(std::chrono::seconds(95'039));
  EXPECT_EQ(connects, 1);
  loop.advance(1s);
  EXPECT_EQ(connects, 2);
  ASSERT_TRUE(task.isDone());
  EXPECT_TRUE(*task.result());
}

TEST_F(ViewerAdmissionTest, OtherRefusalsEndTheAdmissionAtOnce) {
  struct Row {
    HttpOutcome refusal;
    Kind kind;
  };
  const Row rows[] = {
      {FakeHttpTransport::reply(401, R"({"code":"PASSWORD_REQUIRED"})"), Kind::passwordRequired},
      {FakeHttpTransport::reply(401, R"({"code":"INVALID_PASSWORD"})"), Kind::invalidPassword},
      {FakeHttpTransport::reply(401, R"({"code":"STREAM_CODE"})"), Kind::serverError},
      {FakeHttpTransport::reply(503, R"({"code":"RELAY_UNAVAILABLE"})"), Kind::relayUnavailable},
  };
  for (const auto& row : rows) {
    reset();
    connectAnswer = [&row](int) { return row.refusal; };
    EXPECT_EQ(test::connectionErrorOf(admit(arguments())).kind, row.kind);
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(waits, 0);
  }
  reset();
  connectAnswer = [](int) { return FakeHttpTransport::reply(400, R"({"code":"WATERMARK_ENFORCEMENT_UNAVAILABLE"})"); };
  const auto watermark = admit(arguments());
  ASSERT_FALSE(watermark);
  EXPECT_NE(errorAs<core::ViewerWatermarkPolicyError>(watermark.error()), nullptr);

  reset();
  probeAnswer = [](int) { return FakeHttpTransport::reply(500); };
  EXPECT_EQ(test::connectionErrorOf(admit(arguments())).status, 500);
  EXPECT_EQ(connects, 0);
}

TEST_F(ViewerAdmissionTest, AStreamCodeSourceGetsOneRefreshAfterAnUnauthorisedConnect) {
  std::vector<std::pair<std::string, bool>> asked;
  auto args = arguments();
  args.streamCodeSource = [&asked](std::string role, bool refresh) -> asio::awaitable<ServiceResult<std::string>> {
    asked.emplace_back(role, refresh);
    co_return refresh ? "fresh-code" : "old-code";
  };
  connectAnswer = [](int n) { return n == 1 ? FakeHttpTransport::reply(401) : FakeHttpTransport::reply(200, kAdmitted); };
  ASSERT_TRUE(admit(args));
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{"player", false}, {"player", true}}));
  EXPECT_EQ(probes, 1);  // no probe before the refreshed connect
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(test::bodyOf(http->lastRequest())["stream_code"], "fresh-code");

  reset();
  connectAnswer = [](int) { return FakeHttpTransport::reply(401); };
  EXPECT_EQ(test::connectionErrorOf(admit(args)).status, 401);
  EXPECT_EQ(connects, 2);
}

TEST_F(ViewerAdmissionTest, CancelDuringAWaitEndsWithoutAnotherCallback) {
  connectAnswer = [](int) { return FakeHttpTransport::reply(429); };
  auto task = startAdmission(arguments());
  loop.advance(10s);
  ASSERT_EQ(waits, 1);
  admission->cancel();
  loop.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  EXPECT_TRUE(isCancellation(task.result()->error()));
  loop.advance(600s);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(connects, 1);
  EXPECT_FALSE(admission->isAdmitting());
}

TEST_F(ViewerAdmissionTest, ASecondAdmitReplacesTheFirstWithAFreshBackoff) {
  connectAnswer = [](int n) { return n <= 2 ? FakeHttpTransport::reply(429) : FakeHttpTransport::reply(200, kAdmitted); };
  auto first = startAdmission(arguments());
  loop.advance(61s);  // the first has been refused twice: its next wait would be 60 s again, at 60 s
  ASSERT_EQ(connects, 2);
  connectAnswer = [](int n) {
    return n == 3 ? FakeHttpTransport::reply(503, R"({"code":"RELAY_UNAVAILABLE","reason":"waiting_for_streamer"})")
                  : FakeHttpTransport::reply(200, kAdmitted);
  };
  auto second = startAdmission(arguments("room-b"));
  ASSERT_TRUE(first.isDone());
  EXPECT_TRUE(isCancellation(first.result()->error()));
  second.join();
  ASSERT_TRUE(*second.result());
  EXPECT_NEAR(connectTimes.back() - connectTimes[2], 2.0, 1e-9);  // a fresh backoff starts at the floor
  EXPECT_FALSE(admission->isAdmitting());
}

TEST_F(ViewerAdmissionTest, AdmitFromACancelledTaskLeavesTheRunningAdmissionAlone) {
  connectAnswer = [](int) { return FakeHttpTransport::reply(429); };
  auto running = startAdmission(arguments());
  auto late = platform::spawn(loop, [this]() -> asio::awaitable<ServiceResult<RoomInfo>> {
    auto wait = platform::sleepFor(loop, 1h);
    try {
      co_await std::move(wait);
    } catch (const std::system_error&) {
    }
    // Still cancelled, but able to call in: admit itself must notice.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto op = admission->admit(arguments("room-b"));
    co_return co_await std::move(op);
  });
  loop.runUntilIdle();
  late.cancel();
  loop.runUntilIdle();
  ASSERT_TRUE(late.isDone());
  ASSERT_TRUE(late.result());
  EXPECT_TRUE(isCancellation(late.result()->error()));
  EXPECT_FALSE(running.isDone());
  EXPECT_TRUE(admission->isAdmitting());
  admission->cancel();
  loop.runUntilIdle();
}

TEST_F(ViewerAdmissionTest, CancellingTheCallerCancelsTheAdmission) {
  connectAnswer = [](int) { return FakeHttpTransport::reply(429); };
  auto task = startAdmission(arguments());
  task.cancel();
  loop.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  ASSERT_TRUE(task.result());
  EXPECT_TRUE(isCancellation(task.result()->error()));
  EXPECT_FALSE(admission->isAdmitting());
  loop.advance(600s);
  EXPECT_EQ(connects, 1);
}

TEST_F(ViewerAdmissionTest, AnInactiveAdmissionPausesBeforeItsNextRequest) {
  connectAnswer = [](int n) { return n == 1 ? FakeHttpTransport::reply(429) : FakeHttpTransport::reply(200, kAdmitted); };
  auto task = startAdmission(arguments());
  admission->isActive().set(false);
  loop.advance(600s);
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(probes, 1);
  EXPECT_FALSE(task.isDone());
  admission->isActive().set(true);
  task.join();
  ASSERT_TRUE(*task.result());
  EXPECT_EQ(connectTimes.back(), 600);
}

TEST(ViewerAdmissionBackoffTest, FloorsCapsAndJitter) {
  struct Row {
    bool hasRoomKey;
    double hint;
    std::vector<double> bases;
  };
  const Row rows[] = {
      {true, 2, {2, 4, 8, 15, 15}},
      {true, 5, {5, 10, 15, 15}},
      {true, 60, {60, 60, 60}},
      {false, 60, {60, 120, 120}},
      {true, 0.5, {2, 4}},
      {true, std::nan(""), {2, 4}},
      {true, 1e12, {kLongestRetryAfterSeconds, kLongestRetryAfterSeconds}},
  };
  for (const auto& row : rows) {
    ViewerAdmissionBackoff backoff;
    for (const double base : row.bases) {
      ViewerAdmissionBackoff copy = backoff;
      EXPECT_DOUBLE_EQ(copy.nextDelay(row.hasRoomKey, row.hint, 1.0), base * 1.1);
      EXPECT_DOUBLE_EQ(backoff.nextDelay(row.hasRoomKey, row.hint, 0.0), base);
    }
  }
  for (int i = 0; i < 1000; ++i) {
    const double j = ViewerAdmission::systemJitter();
    ASSERT_GE(j, 0.0);
    ASSERT_LE(j, 1.0);
  }
}

}  // namespace
}  // namespace qel::services
