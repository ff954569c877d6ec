#include "services/connection_error.hpp"

#include <gtest/gtest.h>

#include "services/service_error.hpp"

namespace qel::services {
namespace {

using Kind = ConnectionError::Kind;

TEST(ConnectionErrorTest, EveryCaseHasItsText) {
  struct Row {
    ConnectionError error;
    const char* text;
  };
  const Row rows[] = {
      {ConnectionError::serverError(500, std::nullopt), "Server error: 500"},
      {ConnectionError::serverError(500, ""), "Server error: 500"},
      {ConnectionError::serverError(-1, std::nullopt), "Server error: -1"},
      {ConnectionError::serverError(418, "Room is closed"), "Room is closed"},
      {ConnectionError::serverError(500, "  "), "  "},
      {ConnectionError::rateLimited(5), "Too many connection attempts. Try again later."},
      {ConnectionError::rateLimited(3600), "Too many connection attempts. Try again later."},
      {ConnectionError::waitingForStreamer(2), "Waiting for the stream to start"},
      {ConnectionError::relayUnavailable(std::nullopt, std::nullopt), "Stream temporarily unavailable for this region"},
      {ConnectionError::relayUnavailable("eu", ""), "Stream temporarily unavailable for this region (region: eu)"},
      {ConnectionError::relayUnavailable("", "Relay busy"), "Relay busy"},
      {ConnectionError::relayUnavailable("us-east", "Relay busy"), "Relay busy (region: us-east)"},
      {ConnectionError::relayUnavailable(std::nullopt, "This session requires relay subscriber credentials"),
       "This session requires relay subscriber credentials"},
      {ConnectionError::of(Kind::tenantSuspended), "This workspace is suspended."},
      {ConnectionError::of(Kind::invalidResponse), "Invalid response"},
      {ConnectionError::of(Kind::invalidKey), "Invalid streamer key"},
      {ConnectionError::of(Kind::passwordRequired), "Room password required."},
      {ConnectionError::of(Kind::invalidPassword), "Wrong password. Try again."},
      {ConnectionError::of(Kind::timeout), "Connection timeout"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.description(), row.text);
}

TEST(ConnectionErrorTest, ServiceErrorsKeepTheirKindsApart) {
  const ServiceError refusal = ConnectionError::rateLimited(1);
  const ServiceError watermark = core::ViewerWatermarkPolicyError::enforcementUnavailable();
  const ServiceError transport = HttpTransportError{28, 0, true, "Timeout was reached"};
  EXPECT_NE(errorAs<ConnectionError>(refusal), nullptr);
  EXPECT_EQ(errorAs<ConnectionError>(watermark), nullptr);
  EXPECT_EQ(describe(watermark), "Viewer watermarking is required for this session, but could not be confirmed.");
  EXPECT_TRUE(errorAs<HttpTransportError>(transport)->timedOut);
  EXPECT_TRUE(isCancellation(CancellationError{}));
  EXPECT_FALSE(isCancellation(refusal));
}

}  // namespace
}  // namespace qel::services
