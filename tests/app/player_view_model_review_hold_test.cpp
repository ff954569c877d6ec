// The view model's hold of the programme frame for the room: its renderer's
// capture goes to session review's hold command, whose HTTP is scripted
// through the runtime's service transport, on a loopback call room.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/call/player_call.hpp"
#include "app/player_view_model_internal.hpp"
#include "app_test_support.hpp"
#include "call_room_fixture.hpp"
#include "conference/call/participant_tracker.hpp"
#include "conference/review/session_review_controller.hpp"
#include "conference/review/verified_session_review_image.hpp"
#include "core/captured_session_review_frame.hpp"
#include "platform/image/jpeg_encoder.hpp"
#include "services/fake_http_transport.hpp"
#include "support/review_frame_samples.hpp"

namespace qel::app {
namespace {

using platform::room::TrackSource;
using services::test::FakeHttpTransport;

constexpr const char* kHoldRoomID = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";
// Every scripted snapshot carries this same session id, so the reply to a hold reads as a later
// revision of one session.
constexpr const char* kHoldSession = "123e4567-e89b-12d3-a456-426614174000";

// Encodes a real one-colour JPEG. The snapshot below declares 16 by 8 for it, so a new size here
// must be changed there as well.
std::vector<std::uint8_t> programmeJpeg() {
  auto picture = platform::Rgba8Image::create(16, 8);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) picture->setPixel(x, y, {200, 40, 90, 255});
  }
  return platform::image::encodeJpeg(*picture, 80).value();
}

// Joins a loopback room as the viewer and scripts the review service over a fake transport. Tests
// call hold() and then look at the posted requests, the renderer's capture count and the published
// review state.
class PlayerReviewHoldTest : public ::testing::Test, public test::CallRoomFixture {
 protected:
  PlayerReviewHoldTest() {
    // Sharing the call room's executor lets one runUntilIdle drive the room, the view model and
    // the review requests together.
    rig.loop = executor;
    http->responder = [this](const services::HttpRequest& request) { return answer(request); };
    auto runtime = rig.runtime();
    // The scripted transport must be in the runtime before the view model is created from it.
    runtime.serviceTransport = http;
    model = PlayerViewModel::create(runtime, "https://service.test", rig.injectedDefaults);
    room = joinCall("viewer");
    model->session().state().room = room;
    model->sessionReview().configure(room, "https://service.test", kHoldRoomID, "tok");
    // Lets the first snapshot, revision 1, arrive, so each test starts with review ready for
    // commands.
    executor->runUntilIdle();
    EXPECT_EQ(model->sessionReview().availability.value(), conference::SessionReviewAvailability::ready);

    // The programme on screen, as the video road identifies it.
    model->session().beginNewPipelineGeneration(platform::Uuid::generate());
    model->videoRoad().state().with(
        [](PlayerVideoState& video) { video.reviewSourceReference = qel::test::sampleReviewReference(); });
    // The fake renderer's capture carries the same reference as the programme on screen, so the
    // two agree unless a test changes the source.
    rig.renderer->captureResult = core::CapturedSessionReviewFrame::make(qel::test::sampleReviewReference(), jpeg);
  }

  // Detaches first and then drains the executor, while the transport, the JPEG and the other
  // members that answer() reads still exist.
  ~PlayerReviewHoldTest() override {
    model->sessionReview().detach();
    executor->runUntilIdle();
  }

  // Plays the service: a frame URL returns the JPEG, a posted hold records its frame, and any
  // other request gets the current snapshot.
  std::optional<services::HttpOutcome> answer(const services::HttpRequest& request) {
    if (request.url.contains("/frames/")) {
      return FakeHttpTransport::reply(200, std::string(jpeg.begin(), jpeg.end()), {{"Content-Type", "image/jpeg"}});
    }
    if (request.method == "POST" && request.url.ends_with("/hold")) {
      const auto body = platform::Json::parse(request.body);
      // The client picks the frame id. It has to be stored before snapshot(2) is built, or that
      // reply would carry a null frame.
      heldFrame = body["frameId"].get<std::string>();
      return FakeHttpTransport::reply(200, snapshot(2).dump(), {{"Content-Type", "application/json"}});
    }
    return FakeHttpTransport::reply(200, snapshot(revision).dump(), {{"Content-Type", "application/json"}});
  }

  platform::Json snapshot(int number) const {
    platform::Json frame(nullptr);
    if (heldFrame) {
      frame = {{"id", *heldFrame},
               {"reference", qel::test::sampleReviewReference().toJson()},
               {"image",
                {{"mimeType", "image/jpeg"},
                 {"representation", "browser-srgb-preview"},
                 {"sha256", conference::reviewSHA256Hex(jpeg)},
                 {"width", 16},
                 {"height", 8}}}};
    }
    return {{"version", 1},
            {"sessionId", kHoldSession},
            {"revision", std::to_string(number)},
            {"canPresent", true},
            {"hasMoreNotes", false},
            {"presenterIdentity", "viewer"},
            {"presenterName", "Vic"},
            {"drawings", platform::Json::array()},
            {"notes", platform::Json::array()},
            {"frame", frame}};
  }

  // A value here means the command ran to its end, not that a frame was posted: two of the tests
  // finish it with no request sent.
  void hold() {
    const auto task = platform::spawn(*executor, model->holdSharedFrame());
    EXPECT_TRUE(runCallTask(task).has_value());
  }

  std::vector<services::HttpRequest> holds() const {
    std::vector<services::HttpRequest> posted;
    for (const auto& request : http->requests()) {
      if (request.method == "POST") posted.push_back(request);
    }
    return posted;
  }

  test::ViewModelRig rig;
  std::shared_ptr<FakeHttpTransport> http = std::make_shared<FakeHttpTransport>();
  // One set of bytes serves as the capture, the download and the source of the hash. It is
  // declared before the model and so outlives it.
  std::vector<std::uint8_t> jpeg = programmeJpeg();
  std::optional<std::string> heldFrame;
  int revision = 1;
  std::shared_ptr<PlayerViewModel> model;
  std::shared_ptr<platform::room::Room> room;
};

TEST_F(PlayerReviewHoldTest, TheHoldPostsTheFrameOnScreenAndShowsItsStill) {
  ASSERT_FALSE(model->sessionReview().isPresentingStill());
  hold();
  ASSERT_EQ(holds().size(), 1u);
  const auto body = platform::Json::parse(holds().front().body);
  // Built apart from the view model, this gives the base64 text the request must contain.
  const auto captured = core::CapturedSessionReviewFrame::make(qel::test::sampleReviewReference(), jpeg);
  EXPECT_EQ(body["imageBase64"], captured.imageBase64);
  EXPECT_EQ(body["reference"], qel::test::sampleReviewReference().toJson());
  // The hold names the revision it was based on, 1 from the first snapshot; the scripted reply
  // then moves to 2.
  EXPECT_EQ(body["expectedRevision"], "1");
  EXPECT_EQ(rig.renderer->captureCalls, 1);

  const auto& review = model->sessionReview();
  EXPECT_TRUE(review.isHoldingSharedFrame());
  ASSERT_TRUE(review.currentFrameImage.value());
  EXPECT_EQ(review.currentFrameImage.value()->sha256, conference::reviewSHA256Hex(jpeg));
  EXPECT_TRUE(review.isPresentingStill());
  // Programme sound is muted while the still stands in for the moving picture.
  EXPECT_TRUE(model->published().isProgrammeAudioMutedForReview.value());
}

TEST_F(PlayerReviewHoldTest, ASourceChangeDuringTheCaptureSendsNothingAndSaysSo) {
  // Starts a new generation from inside the capture, after the hold has begun but before its
  // result can be posted.
  rig.renderer->whileCapturing = [this] { model->session().beginNewPipelineGeneration(platform::Uuid::generate()); };
  hold();
  EXPECT_TRUE(holds().empty());
  EXPECT_EQ(model->sessionReview().errorMessage.value(), "The source changed during capture. Try again.");
  // The abandoned hold must also clear its pending state, as the message invites another try.
  EXPECT_FALSE(model->sessionReview().isCommandPending.value());
}

TEST_F(PlayerReviewHoldTest, AScreenShareOnStageIsNotHeld) {
  model->participantTracker().attach(room);
  const auto presenter = joinCall("presenter");
  switchDevice(presenter, TrackSource::screenShare, true);
  const auto screen = remoteTrack(*room, "presenter", TrackSource::screenShare);
  ASSERT_TRUE(screen);
  // The share has to be subscribed and the tracker refreshed before the call reports it as the
  // active one.
  screen->setSubscribed(true, [](auto) {});
  executor->runUntilIdle();
  model->participantTracker().refresh();
  ASSERT_TRUE(model->call().activeScreenShare());

  hold();
  EXPECT_TRUE(holds().empty());
  // Unlike a source change, a share on stage stops the hold before any capture, and without an
  // error message.
  EXPECT_EQ(rig.renderer->captureCalls, 0);
  EXPECT_FALSE(model->sessionReview().errorMessage.value());
}

}  // namespace
}  // namespace qel::app
