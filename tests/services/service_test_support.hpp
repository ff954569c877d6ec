// Running the client's coroutines to their end on virtual time.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/data/json.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/task.hpp"
#include "services/service_error.hpp"

namespace qel::services::test {

// Runs `work` on `loop` until it ends and returns its value.
template <class T>
T runToEnd(platform::ManualExecutor& loop, asio::awaitable<T> work) {
  auto task = platform::spawn(loop, std::move(work));
  task.join();
  const auto& outcome = task.result();
  if (!outcome) std::rethrow_exception(outcome.error());
  return *outcome;
}

inline platform::Json bodyOf(const HttpRequest& request) {
  auto parsed = platform::parseJson(request.body);
  EXPECT_TRUE(parsed.has_value()) << "request body is not JSON";
  return parsed.value_or(platform::Json());
}

// The ConnectionError a result failed with (a copy: results are often
// temporaries); `timeout`, which nothing raises, when it is none.
template <class T>
ConnectionError connectionErrorOf(const ServiceResult<T>& result) {
  const ConnectionError none = ConnectionError::of(ConnectionError::Kind::timeout);
  EXPECT_FALSE(result.has_value());
  if (result.has_value()) return none;
  const auto* error = errorAs<ConnectionError>(result.error());
  EXPECT_NE(error, nullptr) << "not a ConnectionError: " << describe(result.error());
  return error != nullptr ? *error : none;
}

}  // namespace qel::services::test
