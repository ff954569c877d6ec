// A session review transport whose every call waits for the test: each
// call records its arguments and ends when the test completes it, in any
// order, with a response, an error or a cancellation.
//
//   FakeSessionReviewTransport fake;
//   ... the controller calls fake.fetchSnapshot(...) ...
//   executor.runUntilIdle();
//   ASSERT_EQ(fake.calls().size(), 1u);
//   fake.respond(0, 200, snapshotJson);       // or fail(0, error), cancel(0)
//   executor.runUntilIdle();
//
// Threads: any; results reach the caller on its own executor.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conference/base/session_review_transport.hpp"
#include "platform/runtime/async_completion.hpp"

namespace qel::conference {

class FakeSessionReviewTransport final : public SessionReviewTransport {
 public:
  enum class Operation { postCommand, fetchSnapshot, fetchNoteDetail, fetchFrameImage };

  struct Call {
    Operation operation;
    std::string apiBaseURL;
    std::string roomID;
    std::string command;  // postCommand only
    std::string itemID;   // the note or frame id
    std::string participantSid;
    std::string token;
    std::vector<std::uint8_t> body;
    bool finished = false;           // the test completed it
    bool cancelledByCaller = false;  // the awaiting task was cancelled first
  };

  std::vector<Call> calls() const {
    const std::lock_guard lock(mutex_);
    std::vector<Call> copies;
    for (const auto& pending : pending_) copies.push_back(pending->call);
    return copies;
  }

  // Completes call `index` with a reply of that status, content type and body.
  void respond(std::size_t index, std::int64_t status, std::string_view body,
               std::optional<std::string> contentType = "application/json") {
    complete(index, SessionReviewHTTPResponse{.statusCode = status,
                                              .contentType = std::move(contentType),
                                              .data = {body.begin(), body.end()}});
  }
  void complete(std::size_t index, SessionReviewTransportResult result) {
    auto completer = take(index);
    if (completer) (*completer)(std::move(result));
  }
  void fail(std::size_t index, SessionReviewTransportError error) { complete(index, std::unexpected(std::move(error))); }
  // A reply that was no HTTP reply.
  void failAsNotHttp(std::size_t index) {
    fail(index, SessionReviewServiceError(SessionReviewServiceError::Kind::invalidHTTPResponse));
  }
  // The caller's await ends with operation_aborted, as a cancelled transfer does.
  void cancel(std::size_t index) { take(index); }

  asio::awaitable<SessionReviewTransportResult> postCommand(std::string apiBaseURL, std::string roomID,
                                                            std::string command, std::string token,
                                                            std::vector<std::uint8_t> body) override {
    return wait(Call{Operation::postCommand, std::move(apiBaseURL), std::move(roomID), std::move(command), "", "",
                     std::move(token), std::move(body)});
  }
  asio::awaitable<SessionReviewTransportResult> fetchSnapshot(std::string apiBaseURL, std::string roomID,
                                                              std::string participantSid, std::string token) override {
    return wait(Call{Operation::fetchSnapshot, std::move(apiBaseURL), std::move(roomID), "", "",
                     std::move(participantSid), std::move(token), {}});
  }
  asio::awaitable<SessionReviewTransportResult> fetchNoteDetail(std::string apiBaseURL, std::string roomID,
                                                                std::string noteID, std::string participantSid,
                                                                std::string token) override {
    return wait(Call{Operation::fetchNoteDetail, std::move(apiBaseURL), std::move(roomID), "", std::move(noteID),
                     std::move(participantSid), std::move(token), {}});
  }
  asio::awaitable<SessionReviewTransportResult> fetchFrameImage(std::string apiBaseURL, std::string roomID,
                                                                std::string frameID, std::string participantSid,
                                                                std::string token) override {
    return wait(Call{Operation::fetchFrameImage, std::move(apiBaseURL), std::move(roomID), "", std::move(frameID),
                     std::move(participantSid), std::move(token), {}});
  }

 private:
  struct Pending {
    Call call;
    std::optional<platform::Completer<SessionReviewTransportResult>> completer;
  };

  asio::awaitable<SessionReviewTransportResult> wait(Call call) {
    auto pending = std::make_shared<Pending>(Pending{std::move(call), std::nullopt});
    {
      const std::lock_guard lock(mutex_);
      pending_.push_back(pending);
    }
    return platform::awaitCompletion<SessionReviewTransportResult>(
        [this, pending](platform::Completer<SessionReviewTransportResult> done) -> platform::CompletionCleanup {
          const std::lock_guard lock(mutex_);
          pending->completer = std::move(done);
          return [this, weak = std::weak_ptr<Pending>(pending)] {
            const std::lock_guard lock(mutex_);
            if (const auto alive = weak.lock(); alive && !alive->call.finished) {
              alive->call.cancelledByCaller = true;
              alive->completer.reset();
            }
          };
        });
  }

  std::optional<platform::Completer<SessionReviewTransportResult>> take(std::size_t index) {
    const std::lock_guard lock(mutex_);
    if (index >= pending_.size() || pending_[index]->call.finished) return std::nullopt;
    pending_[index]->call.finished = true;
    return std::exchange(pending_[index]->completer, std::nullopt);
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Pending>> pending_;
};

}  // namespace qel::conference
