// The player's control messages: their JSON, and their way into the room.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "support/room_event_recorder.hpp"
#include "transport/control/native_playback_control_message.hpp"
#include "transport/control/native_playback_control_publisher.hpp"

namespace qel::transport {
namespace {

using codecs::HardwareVideoFormat;
using nlohmann::json;
using Formats = std::vector<HardwareVideoFormat>;

// Comparing parsed values keeps the tests free of key order and spacing. Malformed bytes make the
// library throw, which fails the calling test.
json parse(const std::vector<std::uint8_t>& bytes) { return json::parse(bytes.begin(), bytes.end()); }

TEST(NativePlaybackControlMessage, SmallMessagesCarryTypeClientAndTime) {
  const auto keyframe = NativePlaybackControlMessage::keyframeRequestData("qel-native-player", 1765000000.25);
  // The fraction .25 is exact in binary, so the timestamp can be compared for equality after its
  // trip through text.
  EXPECT_EQ(parse(keyframe),
            (json{{"type", "keyframe-request"}, {"timestamp", 1765000000.25}, {"client", "qel-native-player"}}));
  const std::string compact(keyframe.begin(), keyframe.end());
  // No key or value in this message holds a space, so a space found here could come only from
  // formatting.
  EXPECT_EQ(compact.find(' '), std::string::npos) << "written compactly";
  EXPECT_EQ(parse(NativePlaybackControlMessage::metadataRequestData("c")),
            (json{{"type", "metadata-request"}, {"client", "c"}}));
  // The byte 0xFF cannot occur in UTF-8. The JSON library refuses to write it and throws, and that
  // exception is expected to reach the caller.
  EXPECT_THROW(NativePlaybackControlMessage::metadataRequestData("\xFF"), json::exception);
}

TEST(NativePlaybackControlMessage, CodecCapabilitiesFollowTheHardwareAndTheFormatList) {
  struct Case {
    const char* what;
    bool av1, hevc, h264;
    Formats formats;
    json expected;  // the keys that differ between cases
  };
  // The flags decide hevcMain, h264 and av1; the Rext, Main10 and h264444 entries follow the
  // format list. So the second case has hevcMain "hardware" but hevcMain10 "none", as its one HEVC
  // format is 8-bit 4:4:4. Without hardware, HEVC and H.264 become "software", while AV1 becomes
  // "none". With all three flags set, AV1 is preferred.
  const Case cases[] = {
      {"H.264 hardware only, no formats",
       false,
       false,
       true,
       {},
       {{"h264444", "none"},
        {"hevcRext422", "none"},
        {"hevcRext444", "none"},
        {"hevcMain10", "none"},
        {"hevcMain", "software"},
        {"h264", "hardware"},
        {"av1", "none"},
        {"preferredCodec", "h264"},
        {"video_formats", json::array()}}},
      {"HEVC 4:4:4 8-bit only",
       false,
       true,
       false,
       {{"hevc", "4:4:4", 8}},
       {{"h264444", "none"},
        {"hevcRext422", "none"},
        {"hevcRext444", "hardware"},
        {"hevcMain10", "none"},
        {"hevcMain", "hardware"},
        {"h264", "software"},
        {"av1", "none"},
        {"preferredCodec", "hevc"},
        {"video_formats", {{{"codec", "hevc"}, {"chroma", "4:4:4"}, {"bit_depth", 8}}}}}},
      {"everything",
       true,
       true,
       true,
       {{"h264", "4:2:0", 8}, {"h264", "4:4:4", 8}, {"hevc", "4:2:0", 10}, {"hevc", "4:2:2", 10}},
       {{"h264444", "hardware"},
        {"hevcRext422", "hardware"},
        {"hevcRext444", "none"},
        {"hevcMain10", "hardware"},
        {"hevcMain", "hardware"},
        {"h264", "hardware"},
        {"av1", "hardware"},
        {"preferredCodec", "av1"},
        {"video_formats",
         {{{"codec", "h264"}, {"chroma", "4:2:0"}, {"bit_depth", 8}},
          {{"codec", "h264"}, {"chroma", "4:4:4"}, {"bit_depth", 8}},
          {{"codec", "hevc"}, {"chroma", "4:2:0"}, {"bit_depth", 10}},
          {{"codec", "hevc"}, {"chroma", "4:2:2"}, {"bit_depth", 10}}}}}},
  };
  for (const auto& c : cases) {
    const auto message = parse(
        NativePlaybackControlMessage::codecCapabilitiesData("client", c.av1, c.hevc, c.h264, 400000000, c.formats));
    // A copy, because the table is const and the members common to all cases are merged in next.
    json expected = c.expected;
    expected.update({{"type", "codec-capabilities"},
                     {"client", "client"},
                     {"preferredChroma", "420"},
                     {"mediaPolicyVersion", 1},
                     {"maxVideoBitrate", 400000000},
                     {"verifiedCodecStrings", {"hvc1.2.4.L153.B0", "hvc1.1.6.L153.B0", "avc1.640028"}}});
    EXPECT_EQ(message, expected) << c.what;
    // Nine members from the table and six common ones make 15. The count catches a member that
    // disappeared from both the message and the expectation.
    EXPECT_EQ(message.size(), 15u) << c.what;
  }
}

// Ten bits need three things together: a source deeper than 8 bits, HEVC hardware, and a 10-bit
// 4:2:0 HEVC entry in the list. A 9-bit source with the other two gets 10; a 10-bit source with an
// empty list stays on HEVC at 8; without HEVC hardware the request is for H.264 at 8, whatever the
// list says.
TEST(NativePlaybackControlMessage, CodecRequestAsksForTenBitsOnlyWhereBothSidesHaveThem) {
  const Formats main10{{"hevc", "4:2:0", 10}};
  struct Case {
    int sourceBitDepth;
    bool hevc;
    Formats formats;
    const char* codec;
    int bitDepth;
  };
  for (const auto& c :
       {Case{8, true, main10, "hevc", 8}, Case{10, true, main10, "hevc", 10}, Case{9, true, main10, "hevc", 10},
        Case{10, true, {}, "hevc", 8}, Case{10, false, main10, "h264", 8}}) {
    EXPECT_EQ(parse(NativePlaybackControlMessage::codecRequestData("c", c.sourceBitDepth, c.hevc, c.formats)),
              (json{{"type", "codec-request"},
                    {"client", "c"},
                    {"codec", c.codec},
                    {"chroma", "420"},
                    {"bitDepth", c.bitDepth},
                    {"reason", "unsupported-av1"}}))
        << c.sourceBitDepth << " " << c.hevc;
  }
}

// On real threads: the format list is read off the caller's executor, on a
// thread of its own.
class NativePlaybackControlPublisherTest : public ::testing::Test {
 protected:
  // The room and both grants must exist before the clients connect with their tokens. The recorder
  // is attached before the streamer connects, so it is in place for whatever the player publishes
  // later.
  NativePlaybackControlPublisherTest() {
    service->createRoom("review");
    service->registerGrant("player", {"review", "player", {}, {}, {}});
    service->registerGrant("streamer", {"review", "streamer", {}, {}, {}});
    player = platform::room::Room::create(link);
    streamer = platform::room::Room::create(link);
    streamer->addDelegate(received);
    for (const auto& [room, token] : {std::pair{player, "player"}, std::pair{streamer, "streamer"}}) {
      EXPECT_FALSE(run([room, token] { return room->connect(platform::room::LoopbackRoom::kUrl, token, {}); }));
    }
  }

  // Runs `work` to its end; the error it threw, if any.
  std::exception_ptr run(std::function<asio::awaitable<void>()> work) {
    // The join blocks the test thread until the coroutine has ended, which is why the tests can
    // pass lambdas that capture their locals by reference.
    auto task = platform::spawn(caller, std::move(work));
    task.join();
    // A null pointer means success, so tests write EXPECT_FALSE(run(...)) for work that must not
    // throw.
    return task.result().has_value() ? nullptr : task.result().error();
  }

  // What the streamer received so far.
  std::vector<std::string> receivedData() {
    // The empty block is a barrier: sync returns once the serial queue has run what was queued
    // before it, so deliveries already waiting there reach the recorder before it is read. The
    // cast is unchecked and relies on the strand being a SerialQueue.
    static_cast<platform::SerialQueue&>(streamer->strand()).sync([] {});
    return received->takeData();
  }

  // Fixed answers in place of the machine's decoders, so the messages do not depend on where the
  // test runs. The lambdas capture by value because they are called after this function has
  // returned.
  static PlaybackDecodeCapabilities capabilities(bool hevc, Formats formats) {
    return {[formats] { return formats; }, [] { return false; }, [hevc] { return hevc; }, [] { return true; }};
  }

  // Declaration order matters: the link is built from the service, and the rooms from the link.
  // Destruction runs the other way, so the fixture lets go of its rooms before the link and the
  // queue go away.
  platform::SerialQueue caller{"test.caller"};
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  std::shared_ptr<platform::room::Room> player;
  std::shared_ptr<platform::room::Room> streamer;
  std::shared_ptr<test_support::RoomEventRecorder> received = std::make_shared<test_support::RoomEventRecorder>();
};

TEST_F(NativePlaybackControlPublisherTest, MessagesReachTheSenderOnTheirTopic) {
  using Publisher = NativePlaybackControlPublisher;
  EXPECT_FALSE(
      run([&] { return Publisher::publishKeyframeRequest(player, "qel/control", "qel-native-player", 12.5); }));
  EXPECT_FALSE(
      run([&] { return Publisher::publishMetadataRequest(player, "editorial/control", "qel-native-player"); }));
  EXPECT_FALSE(run([&] {
    return Publisher::publishCodecCapabilities(player, "qel/control", "qel-native-player",
                                               capabilities(true, {{"hevc", "4:2:0", 10}}));
  }));
  // An editorial session has its own control topic; a colour session and an unknown session type
  // both use qel/control.
  for (const auto& type : {std::optional(core::SessionType::editorial), std::optional(core::SessionType::colour),
                           std::optional<core::SessionType>()}) {
    EXPECT_FALSE(run([&] {
      return Publisher::publishAV1Fallback(player, type, "qel-native-player", 10,
                                           capabilities(true, {{"hevc", "4:2:0", 10}}));
    }));
  }
  const auto data = receivedData();
  // Three single messages and three fallbacks from the loop. The assertion stops the test here, as
  // the indexing below needs all six.
  ASSERT_EQ(data.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"qel/control", "keyframe-request"},   {"editorial/control", "metadata-request"},
      {"qel/control", "codec-capabilities"}, {"editorial/control", "codec-request"},
      {"qel/control", "codec-request"},      {"qel/control", "codec-request"}};
  for (std::size_t i = 0; i < data.size(); ++i) {
    // "<sender> <topic> <json>"
    const auto topicStart = data[i].find(' ') + 1;
    // The second search starts at the topic, so it finds the space behind it. In "player
    // qel/control {...}" the topic starts at 7 and the JSON at 19, which leaves 19 - 7 - 1 = 11
    // characters for the topic.
    const auto jsonStart = data[i].find(' ', topicStart) + 1;
    EXPECT_EQ(data[i].substr(topicStart, jsonStart - topicStart - 1), expected[i].first) << i;
    EXPECT_EQ(json::parse(data[i].substr(jsonStart))["type"], expected[i].second) << i;
  }
  // The type alone would not show that the supplied format list was used; these two members depend
  // on its 10-bit HEVC entry.
  EXPECT_TRUE(data[2].find("\"hevcMain10\":\"hardware\"") != std::string::npos);
  EXPECT_TRUE(data[3].find("\"bitDepth\":10") != std::string::npos);
}

TEST_F(NativePlaybackControlPublisherTest, TheMachinesOwnAnswersComeFromTheDecoders) {
  // libavcodec decodes H.264 and HEVC here, and every candidate format's
  // probe sample.
  EXPECT_FALSE(run([&] {
    // No capabilities are passed, so the publisher has to ask the real decoders.
    return NativePlaybackControlPublisher::publishCodecCapabilities(player, "qel/control", "qel-native-player");
  }));
  const auto data = receivedData();
  ASSERT_EQ(data.size(), 1u);
  const auto message = json::parse(data[0].substr(data[0].find('{')));
  EXPECT_EQ(message["h264"], "hardware");
  EXPECT_EQ(message["hevcMain"], "hardware");
  // Compared with the candidate list itself, so adding a candidate needs no change here as long as
  // its probe decodes.
  EXPECT_EQ(message["video_formats"].size(), codecs::HardwareVideoFormats::candidates().size());
}

TEST_F(NativePlaybackControlPublisherTest, APublishFailureReachesTheCallerAndIsNotRetried) {
  // Just one publish is set to fail. A second attempt would succeed and reach the streamer, so the
  // empty list at the end is what proves there was no retry.
  service->failNextPublishes("review", "player", 1);
  const auto error =
      run([&] { return NativePlaybackControlPublisher::publishKeyframeRequest(player, "qel/control", "p", 1); });
  // Rethrowing a null exception pointer is undefined, so the test must stop here if no error came
  // back.
  ASSERT_TRUE(error);
  try {
    // An exception of another type passes the handler below and fails the test.
    std::rethrow_exception(error);
  } catch (const platform::room::RoomError& e) {
    EXPECT_EQ(e.code(), platform::room::RoomErrorCode::publishFailed);
  }
  EXPECT_TRUE(receivedData().empty());
}

}  // namespace
}  // namespace qel::transport
