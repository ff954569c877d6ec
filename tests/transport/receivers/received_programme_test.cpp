// The records beside the media, as the player sees them through the one
// face every receiver offers: the relay receiver, the hybrid (direct)
// receiver and the colour receiver that routes between them each get the
// same records, and each row says what its subjects publish and which log
// lines it writes. Broken records publish nothing; the stream's end reaches
// only the receiver that reads the streamer's control topic.
#include "transport/receivers/received_programme.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "color/color_metadata_message.hpp"
#include "color/timecode_message.hpp"
#include "platform/runtime/subscription.hpp"
#include "support/log_capture.hpp"
#include "transport/receivers/colour_stream/colour_stream_fixture.hpp"
#include "transport/receivers/hybrid_stream/hybrid_stream_fixture.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport::colour_stream_test {
namespace {

// What a programme's side subjects publish, in order.
class SideRecordLines {
 public:
  explicit SideRecordLines(ReceivedProgramme& programme) {
    subscriptions_.push_back(programme.colorMetadataReceived().subscribe(
        [this](const color::ColorMetadataMessage& message) { lines_.push_back(colourLine(message)); }));
    subscriptions_.push_back(programme.timecodeReceived().subscribe(
        [this](const color::TimecodeMessage& message) { lines_.push_back("timecode " + message.displayText()); }));
    subscriptions_.push_back(programme.streamEnded().subscribe([this] { lines_.push_back("ended"); }));
  }
  const Lines& lines() const { return lines_; }

 private:
  static std::string colourLine(const color::ColorMetadataMessage& message) {
    return std::string("colour HDR=") + (message.configuration.isHDR() ? "true" : "false");
  }

  Lines lines_;
  std::vector<platform::Subscription> subscriptions_;
};

// Log lines about side records, without the receivers' other news.
Lines sideRecordLogLines(const Lines& messages) {
  Lines kept;
  for (const auto& message : messages) {
    if (message.find("color metadata") != std::string::npos || message.find("Stream ended") != std::string::npos ||
        message.find("control message") != std::string::npos)
      kept.push_back(message);
  }
  return kept;
}

enum class Receiver { relay, hybrid, colour };

struct Row {
  const char* name;
  Receiver receiver;
  Lines published;
  Lines logged;
};

class ReceivedProgrammeSideRecordsTest : public ColourStreamFixture {
 protected:
  ReceivedProgramme& programme(Receiver receiver) {
    switch (receiver) {
      case Receiver::relay: return *relayReceiver.lock();
      case Receiver::hybrid: return *colour->directReceiver();
      case Receiver::colour: break;
    }
    return *colour;
  }

  // The relay receiver hears its records from the relay; the others from
  // the direct path.
  void sideband(Receiver receiver, std::uint8_t kind, const Bytes& message) {
    const auto record = hybrid_stream_test::sideband(kind, message);
    if (receiver == Receiver::relay) {
      fromRelay(record);
    } else {
      fromDirect(record);
    }
  }

  // The streamer's control topic, from the participant the direct path is
  // bound to.
  void control(const std::shared_ptr<Room>& streamer, const std::string& text) {
    const Bytes payload(text.begin(), text.end());
    streamer->localParticipant()->publishData(payload, {"qel/control", true, {}},
                                              [](platform::room::RoomResult<void>) {});
    settle();
  }

  test_support::LogCapture hybridLog{transportLogger(TransportLoggerOwner::hybridStreamReceiver)};
};

TEST_F(ReceivedProgrammeSideRecordsTest, EachReceiverPublishesTheSideRecordsByOneRule) {
  const std::string refused =
      "Failed to decode color metadata: " +
      color::ColorMetadataMessage::decode(hybrid_stream_test::textBytes("{}")).error().description();
  const std::vector<Row> rows = {
      {"relay: unlogged, no stream end", Receiver::relay, {"colour HDR=true", "timecode 01:02:03:04"}, {}},
      {"hybrid: logged, with the stream end",
       Receiver::hybrid,
       {"colour HDR=true", "timecode 01:02:03:04", "ended"},
       {"Received color metadata: bt2020, arib-std-b67, HDR=true", refused, "Unknown control message: keyframe-request",
        "Stream ended signal received from streamer"}},
      {"colour: the direct path's records, its stream end not passed on",
       Receiver::colour,
       {"colour HDR=true", "timecode 01:02:03:04"},
       {"Received color metadata: bt2020, arib-std-b67, HDR=true", refused, "Unknown control message: keyframe-request",
        "Stream ended signal received from streamer"}},
  };
  const auto streamer = join("streamer", {{"qel.role", "streamer"}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    colour.reset();
    make({});
    start();
    goDirect();
    relayLog.messages().clear();
    hybridLog.messages().clear();
    SideRecordLines lines(programme(row.receiver));

    sideband(row.receiver, 2, *hlgColour().encoded());
    sideband(row.receiver, 2, hybrid_stream_test::textBytes("{}"));
    sideband(row.receiver, 3,
             *color::TimecodeMessage(1, 2, 3, 4, false, 25, color::TimecodeSource::software).encoded());
    sideband(row.receiver, 3, hybrid_stream_test::textBytes("not json"));
    control(streamer, "{\"type\":\"keyframe-request\"}");
    control(streamer, "[\"stream-ended\"]");
    control(streamer, "{\"type\":\"stream-ended\"}");

    EXPECT_EQ(lines.lines(), row.published);
    const auto& log = row.receiver == Receiver::relay ? relayLog : hybridLog;
    EXPECT_EQ(sideRecordLogLines(log.messages()), row.logged);
    colour->stop();
    settle();
  }
}

}  // namespace
}  // namespace qel::transport::colour_stream_test
