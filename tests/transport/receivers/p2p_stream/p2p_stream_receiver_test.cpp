/*
 * Checks what a viewer's receiver makes of payloads that reach it on named topics of a room:
 * signals raised, lines logged and counters moved. The builders make descriptions and media
 * packets, `send` and `publish` hand them over on a topic, and the fixture gathers what comes out
 * in `descriptions`, `frames`, `audio`, `colours`, `timecodes` and `events`. Messages count only
 * between `start()` and `stopReceiving()`, and calls made straight on the receiver need the
 * executor to run before their effect shows. The gathered lists grow through a test, so counts are
 * totals and the log is cleared between steps.
 */
#include "transport/receivers/p2p_stream/p2p_stream_receiver.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "transport/receivers/p2p_stream/p2p_stream_fixture.hpp"

namespace qel::transport::p2p_stream_test {
namespace {

using Messages = std::vector<std::string>;

// The policy is the standard one for a colour session, which is what later clashes with a room
// that has turned editorial. The codec is the one field the tests vary through the argument.
StreamMetadata description(SMVideoCodec codec = SMVideoCodec::h265) {
  StreamMetadata metadata;
  metadata.streamId = "stream-1";
  metadata.name = "Programme";
  metadata.video.codec = codec;
  metadata.video.width = 1920;
  metadata.video.height = 1080;
  metadata.video.frameRateNumerator = 25;
  metadata.video.frameRate = 25;
  metadata.video.bitrate = 8'000'000;
  metadata.mediaPolicy = core::MediaPolicy::standard(core::SessionType::colour);
  return metadata;
}

// The result is dereferenced unchecked, so this suits only descriptions that do encode.
Bytes encoded(const StreamMetadata& metadata) { return *metadata.encodedPayload(); }

// Chunk 0 of 1, so the frame is complete on arrival. It is marked as a keyframe, and its timestamp
// follows the id: frame 3 carries 1003.
Bytes singleChunk(std::uint32_t frameId, const Bytes& payload) {
  return legacyChunk(frameId, 0, 1, true, 1000 + frameId, static_cast<std::uint32_t>(payload.size()), payload);
}

// The packet is taken by value, so the caller keeps the bare form and can send both.
Bytes withType(std::uint8_t type, Bytes packet) {
  packet.insert(packet.begin(), type);
  return packet;
}

using P2PStreamReceiverTest = P2PStreamFixture;

TEST_F(P2PStreamReceiverTest, MessagesOutsideReceivingChangeNothing) {
  // Sent before any start, so neither the byte count nor the held description may move.
  send("qel/metadata", encoded(description()));
  EXPECT_EQ(receiver->bytesReceived(), 0u);
  EXPECT_EQ(receiver->metadata().value(), std::nullopt);

  start();
  // Queued before the stop, run after it: the gate is checked when the task runs.
  receiver->receiveData(encoded(description()), "qel/metadata");
  receiver->stopReceiving();
  executor.runUntilIdle();
  EXPECT_EQ(receiver->bytesReceived(), 0u);
  EXPECT_TRUE(descriptions.empty());
  // The stop line is the whole log: a message caught by the gate is dropped without a line of its
  // own.
  EXPECT_EQ(log.messages(), (Messages{"P2P receiver stopped. Received 0 video, 0 audio packets"}));

  publish(streamer, "qel/metadata", encoded(description()));
  EXPECT_TRUE(descriptions.empty());
}

// Repeats are not merged: the same description sent twice is published and logged twice. The log
// comparisons are exact, so an added or missing line fails the test.
TEST_F(P2PStreamReceiverTest, DescriptionsAreCheckedLoggedAndAlwaysPublished) {
  start();
  const auto metadata = description();
  send("qel/metadata", encoded(metadata));
  send("qel/metadata", encoded(metadata));
  ASSERT_EQ(descriptions.size(), 2u);
  EXPECT_EQ(descriptions[1], metadata);
  EXPECT_EQ(receiver->metadata().value(), metadata);
  EXPECT_EQ(log.messages(), (Messages{"Received stream metadata: Programme, 1920x1080 H.265/HEVC",
                                      "Received stream metadata: Programme, 1920x1080 H.265/HEVC"}));
  log.messages().clear();

  // An editorial topic turns the room editorial for the contract check; the
  // description is taken all the same.
  const Bytes chat = textBytes("hello");
  send("editorial/chat", chat);
  EXPECT_TRUE(receiver->useEditorialTopics());
  // Taken after the chat message, because unknown topics count towards the total too. The
  // difference is then the description's payload alone, without its topic name.
  const auto bytesBefore = receiver->bytesReceived();
  auto av1 = description(SMVideoCodec::av1);
  av1.name = "Second";
  send("qel/metadata", encoded(av1));
  EXPECT_EQ(receiver->bytesReceived(), bytesBefore + encoded(av1).size());
  EXPECT_EQ(log.messages(), (Messages{"Unknown topic: editorial/chat",
                                      "Media policy violation: room type colour does not match editorial",
                                      "Received stream metadata: Second, 1920x1080 AV1"}));
  EXPECT_EQ(receiver->metadata().value(), av1);
  log.messages().clear();

  // Only the last line is pinned here; the room is still editorial, so a policy line may come
  // before it.
  send("qel/metadata", encoded(description(SMVideoCodec::h264)));
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages().back(), "Received stream metadata: Programme, 1920x1080 H.264/AVC");

  log.messages().clear();
  const Bytes broken = textBytes("{\"streamId\":1}");
  send("editorial/metadata", broken);
  // The expected text is built from the decoder's own error, so rewording that error does not
  // break this test.
  EXPECT_EQ(log.messages(),
            (Messages{"Failed to decode metadata: " + StreamMetadata::decode(broken).error().description()}));
  // Two H.265, one AV1 and one H.264 description; the broken one published nothing.
  EXPECT_EQ(descriptions.size(), 4u);
}

TEST_F(P2PStreamReceiverTest, ColourAndTimecodeAreDecodedAndPublished) {
  start();
  const color::ColorMetadataMessage hlg(color::ColorConfiguration(
      color::ColorPrimaries::rec2020, color::TransferFunction::hlg, color::MatrixCoefficients::bt2020nc,
      core::SignalRange::video));
  // Colour and timecode are each sent under one topic family when valid and the other when broken,
  // so both prefixes reach the same decoders.
  send("qel/color", *hlg.encoded());
  const color::TimecodeMessage timecode(1, 2, 3, 4, false, 25, color::TimecodeSource::software);
  send("editorial/timecode", *timecode.encoded());
  ASSERT_EQ(colours.size(), 1u);
  EXPECT_EQ(colours[0], hlg);
  ASSERT_EQ(timecodes.size(), 1u);
  EXPECT_EQ(timecodes[0], timecode);

  const Bytes broken = textBytes("{\"type\":\"color_metadata\"}");
  send("editorial/color", broken);
  send("qel/timecode", textBytes("not json"));
  // Colour records are logged whether they decode or not. Timecodes write nothing in either case,
  // which is why the broken one has no line here.
  EXPECT_EQ(log.messages(),
            (Messages{"Received color metadata: bt2020, arib-std-b67, HDR=true",
                      "Failed to decode color metadata: " +
                          color::ColorMetadataMessage::decode(broken).error().description()}));
  EXPECT_EQ(colours.size(), 1u);
  EXPECT_EQ(timecodes.size(), 1u);
}

TEST_F(P2PStreamReceiverTest, ControlMessages) {
  start();
  receiver->onStreamEnded = [this] { events.push_back("onStreamEnded"); };
  // An object without a type, a type that is not a string, an array, bare text that is not JSON,
  // and no bytes at all: each is passed over without an event or a log line.
  for (const char* ignored : {"{}", "{\"type\":5}", "[\"stream-ended\"]", "stream-ended", ""})
    send("qel/control", textBytes(ignored));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(log.messages().empty());

  send("qel/control", textBytes("{\"type\":\"pause\"}"));
  send("editorial/control", textBytes("{\"type\":\"stream-ended\"}"));
  // The order matters: the signal's subscribers hear the end before the `onStreamEnded` callback
  // does. The unknown type `pause` is logged but raises neither.
  EXPECT_EQ(events, (Messages{"streamEnded", "onStreamEnded"}));
  EXPECT_EQ(log.messages(), (Messages{"Unknown control message: pause", "Stream ended signal received from streamer"}));
}

TEST_F(P2PStreamReceiverTest, TypeBytesAreRemovedOnlyWhenPresent) {
  start();
  // Frame id 3 has a zero top byte, so the bare packet cannot be taken for one with a type byte.
  // The same id is sent twice and yields two frames: a finished id may come again.
  const Bytes video = singleChunk(3, pattern(4, 1));
  const Bytes sound = sequencedAudio(9, 4242, pattern(5, 2));
  send("qel/video", withType(1, video));
  send("editorial/stream", video);
  send("qel/audio", withType(2, sound));
  send("editorial/audio", sound);
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& frame : frames) EXPECT_EQ(frameBytes(frame), pattern(4, 1));
  ASSERT_EQ(audio.size(), 2u);
  for (const auto& packet : audio) EXPECT_EQ(packet, (AudioFrame{pattern(5, 2), 4242, std::nullopt}));

  // No type byte, and a frame id whose top byte is 1: the dispatch takes
  // that byte for a type byte and the rest is misread (as documented).
  const Bytes misread = singleChunk(0x01000000, pattern(4, 1));
  send("qel/video", misread);
  EXPECT_EQ(frames.size(), 2u);
  // The misread packet still counts as received: two good ones and this one make three, while the
  // frames stay at two.
  EXPECT_EQ(receiver->videoPacketsReceived(), 3u);

  log.messages().clear();
  // There is no first byte to test for a type, so the length after removal and the raw length are
  // both 0.
  send("qel/video", {});
  EXPECT_EQ(log.messages(), (Messages{"Video packet too small: 0 bytes (raw: 0)"}));
}

TEST_F(P2PStreamReceiverTest, EveryKeyframeRequestIsSentOnTheFamilyHeard) {
  start();
  receiver->requestKeyframe();
  receiver->requestKeyframe();
  // Sends the first two requests while no editorial topic has been heard, so they go out under
  // `qel/`, the family used by default. The chat message then moves the third to `editorial/`.
  executor.runUntilIdle();
  send("editorial/chat", textBytes("hi"));
  receiver->requestKeyframe();
  executor.runUntilIdle();

  const auto data = streamerEvents->takeData();
  // Two requests in a row give two messages; they are not merged or rate limited.
  ASSERT_EQ(data.size(), 3u);
  const std::string topics[] = {"qel/control", "qel/control", "editorial/control"};
  // The virtual clock stands still throughout, so all three timestamps, in seconds since the
  // epoch, equal this one value.
  const double now = std::chrono::duration<double>(executor.clocks().wallNow().time_since_epoch()).count();
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::string prefix = "viewer " + topics[i] + " ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(data[i].rfind(prefix, 0), 0u) << data[i];
    const auto message = nlohmann::json::parse(data[i].substr(prefix.size()));
    EXPECT_EQ(message.size(), 2u);
    EXPECT_EQ(message.at("type"), "keyframe-request");
    EXPECT_DOUBLE_EQ(message.at("timestamp").get<double>(), now);
  }
  EXPECT_EQ(log.messages(), (Messages{"Keyframe requested via control channel", "Keyframe requested via control channel",
                                      "Unknown topic: editorial/chat", "Keyframe requested via control channel"}));

  // A room that is gone cannot carry it.
  viewer->disconnect([](platform::room::RoomResult<void>) {});
  executor.runUntilIdle();
  log.messages().clear();
  receiver->requestKeyframe();
  executor.runUntilIdle();
  // A failed send writes the failure line alone, not the line that says the keyframe was
  // requested.
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].rfind("Failed to send keyframe request: ", 0), 0u) << log.messages()[0];
}

// The role attribute is not enough by itself. A participant allowed to update its own metadata
// could have written the role itself, so its claim is not accepted; another role or none is
// refused as well.
TEST_F(P2PStreamReceiverTest, OnlyTheServiceSetStreamerFeedsTheStream) {
  platform::room::ParticipantPermissions mayEditSelf;
  mayEditSelf.canUpdateMetadata = true;
  const auto selfDeclared = join("self-declared", mayEditSelf, {{"qel.role", "streamer"}});
  const auto reviewer = join("reviewer", {}, {{"qel.role", "viewer"}});
  const auto anonymous = join("anonymous", {}, {});
  start();

  receiver->onStreamEnded = [this] { events.push_back("onStreamEnded"); };
  for (const auto& intruder : {selfDeclared, reviewer, anonymous}) {
    publish(intruder, "qel/metadata", encoded(description()));
    publish(intruder, "qel/control", textBytes("{\"type\":\"stream-ended\"}"));
    publish(intruder, "qel/video", withType(1, singleChunk(1, pattern(3, 0))));
  }
  EXPECT_TRUE(descriptions.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(receiver->bytesReceived(), 0u);
  // Three participants with three messages each make 9. Dropped messages add nothing to the byte
  // count checked above.
  EXPECT_EQ(receiver->untrustedMessagesDropped(), 9u);

  publish(streamer, "qel/metadata", encoded(description()));
  // The same frame id the refused participants used: their packets left nothing behind that could
  // hinder the streamer's frame.
  publish(streamer, "qel/video", withType(1, singleChunk(1, pattern(3, 0))));
  EXPECT_EQ(descriptions.size(), 1u);
  EXPECT_EQ(frames.size(), 1u);
}

TEST_F(P2PStreamReceiverTest, ThroughputCountsEveryTopicSinceTheStart) {
  EXPECT_EQ(receiver->throughputMbps(), 0.0);
  start();
  // No time has passed since the start, and the rate is then 0 rather than a division by zero.
  EXPECT_EQ(receiver->throughputMbps(), 0.0);
  EXPECT_EQ(receiver->startTime(), executor.clocks().wallNow());
  send("qel/anything", Bytes(250'000, 0));
  advanceSeconds(2.0);
  // 250,000 bytes are 2,000,000 bits, and over 2 seconds that is 1.0 Mbps. The topic is an unknown
  // one, so the rate covers more than media.
  EXPECT_DOUBLE_EQ(receiver->throughputMbps(), 1.0);

  // A new start counts again from there; reassembly state is kept.
  send("qel/video", legacyChunk(5, 0, 2, false, 0, 2, {1}));
  receiver->stopReceiving();
  start();
  EXPECT_EQ(receiver->bytesReceived(), 0u);
  EXPECT_EQ(receiver->videoPacketsReceived(), 0u);
  // Frame 5 has chunk 0 of its 2, so it is still waiting for the other one after the restart.
  EXPECT_EQ(receiver->partialFrameCount(), 1u);
}

// A streamer client sends a short programme the current way: the type byte
// and the 25-byte header on the video topic, chunks within the room's
// payload limit; legacy audio packets with their type byte; the side topics.
TEST_F(P2PStreamReceiverTest, EndToEndProgrammeThroughTheRoom) {
  start();
  publish(streamer, "qel/metadata", encoded(description()));
  const color::ColorMetadataMessage colour{color::ColorConfiguration()};
  publish(streamer, "qel/color", *colour.encoded());

  // Takes 1 byte off the limit for the type byte and 24 for the header, so a full chunk still fits
  // in one message.
  constexpr std::size_t kChunkPayload = platform::room::kDefaultMaximumDataPayloadBytes - 1 - 24;
  std::vector<Bytes> sent;
  for (std::uint32_t id = 0; id < 6; ++id) {
    // Sizes run from 50,000 bytes for the keyframe down to 3,701 for frame 1 and up to 15,705 for
    // frame 5, so the last chunks differ in length.
    const Bytes frame = pattern(id == 0 ? 50'000 : 700 + id * 3'001, static_cast<std::uint8_t>(id));
    sent.push_back(frame);
    // Rounds up, so a remainder gets a chunk of its own.
    const int total = static_cast<int>((frame.size() + kChunkPayload - 1) / kChunkPayload);
    for (int index = 0; index < total; ++index) {
      const auto begin = frame.begin() + static_cast<std::ptrdiff_t>(index * kChunkPayload);
      // The last chunk ends at the frame's end instead of running past it.
      const auto end = frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), (index + 1) * kChunkPayload));
      publish(streamer, "qel/video",
              withType(1, legacyChunk(id, index, total, id == 0, 40'000ull * id,
                                      static_cast<std::uint32_t>(frame.size()), Bytes(begin, end))));
    }
    // The extra 5 microseconds set the audio timestamps apart from the video ones, so a mix-up
    // between the two would show.
    publish(streamer, "qel/audio", withType(2, sequencedAudio(id, 40'000ull * id + 5, pattern(120, 9))));
    const color::TimecodeMessage timecode(10, 0, 0, static_cast<std::uint8_t>(id), false, 25,
                                          color::TimecodeSource::software);
    publish(streamer, "qel/timecode", *timecode.encoded());
  }

  ASSERT_EQ(frames.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(frameBytes(frames[i]), sent[i]) << i;
    EXPECT_EQ(frames[i].timestampUs, 40'000ull * i);
    EXPECT_EQ(frames[i].isKeyframe, i == 0);
    // Stops the test before `audio[i]` could read past the end if packets were lost.
    ASSERT_LT(i, audio.size());
    EXPECT_EQ(audio[i], (AudioFrame{pattern(120, 9), 40'000ull * i + 5, std::nullopt}));
  }
  EXPECT_EQ(audio.size(), sent.size());
  EXPECT_EQ(timecodes.size(), sent.size());
  EXPECT_EQ(descriptions.size(), 1u);
  EXPECT_EQ(colours.size(), 1u);
  EXPECT_EQ(receiver->partialFrameCount(), 0u);
  EXPECT_EQ(receiver->framesDropped(), 0u);
}

}  // namespace
}  // namespace qel::transport::p2p_stream_test
