// A session review controller on the loopback room's virtual-time executor,
// talking to a scripted transport: the player joins, the controller opens
// its scope, and the test answers each snapshot request in any order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../conference_room_fixture.hpp"
#include "conference/editorial/editorial_hidden_senders.hpp"
#include "conference/review/session_review_controller.hpp"
#include "fake_session_review_transport.hpp"

namespace qel::conference {

// Written in canonical lowercase, the form in which the controller keeps ids, so tests can compare
// them directly. The room id is also the first half of a draft's key.
inline constexpr const char* kReviewRoomID = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";
// The two sessions differ in their first digit only, as do the two frames below, so a comparison
// has to take in the whole id.
inline constexpr const char* kReviewSessionA = "123e4567-e89b-12d3-a456-426614174000";
inline constexpr const char* kReviewSessionB = "223e4567-e89b-12d3-a456-426614174000";
inline constexpr const char* kReviewFrame1 = "9b2d4c6e-1a3f-4b5d-8c7e-0f1a2b3c4d5e";
inline constexpr const char* kReviewFrame2 = "8b2d4c6e-1a3f-4b5d-8c7e-0f1a2b3c4d5e";
inline constexpr const char* kReviewNote1 = "5a6b7c8d-9e0f-4a1b-b2c3-d4e5f6a7b8c9";
inline constexpr const char* kReviewBaseURL = "https://review.example";

// The width and height are those of the still and are independent of the source size, which stays
// 3840 by 2160. A test with a picture of its own passes that picture's digest and size.
inline nlohmann::json reviewFramePayload(const std::string& frameId, const std::string& sha256 = std::string(64, 'a'),
                                         int width = 1920, int height = 1080) {
  // The media time is text while the rates are numbers. 3723456789 microseconds are 1 h 2 min
  // 3.456789 s, and 30000/1001 is about 29.97 frames a second.
  return {{"id", frameId},
          {"reference",
           {{"streamId", "presenter-1"},
            {"streamStartTime", "2024-05-01T12:00:00Z"},
            {"sourceName", ""},
            {"mediaTimeUs", "3723456789"},
            {"rateNumerator", 30000},
            {"rateDenominator", 1001},
            {"sourceWidth", 3840},
            {"sourceHeight", 2160}}},
          {"image",
           {{"mimeType", "image/jpeg"},
            {"representation", "browser-srgb-preview"},
            {"sha256", sha256},
            {"width", width},
            {"height", height}}}};
}

inline nlohmann::json reviewStrokePayload(const std::string& id, const std::string& author) {
  // The points mix whole and fractional numbers, so a reader has to accept both for x and y. The
  // timestamp is in milliseconds since the Unix epoch and is the same instant as the stream start
  // above.
  return {{"id", id},
          {"participantId", author},
          {"tool", "pen"},
          {"color", "#FF0000"},
          {"width", 4},
          {"timestamp", 1714564800000},
          {"points", nlohmann::json::array({{{"x", 0}, {"y", 0.25}}, {{"x", 1.0}, {"y", 1}}})}};
}

// Takes the whole frame, for notes whose still has its own digest or size.
inline nlohmann::json reviewNoteOnFrame(const std::string& noteId, const nlohmann::json& frame,
                                        const std::string& author) {
  return {{"id", noteId},
          {"frame", frame},
          {"content", "Grade is warm"},
          {"authorIdentity", author},
          {"authorName", author + " name"},
          {"strokeCount", 0},
          {"createdAt", "2024-05-01T12:00:00.123Z"}};
}

inline nlohmann::json reviewNotePayload(const std::string& noteId, const std::string& frameId,
                                        const std::string& author) {
  return reviewNoteOnFrame(noteId, reviewFramePayload(frameId), author);
}

// A snapshot body as the service writes it: session A, revision 1, live,
// no drawings or notes, unless set otherwise.
class ReviewSnapshotBody {
 public:
  ReviewSnapshotBody& session(std::string id) { return set(sessionId_, std::move(id)); }
  // Held as a number here, but json() writes it as text, so revision 3 becomes "3".
  ReviewSnapshotBody& revision(int number) { return set(revision_, number); }
  ReviewSnapshotBody& held(const std::string& frameId) { return heldFrame(reviewFramePayload(frameId)); }
  // Wrapped in an optional so that set() receives the field's own type. A frame can be set but not
  // taken away again; a live body is one that was given no frame.
  ReviewSnapshotBody& heldFrame(nlohmann::json frame) { return set(frame_, std::optional(std::move(frame))); }
  ReviewSnapshotBody& drawings(std::vector<nlohmann::json> strokes) { return set(drawings_, std::move(strokes)); }
  ReviewSnapshotBody& notes(std::vector<nlohmann::json> notes) { return set(notes_, std::move(notes)); }
  ReviewSnapshotBody& canPresent(bool value) { return set(canPresent_, value); }

  std::string json() const {
    // There is no field for the mode. A missing frame is written as null, which is how a live
    // snapshot differs from a held one.
    return nlohmann::json{{"version", 1},
                          {"sessionId", sessionId_},
                          {"revision", std::to_string(revision_)},
                          {"canPresent", canPresent_},
                          {"hasMoreNotes", false},
                          {"presenterIdentity", "presenter-1"},
                          {"presenterName", "Pat"},
                          {"drawings", drawings_},
                          {"notes", notes_},
                          {"frame", frame_ ? *frame_ : nlohmann::json(nullptr)}}
        .dump();
  }

 private:
  // T and V are deduced separately, so a value of another type can be assigned as long as the
  // field accepts it.
  template <class T, class V>
  ReviewSnapshotBody& set(T& field, V value) {
    field = std::move(value);
    return *this;
  }

  std::string sessionId_ = kReviewSessionA;
  int revision_ = 1;
  std::optional<nlohmann::json> frame_;
  std::vector<nlohmann::json> drawings_;
  std::vector<nlohmann::json> notes_;
  bool canPresent_ = true;
};

// Owns the transport, the hidden senders and the draft store beside the controller, so a test can
// inspect or replace them while the controller uses them.
class SessionReviewControllerTest : public ConferenceRoomTest {
 protected:
  SessionReviewControllerTest() { makeController(100'000'000); }

  ~SessionReviewControllerTest() override {
    // Requests left unanswered hold their tasks; cancelling them lets the
    // tasks end before the loop goes.
    for (std::size_t index = 0; index < fake->calls().size(); ++index) fake->cancel(index);
    // Released before the last run of the loop, so that work queued by the release still runs
    // while the base fixture exists.
    controller.reset();
    executor.runUntilIdle();
  }

  // May be called again after a test has replaced one of the shared objects, since a controller
  // gets them only at creation. The callback belongs to the controller and is set anew each time.
  void makeController(std::uint64_t debounceNanoseconds, double reconcileIntervalSeconds = 10.0) {
    controller = SessionReviewController::create({.loop = executor,
                                                  .transport = fake,
                                                  .reconcileIntervalSeconds = reconcileIntervalSeconds,
                                                  .debounceNanoseconds = debounceNanoseconds,
                                                  .hiddenSenders = hiddenSenders,
                                                  .preservedDrafts = drafts});
    controller->onReviewPresentationChanged = [this](bool presenting, bool mute) {
      presentationChanges.emplace_back(presenting, mute);
    };
  }

  // The player joins and the controller opens its scope: one refresh goes out.
  std::shared_ptr<platform::room::Room> openScope(const std::string& identity = "player") {
    auto room = join(identity);
    controller->configure(room, kReviewBaseURL, kReviewRoomID, "tok");
    // Lets the first snapshot request go out, which makes it call 0 in a new test.
    executor.runUntilIdle();
    return room;
  }

  std::size_t callCount() const { return fake->calls().size(); }

  // The index counts calls of all kinds in the order they were made, so a still fetched in between
  // moves the later snapshots up.
  void answer(std::size_t index, const ReviewSnapshotBody& body) {
    fake->respond(index, 200, body.json());
    executor.runUntilIdle();
  }

  void advance(std::chrono::milliseconds duration) { executor.advance(duration); }

  SessionReviewAvailability availability() const { return controller->availability.value(); }

  // Member initializers run before the constructor's body, so makeController already finds these
  // objects.
  std::shared_ptr<FakeSessionReviewTransport> fake = std::make_shared<FakeSessionReviewTransport>();
  std::shared_ptr<EditorialHiddenSenders> hiddenSenders = std::make_shared<EditorialHiddenSenders>();
  std::shared_ptr<SessionReviewController::PreservedDrafts> drafts =
      std::make_shared<SessionReviewController::PreservedDrafts>();
  std::shared_ptr<SessionReviewController> controller;
  // Each entry is presenting first, then mute.
  std::vector<std::pair<bool, bool>> presentationChanges;
};

}  // namespace qel::conference
