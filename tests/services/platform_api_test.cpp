#include "services/platform_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_http_transport.hpp"
#include "service_test_support.hpp"

namespace qel::services {
namespace {

using platform::Json;
using test::FakeHttpTransport;

class PlatformAPITest : public ::testing::Test {
 protected:
  std::shared_ptr<PlatformAPI> make(std::string_view base) { return PlatformAPI::create(base, http).value(); }

  platform::ManualExecutor loop;
  std::shared_ptr<FakeHttpTransport> http = std::make_shared<FakeHttpTransport>();
};

TEST_F(PlatformAPITest, SignInStoresTheToken) {
  auto api = make("https://svc.example/tenant");
  http->enqueue(FakeHttpTransport::reply(200, R"({"token":"acc-1"})"));
  ASSERT_TRUE(test::runToEnd(loop, api->login("a@b.example", "pw")));
  EXPECT_EQ(api->authToken(), "acc-1");
  const HttpRequest& request = http->lastRequest();
  EXPECT_EQ(request.url, "https://svc.example/tenant/api/v1/auth/login");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.headers, (HttpHeaders{{"Content-Type", "application/json"}}));
  EXPECT_EQ(request.timeout, std::chrono::seconds(60));
  EXPECT_EQ(test::bodyOf(request), (Json{{"email", "a@b.example"}, {"password", "pw"}}));
  EXPECT_EQ(make("https://svc.example/")->loginURL(), "https://svc.example/api/v1/auth/login");
  EXPECT_EQ(make("https://svc.example")->loginURL(), "https://svc.example/api/v1/auth/login");
}

TEST_F(PlatformAPITest, FailuresKeepTheEarlierToken) {
  auto api = make("https://svc.example");
  api->setAuthToken("earlier");
  for (const int status : {401, 500, 204}) {
    http->enqueue(FakeHttpTransport::reply(status, R"({"token":"x"})"));
    const auto result = test::runToEnd(loop, api->login("a", "b"));
    ASSERT_FALSE(result);
    const auto& error = std::get<PlatformAPIError>(result.error());
    EXPECT_EQ(error, PlatformAPIError::authenticationFailed(status));
    EXPECT_EQ(error.errorDescription(), "Authentication failed (HTTP " + std::to_string(status) + ")");
  }
  http->enqueue(FakeHttpTransport::reply(200, R"({"access":"x"})"));
  EXPECT_TRUE(std::holds_alternative<JsonReadError>(test::runToEnd(loop, api->login("a", "b")).error()));
  http->enqueue(FakeHttpTransport::notHttp());
  EXPECT_EQ(std::get<PlatformAPIError>(test::runToEnd(loop, api->login("a", "b")).error()).errorDescription(),
            "Invalid response from server");
  http->enqueue(FakeHttpTransport::failure());
  EXPECT_TRUE(std::holds_alternative<HttpTransportError>(test::runToEnd(loop, api->login("a", "b")).error()));
  EXPECT_EQ(api->authToken(), "earlier");
}

TEST_F(PlatformAPITest, VocabularyAndTexts) {
  EXPECT_EQ(PlatformAPI::create("not a url", http).error().errorDescription(), "Invalid API URL");
  EXPECT_EQ(PlatformAPIError::requestFailed(404).errorDescription(), "Request failed (HTTP 404)");
  EXPECT_EQ(PlatformAPIError::serverError("x").errorDescription(), "Server error: x");
  EXPECT_EQ(PlatformAPIError::of(PlatformAPIError::Kind::notAuthenticated).errorDescription(),
            "Sign in to QEL to continue.");
  EXPECT_EQ(p2pRoleFromWire("player"), P2PRole::player);
  EXPECT_EQ(p2pRoleFromWire("Player"), std::nullopt);
  EXPECT_EQ(toWire(P2PRole::streamer), "streamer");
  const Json room = {{"id", "1"}, {"name", "A"}, {"livekit_room_name", "lk-a"}, {"type", "colour"}};
  EXPECT_EQ(CreateRoomResponse::fromJson(room).value().toJson(), room);
  Json missing = room;
  missing.erase("livekit_room_name");
  EXPECT_FALSE(CreateRoomResponse::fromJson(missing));
}

}  // namespace
}  // namespace qel::services
