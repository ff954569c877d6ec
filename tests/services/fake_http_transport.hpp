// An HttpTransport for tests: records every request and answers from a
// script, or holds requests until the test answers them, so tests can see
// what a cancellation or a newer request does to one in flight. It can also
// answer with something that is no HTTP reply at all.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "platform/runtime/async_completion.hpp"
#include "services/http_transport.hpp"

namespace qel::services::test {

class FakeHttpTransport final : public HttpTransport {
 public:
  static HttpOutcome reply(std::int64_t status, std::string body = {}, HttpHeaders headers = {}) {
    return HttpReply{status, std::move(headers), std::move(body)};
  }
  static HttpOutcome notHttp(std::string body = {}) { return HttpReply{std::nullopt, {}, std::move(body)}; }
  static HttpOutcome failure(int curlCode = 7, int systemErrno = 111) {
    return std::unexpected(HttpTransportError{curlCode, systemErrno, false, "Couldn't connect to server"});
  }

  // Answers for the next requests, in order. Without one, a request waits
  // for answer().
  void enqueue(HttpOutcome outcome) { script_.push_back(std::move(outcome)); }

  // Answers the oldest waiting request; false when none waits.
  bool answer(HttpOutcome outcome) {
    if (waiting_.empty()) return false;
    auto pending = std::move(waiting_.front());
    waiting_.pop_front();
    (*pending->done)(std::move(outcome));
    return true;
  }

  // Answers by request (after the script): absent leaves it to wait.
  std::function<std::optional<HttpOutcome>(const HttpRequest&)> responder;

  std::size_t waitingCount() const { return waiting_.size(); }
  std::size_t cancelledCount() const { return cancelled_; }
  const std::vector<HttpRequest>& requests() const { return requests_; }
  const HttpRequest& lastRequest() const { return requests_.back(); }

  asio::awaitable<HttpOutcome> send(HttpRequest request) override {
    requests_.push_back(request);
    if (!script_.empty()) {
      auto outcome = std::move(script_.front());
      script_.pop_front();
      co_return outcome;
    }
    if (responder) {
      if (auto outcome = responder(request)) co_return std::move(*outcome);
    }
    auto pending = std::make_shared<Pending>();
    auto operation =
        platform::awaitCompletion<HttpOutcome>([this, pending](platform::Completer<HttpOutcome> done) -> platform::CompletionCleanup {
          pending->done.emplace(std::move(done));
          waiting_.push_back(pending);
          return [this, pending] {
            ++cancelled_;
            std::erase(waiting_, pending);
          };
        });
    co_return co_await std::move(operation);
  }

 private:
  struct Pending {
    std::optional<platform::Completer<HttpOutcome>> done;
  };

  std::vector<HttpRequest> requests_;
  std::deque<HttpOutcome> script_;
  std::deque<std::shared_ptr<Pending>> waiting_;
  std::size_t cancelled_ = 0;
};

}  // namespace qel::services::test
