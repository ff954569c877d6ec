// The update feed client: version ordering, and the whole check against a
// feed served over loopback TLS, every way a feed can be right or wrong.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "services/fake_http_transport.hpp"
#include "services/update_feed_client.hpp"
#include "services/update_version.hpp"

#ifdef QEL_TEST_HAVE_LOCAL_SERVICE
#include "service/service_https_server.hpp"
#include "services/curl_http_transport.hpp"
#include "support/relay_identity.hpp"
#endif

namespace qel::services::update_feed_test {
namespace {

using Kind = UpdateCheckError::Kind;

UpdateVersion version(std::string_view text) {
  const auto parsed = UpdateVersion::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(UpdateVersion{});
}

TEST(UpdateVersionTest, OrdersReleasesAndPreReleases) {
  // Each row: lower < higher.
  const std::vector<std::pair<std::string, std::string>> ascending = {{"1.4", "1.4.1"},
                                                                      {"1.9.0", "1.10.0"},
                                                                      {"0.1.0", "1"},
                                                                      {"1.4.0-beta", "1.4.0"},
                                                                      {"1.4.0-beta.2", "1.4.0-beta.10"},
                                                                      {"1.4.0-beta.2", "1.4.0-beta.2.1"},
                                                                      {"1.4.0-9", "1.4.0-a"},
                                                                      {"1.4.0-alpha", "1.4.0-beta"},
                                                                      {"1.2.3.4", "1.2.3.5"},
                                                                      {"999999999", "999999999.0.0.1"}};
  for (const auto& [lower, higher] : ascending) {
    EXPECT_LT(version(lower), version(higher)) << lower << " < " << higher;
    EXPECT_GT(version(higher), version(lower)) << higher << " > " << lower;
  }
  EXPECT_EQ(version("1.4"), version("1.4.0.0"));
  EXPECT_EQ(version("1.4.0+build.7"), version("1.4.0"));
  EXPECT_EQ(version("1.4.0-rc.01"), version("1.4.0-rc.1"));
}

TEST(UpdateVersionTest, RefusesWhatIsNoVersion) {
  for (const std::string_view text : {"", "v1.4", "1..4", "1.4.", ".1", "1.4.0.0.0", "1 .4", "1.4-", "1.4-beta..1",
                                      "1.4-bet@", "1.4+", "1234567890", "-1", "1.4.0-beta+", "１.4"}) {
    EXPECT_FALSE(UpdateVersion::parse(text)) << "'" << text << "'";
  }
}

// What one check is expected to end with.
struct FeedCase {
  std::string name;
  int status = 200;
  std::string body;
  bool beta = false;
  std::optional<std::string> available;  // the version offered
  std::optional<Kind> error;
};

std::string item(std::string_view version, std::string_view channel = {},
                 std::string_view page = "https://example.com/releases/") {
  std::string text = R"({"version": ")" + std::string(version) + R"(", "releasePage": ")" + std::string(page) +
                     std::string(version) + R"(", "notes": "What is new.")";
  if (!channel.empty()) text += R"(, "channel": ")" + std::string(channel) + "\"";
  return text + "}";
}
std::string feed(const std::vector<std::string>& items) {
  std::string text = R"({"items": [)";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ",") + items[i];
  return text + "]}";
}

FeedCase offers(std::string name, std::string body, std::string version, bool beta = false) {
  FeedCase row{std::move(name), 200, std::move(body), beta, std::move(version), std::nullopt};
  return row;
}
FeedCase upToDate(std::string name, std::string body, bool beta = false) {
  return {std::move(name), 200, std::move(body), beta, std::nullopt, std::nullopt};
}
FeedCase fails(std::string name, std::string body, Kind kind, int status = 200) {
  return {std::move(name), status, std::move(body), false, std::nullopt, kind};
}

std::vector<FeedCase> feedCases() {
  const std::string stable = item("1.3.0");
  const std::string newer = item("1.4.0");
  const std::string beta = item("1.5.0-beta.1", "beta");
  std::string oversize = feed({newer});
  oversize.insert(oversize.size() - 1, std::string(UpdateFeedClient::kMaximumFeedBytes, ' '));
  return {
      offers("a newer version", feed({stable, newer}), "1.4.0"),
      upToDate("the same version", feed({item("1.3"), item("1.2.9")})),
      upToDate("no items", feed({})),
      upToDate("beta hidden without beta", feed({stable, beta})),
      offers("beta shown with it", feed({stable, newer, beta}), "1.5.0-beta.1", true),
      upToDate("another channel never", feed({stable, item("9.0.0", "nightly")}), true),
      fails("just over 1 MiB", oversize, Kind::feedTooLarge),
      fails("not JSON", "<rss>1.4.0</rss>", Kind::notJson),
      fails("no items member", R"({"version": "1.4.0"})", Kind::invalidFeed),
      fails("a version that is none", feed({item("1.4.0 final")}), Kind::invalidFeed),
      fails("a number for a version", R"({"items": [{"version": 2, "releasePage": "https://e.com/"}]})",
            Kind::invalidFeed),
      fails("an http release page", feed({stable, item("1.4.0", {}, "http://example.com/releases/")}),
            Kind::releasePageNotHttps),
      fails("a release page without a host", feed({item("1.4.0", {}, "https:///")}), Kind::releasePageNotHttps),
      fails("an http page on a hidden channel", feed({item("1.9.0", "beta", "http://example.com/")}),
            Kind::releasePageNotHttps),
      fails("a server error", feed({newer}), Kind::httpStatus, 503),
  };
}

void expectOutcome(const UpdateCheckOutcome& outcome, const FeedCase& row) {
  if (row.error) {
    ASSERT_FALSE(outcome) << row.name;
    EXPECT_EQ(outcome.error().kind, *row.error) << row.name << ": " << outcome.error().description();
    return;
  }
  ASSERT_TRUE(outcome) << row.name << ": " << outcome.error().description();
  ASSERT_EQ(outcome->has_value(), row.available.has_value()) << row.name;
  if (row.available) {
    EXPECT_EQ((*outcome)->version, *row.available) << row.name;
    EXPECT_EQ((*outcome)->releasePage, "https://example.com/releases/" + *row.available) << row.name;
    EXPECT_EQ((*outcome)->notes, "What is new.") << row.name;
  }
}

std::set<std::string> channels(bool beta) { return beta ? std::set<std::string>{"beta"} : std::set<std::string>{}; }

template <class T>
T run(platform::RunLoop& loop, asio::awaitable<T> work) {
  auto task = platform::spawn(loop, std::move(work));
  task.join();
  return task.result().value();
}

TEST(UpdateFeedClientTest, AnHttpFeedIsRefusedBeforeAnyRequest) {
  auto transport = std::make_shared<test::FakeHttpTransport>();
  platform::SerialQueue loop("qel.test.updates");
  const UpdateFeedClient client(transport, "1.3.0");
  for (const std::string url : {"http://updates.example.com/feed.json", "ftp://updates.example.com/feed.json",
                                "https:/feed.json", "updates.example.com/feed.json", ""}) {
    const auto outcome = run(loop, client.check(url, {}));
    ASSERT_FALSE(outcome) << url;
    EXPECT_EQ(outcome.error().kind, Kind::feedNotHttps) << url;
  }
  EXPECT_TRUE(transport->requests().empty());
}

TEST(UpdateFeedClientTest, AFailedTransferIsReportedWithItsReason) {
  auto transport = std::make_shared<test::FakeHttpTransport>();
  transport->enqueue(test::FakeHttpTransport::failure());
  platform::SerialQueue loop("qel.test.updates");
  const auto outcome = run(loop, UpdateFeedClient(transport, "1.3.0").check("https://updates.example.com/f", {}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().description(),
            "The update feed could not be reached: HTTP transfer failed (Couldn't connect to server; errno 111).");
  EXPECT_EQ(transport->lastRequest().maximumReplyBytes, UpdateFeedClient::kMaximumFeedBytes);
}

#ifdef QEL_TEST_HAVE_LOCAL_SERVICE

// The feed on 127.0.0.1 over TLS with the tests' loopback certificate,
// through the program's own transport.
class UpdateFeedOverTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::trustRelayIdentity();
    const auto& identity = testing::relayIdentity();
    auto started = service::ServiceHttpsServer::start(
        {.certificatePem = identity.certificatePem, .privateKeyPem = identity.privateKeyPem},
        [this](const service::ServiceRequest& request) {
          const std::lock_guard lock(mutex_);
          requests_.push_back(request.target);
          service::ServiceReply reply;
          reply.status = status_;
          reply.headers = {{"Content-Type", "application/json"}};
          reply.body = body_;
          return reply;
        });
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  void serve(int status, std::string body) {
    const std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> requests() {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string feedURL(std::string_view scheme = "https") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server_->port()) + "/player/feed.json";
  }

  platform::SerialQueue loop_{"qel.test.updates"};
  std::shared_ptr<HttpTransport> transport_ = std::make_shared<CurlHttpTransport>();
  std::unique_ptr<service::ServiceHttpsServer> server_;
  std::mutex mutex_;
  int status_ = 200;                   // guarded by mutex_
  std::string body_;                   // guarded by mutex_
  std::vector<std::string> requests_;  // guarded by mutex_
};

TEST_F(UpdateFeedOverTlsTest, EveryFeedCase) {
  const UpdateFeedClient client(transport_, "1.3.0");
  for (const auto& row : feedCases()) {
    serve(row.status, row.body);
    expectOutcome(run(loop_, client.check(feedURL(), channels(row.beta))), row);
  }
  EXPECT_EQ(requests().size(), feedCases().size());
  EXPECT_EQ(requests().front(), "/player/feed.json");
}

TEST_F(UpdateFeedOverTlsTest, AnHttpAddressOfTheSameServerIsNeverAsked) {
  serve(200, feed({item("1.4.0")}));
  const auto outcome = run(loop_, UpdateFeedClient(transport_, "1.3.0").check(feedURL("http"), {}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, Kind::feedNotHttps);
  EXPECT_EQ(outcome.error().description(), "The update feed's address is not an https address.");
  EXPECT_TRUE(requests().empty());
}

#endif

}  // namespace
}  // namespace qel::services::update_feed_test
