/*
 * Feeds one receiver hand-built records and room messages, then checks what it publishes for
 * audio, descriptions, colour, timecode and control. Small builders encode a description or an
 * audio packet; a test hands the bytes to the direct path with deliver, or to a room topic with
 * publish, and reads the collected frames, messages, events and log lines. State carries over
 * between deliveries, so the table-driven tests give their cases fresh stream ids or bind the
 * streamer again with force, and clear the collected audio before checking it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transport/description/stream_contract.hpp"
#include "transport/receivers/hybrid_stream/hybrid_stream_fixture.hpp"
#include "transport/wire/opus_extension_buffer.hpp"
#include "transport/wire/transport_audio_packet.hpp"

namespace qel::transport::hybrid_stream_test {
namespace {

// The video half is fixed, so two descriptions built here differ in nothing but audio and stream
// id; a reaction to the second one can then be put down to those.
StreamMetadata describing(AudioConfig audio, std::string streamId = "stream-1") {
  StreamMetadata metadata;
  metadata.streamId = std::move(streamId);
  metadata.name = "Programme";
  metadata.video.codec = SMVideoCodec::h265;
  metadata.video.width = 1920;
  metadata.video.height = 1080;
  metadata.video.frameRateNumerator = 25;
  metadata.video.frameRate = 25;
  metadata.video.bitrate = 8'000'000;
  metadata.audio = std::move(audio);
  return metadata;
}

// Sideband kind 1 carries a description; the tests below use kind 2 for colour and kind 3 for
// timecode.
Bytes describedRecord(const StreamMetadata& metadata) { return sideband(1, *metadata.encodedPayload()); }

// With `previous` set, the packet also carries an earlier packet's sequence and payload, from
// which a lost one can be restored. Without it a gap can be closed by the flush alone.
Bytes audioRecord(std::uint32_t sequence, std::uint64_t timestamp, const Bytes& payload,
                  std::optional<TransportAudioPacketRedundancy> previous = std::nullopt) {
  return *TransportAudioPacket::encode(sequence, timestamp, payload, previous);
}

// Fixes the rate at 48 kHz, so callers vary just what the extension rule depends on: the channel
// count and the optional header, where nullopt means none was described.
AudioConfig opus(std::int64_t channels, std::optional<std::string> extensionHead) {
  return AudioConfig(SMAudioCodec::opus, 48'000, channels, 16, {}, {}, {}, {}, std::move(extensionHead));
}

std::vector<std::uint64_t> timestampsOf(const std::vector<AudioFrame>& frames) {
  std::vector<std::uint64_t> stamps;
  for (const auto& frame : frames) stamps.push_back(frame.timestamp);
  return stamps;
}

using HybridStreamMediaTest = HybridStreamFixture;

// The restored frame has no timestamp of its own: it gets its successor's, less one packet
// duration. AAC has 1024 samples a packet, so 44.1 kHz gives 1024 / 44,100 s, or 23,220 µs. For
// 16-bit stereo PCM a sample frame is 4 bytes: 192 bytes are 48 of them, 1,000 µs at 48 kHz. Where
// no duration can be worked out (no description, a rate of 0, 191 bytes not divisible by 4) 20,000
// µs is used.
TEST_F(HybridStreamMediaTest, ARestoredFrameIsDatedByTheDescribedPacketDuration) {
  struct Case {
    const char* name;
    std::optional<AudioConfig> audio;
    std::size_t previousBytes;
    std::uint64_t duration;
  };
  // The case without a description stands first, while nothing has been described to this receiver
  // yet.
  const std::vector<Case> cases{
      {"no description", std::nullopt, 8, 20'000},
      {"AAC at 44.1 kHz", AudioConfig(SMAudioCodec::aac, 44'100, 2, 16), 8, 23'220},
      {"AAC at 0 Hz", AudioConfig(SMAudioCodec::aac, 0, 2, 16), 8, 20'000},
      {"whole PCM sample frames", AudioConfig(SMAudioCodec::pcm, 48'000, 2, 16), 192, 1'000},
      {"a broken PCM sample frame", AudioConfig(SMAudioCodec::pcm, 48'000, 2, 16), 191, 20'000},
  };
  int stream = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a stream of its own: its audio numbering starts over.
    receiver->bindStreamerPeer("streamer", true);
    // Lets the bind's queued work finish first, so that it cannot reset the state the next records
    // build up.
    loop.runUntilIdle();
    if (c.audio) deliver(describedRecord(describing(*c.audio, "stream-" + std::to_string(++stream))));
    audio.clear();
    const Bytes lost = pattern(c.previousBytes, 7);
    deliver(audioRecord(0, 100'000, pattern(8, 1)));
    // Sequence 1 is never sent by itself; packet 2 brings its payload along. Two records therefore
    // yield three frames, the middle one at 116,780 for AAC at 44.1 kHz and at 139,000 for whole
    // PCM frames.
    deliver(audioRecord(2, 140'000, pattern(8, 2), TransportAudioPacketRedundancy{1, lost}));
    ASSERT_EQ(audio.size(), 3u);
    EXPECT_EQ(timestampsOf(audio), (std::vector<std::uint64_t>{100'000, 140'000 - c.duration, 140'000}));
    EXPECT_EQ(audio[1].data, lost);
  }
  // Counts packets that arrived, not frames restored: 10 for the five cases. The forced binds in
  // between leave the total alone.
  EXPECT_EQ(receiver->audioPacketsReceived(), 2u * cases.size());
}

TEST_F(HybridStreamMediaTest, AGapIsReleasedByTheFlushTwelveMillisecondsLater) {
  deliver(audioRecord(0, 0, pattern(8, 1)));
  deliver(audioRecord(2, 40'000, pattern(8, 2)));
  // Packet 2 is held back, since packet 1 could still arrive and must be published before it.
  ASSERT_EQ(timestampsOf(audio), (std::vector<std::uint64_t>{0}));
  advanceSeconds(0.011);
  // One millisecond short of the limit the packet is still held; the next step reaches 12 ms
  // exactly and releases it.
  EXPECT_EQ(audio.size(), 1u);
  advanceSeconds(0.001);
  EXPECT_EQ(timestampsOf(audio), (std::vector<std::uint64_t>{0, 40'000}));

  // A reset in between voids a flush already scheduled.
  deliver(audioRecord(4, 80'000, pattern(8, 4)));
  // Packet 4 is waiting for packet 3 at this point. The stop must discard it, or the 50 ms that
  // follow would publish a third frame.
  receiver->stopReceiving();
  loop.runUntilIdle();
  advanceSeconds(0.05);
  EXPECT_EQ(audio.size(), 2u);
}

TEST_F(HybridStreamMediaTest, ANewStreamIdResetsAudioButNotVideo) {
  deliver(describedRecord(describing(opus(2, std::nullopt))));
  // Half of a two-chunk frame, left incomplete so that the test can tell whether the new stream id
  // clears video state.
  deliver(chunkRecord(1, 0, 2, true, 20, pattern(10, 1)));
  deliver(audioRecord(5, 1'000, pattern(8, 1)));
  deliver(describedRecord(describing(opus(2, std::nullopt))));
  deliver(audioRecord(5, 1'000, pattern(8, 1)));  // the same stream: a duplicate
  EXPECT_EQ(audio.size(), 1u);

  deliver(describedRecord(describing(opus(2, std::nullopt), "stream-2")));
  deliver(audioRecord(5, 1'000, pattern(8, 1)));
  EXPECT_EQ(audio.size(), 2u);
  // The half frame is still there after the change of stream, and its second chunk completes it
  // below: 10 + 10 of the 20 bytes announced.
  const auto snapshot = receiver->nativeReceiverTraceSnapshot();
  EXPECT_EQ(snapshot.partialFrames, 1);
  EXPECT_TRUE(snapshot.waitingForKeyframe);
  deliver(chunkRecord(1, 1, 2, true, 20, pattern(10, 2)));
  EXPECT_EQ(frames.size(), 1u);
}

// The sender numbers its audio from 0 again whenever the decoder a packet
// needs changes, keeping its stream id; a layout alone changes no decoder.
TEST_F(HybridStreamMediaTest, AnotherAudioDecoderUnderTheSameStreamIdNumbersItsAudioAfresh) {
  struct Case {
    const char* name;
    AudioConfig next;
    bool numberedAfresh;
  };
  const std::vector<Case> cases{
      {"another sample rate", AudioConfig(SMAudioCodec::opus, 24'000, 2, 16), true},
      {"another channel count", opus(6, std::nullopt), true},
      {"Opus to AAC", AudioConfig(SMAudioCodec::aac, 48'000, 2, 16), true},
      {"the layout alone", AudioConfig(SMAudioCodec::opus, 48'000, 2, 16, "2ch"), false},
  };
  int stream = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "stream-" + std::to_string(++stream);
    deliver(describedRecord(describing(opus(2, std::nullopt), id)));
    // Sequences 0 to 39 move the receiver well past 0 and 1, so those numbers count as old unless
    // the numbering starts afresh.
    for (std::uint32_t s = 0; s < 40; ++s) deliver(audioRecord(s, s * 20'000, pattern(8, 1)));
    deliver(describedRecord(describing(c.next, id)));
    audio.clear();
    // The timestamps run on from the 40 packets before (40 × 20,000 = 800,000); the sequence alone
    // goes back. If the new description did not reset the numbering, both packets would be dropped
    // as late, as the layout case expects.
    deliver(audioRecord(0, 800'000, pattern(8, 2)));
    deliver(audioRecord(1, 820'000, pattern(8, 2)));
    EXPECT_EQ(audio.size(), c.numberedAfresh ? 2u : 0u);
  }
}

TEST_F(HybridStreamMediaTest, OpusExtensionBytesOnlyForADescribedEightChannelStream) {
  struct Case {
    const char* name;
    std::optional<AudioConfig> first;
    std::optional<AudioConfig> second;  // described after the extension arrived
    bool paired;
  };
  // What matters about the two header strings is whether they are equal. A pairing needs eight
  // channels, a header, and that same header still described when the audio arrives.
  const std::vector<Case> cases{
      {"before any description", std::nullopt, std::nullopt, false},
      {"eight channels with a header", opus(8, "QUJD"), std::nullopt, true},
      {"the header changes", opus(8, "QUJD"), opus(8, "REVG"), false},
      {"the header goes", opus(8, "QUJD"), opus(8, std::nullopt), false},
      {"the same header again", opus(8, "QUJD"), opus(8, "QUJD"), true},
      {"six channels", opus(6, "QUJD"), std::nullopt, false},
      {"no header", opus(8, std::nullopt), std::nullopt, false},
  };
  int stream = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "stream-" + std::to_string(++stream);
    if (c.first) deliver(describedRecord(describing(*c.first, id)));
    audio.clear();
    const Bytes extension = pattern(6, 9);
    // Sent ahead of its audio packet, with the same timestamp, so that a second description can
    // come between the two and show whether the waiting extension survives it.
    deliver(*OpusExtensionBuffer::makePacket(extension, 0, 5'000));
    if (c.second) deliver(describedRecord(describing(*c.second, id)));
    deliver(audioRecord(0, 5'000, pattern(8, 1)));
    // The audio frame is published in every case; a refused extension costs the frame its extra
    // bytes and nothing else.
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].opusExtensionData, c.paired ? std::optional<Bytes>(extension) : std::nullopt);
    // The next case starts a new stream from a clean audio state.
    receiver->bindStreamerPeer("streamer", true);
    loop.runUntilIdle();
  }
}

TEST_F(HybridStreamMediaTest, DescriptionsAreCheckedLoggedAndAlwaysPublished) {
  start();
  // An editorial topic switches the receiver to editorial rules. The colour policy declared below
  // then breaks them, which is why the expected violations are computed for the editorial session
  // type.
  publish(streamer, "editorial/chat", textBytes("hi"));
  auto metadata = describing(AudioConfig(SMAudioCodec::aac, 48'000, 2, 16));
  metadata.mediaPolicy = core::MediaPolicy::standard(core::SessionType::colour);
  metadata.video.bitDepth = 16;
  const auto violations = StreamContract::violations(metadata, core::SessionType::editorial);
  ASSERT_GE(violations.size(), 2u);
  deliver(describedRecord(metadata));
  deliver(describedRecord(metadata));
  // Neither a violation nor an exact repeat holds a description back.
  EXPECT_EQ(descriptions.size(), 2u);
  EXPECT_EQ(receiver->metadata(), metadata);
  const std::string violation = "Media policy violation: " + violations[0] + "; " + violations[1];
  // Two lines for each delivery: the violations, then the summary. The first is compared by its
  // beginning, because more than two violations may be listed.
  ASSERT_EQ(log.messages().size(), 4u);
  EXPECT_EQ(log.messages()[0].rfind(violation, 0), 0u) << log.messages()[0];
  EXPECT_EQ(log.messages()[1], "Received stream metadata: Programme, 1920x1080");

  log.messages().clear();
  const Bytes broken = textBytes("{\"streamId\":1}");
  publish(streamer, "qel/metadata", broken);
  EXPECT_EQ(log.messages(),
            (Messages{"Failed to decode metadata: " + StreamMetadata::decode(broken).error().description()}));
  EXPECT_EQ(descriptions.size(), 2u);
}

TEST_F(HybridStreamMediaTest, ColourAndTimecodeBySidebandAndRoom) {
  start();
  const color::ColorMetadataMessage hlg(
      color::ColorConfiguration(color::ColorPrimaries::rec2020, color::TransferFunction::hlg,
                                color::MatrixCoefficients::bt2020nc, core::SignalRange::video));
  const color::TimecodeMessage timecode(1, 2, 3, 4, false, 25, color::TimecodeSource::software);
  // The same messages go by both routes, and on the room side under both topic prefixes; the pairs
  // expected below show that all of them end in the same place.
  deliver(sideband(2, *hlg.encoded()));
  deliver(sideband(3, *timecode.encoded()));
  publish(streamer, "editorial/color", *hlg.encoded());
  publish(streamer, "qel/timecode", *timecode.encoded());
  EXPECT_EQ(colours, (std::vector<color::ColorMetadataMessage>{hlg, hlg}));
  EXPECT_EQ(timecodes, (std::vector<color::TimecodeMessage>{timecode, timecode}));
  EXPECT_EQ(log.messages(), (Messages{"Received color metadata: bt2020, arib-std-b67, HDR=true",
                                      "Received color metadata: bt2020, arib-std-b67, HDR=true"}));

  log.messages().clear();
  const Bytes broken = textBytes("{\"type\":\"color_metadata\"}");
  deliver(sideband(2, broken));
  deliver(sideband(3, textBytes("not json")));
  // The broken timecode leaves no line: a decoding failure is logged for colour but passes
  // silently for timecode.
  EXPECT_EQ(log.messages(), (Messages{"Failed to decode color metadata: " +
                                      color::ColorMetadataMessage::decode(broken).error().description()}));
  EXPECT_EQ(colours.size(), 2u);
  EXPECT_EQ(timecodes.size(), 2u);
}

TEST_F(HybridStreamMediaTest, ControlMessages) {
  start();
  receiver->setOnStreamEnded([this] { events.push_back("onStreamEnded"); });
  // Text without a usable type string inside a JSON object is ignored without even a log line,
  // unlike an unknown type, which is logged below.
  for (const char* ignored : {"{}", "{\"type\":5}", "[\"stream-ended\"]", "stream-ended", ""}) {
    publish(streamer, "qel/control", textBytes(ignored));
  }
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(log.messages().empty());

  publish(streamer, "qel/control", textBytes("{\"type\":\"keyframe-request\"}"));
  publish(streamer, "editorial/control", textBytes("{\"type\":\"stream-ended\"}"));
  // One message raises both notifications, the event first and the callback after it; the unknown
  // type before it raised neither.
  EXPECT_EQ(events, (Messages{"streamEnded", "onStreamEnded"}));
  EXPECT_EQ(log.messages(),
            (Messages{"Unknown control message: keyframe-request", "Stream ended signal received from streamer"}));
}

TEST_F(HybridStreamMediaTest, UndecodableAudioIsDroppedUncounted) {
  // Bytes that do not decode must touch neither counter. The valid record that follows counts with
  // its whole length, header included.
  deliver(Bytes{0x02, 0x00, 0x01});
  EXPECT_EQ(receiver->audioPacketsReceived(), 0u);
  EXPECT_EQ(receiver->bytesReceived(), 0u);
  const Bytes record = audioRecord(0, 1'000, pattern(8, 1));
  deliver(record);
  EXPECT_EQ(receiver->audioPacketsReceived(), 1u);
  EXPECT_EQ(receiver->bytesReceived(), record.size());
}

}  // namespace
}  // namespace qel::transport::hybrid_stream_test
