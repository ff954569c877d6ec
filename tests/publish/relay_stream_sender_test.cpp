// The publisher's sender over a recording sink: chunks with the 25-byte
// header and Reed-Solomon parity within the budget that restores a lost
// chunk, frame ids counting from 0, audio with one-frame redundancy that
// restarts when the audio decoder's configuration changes, revisions that
// change exactly when the description does, and a refusing relay giving a
// dropped frame rather than half a frame.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "publish/relay_stream_sender.hpp"
#include "transport/wire/transport_audio_packet.hpp"
#include "transport/wire/video_fec_decoder.hpp"

namespace qel::publish {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct RecordingSink {
  std::vector<Bytes> records;
  std::vector<std::pair<std::uint8_t, Bytes>> sidebands;
  std::optional<std::size_t> refuseFrom;  // refuse every record from this index on

  RelayStreamSender make(RelayStreamSenderConfig config = {}) {
    config.paceChunks = false;
    return RelayStreamSender(
        config,
        [this](std::span<const std::uint8_t> r) {
          if (refuseFrom && records.size() >= *refuseFrom) return false;
          records.emplace_back(r.begin(), r.end());
          return true;
        },
        [this](std::uint8_t type, std::span<const std::uint8_t> p) {
          sidebands.emplace_back(type, Bytes(p.begin(), p.end()));
          return true;
        },
        [] { return 0; });
  }
};

Bytes frameOf(std::size_t size) {
  Bytes frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return frame;
}

TEST(RelayStreamSenderTest, ChunksCarryTheHeaderAndParityWithinBudget) {
  RecordingSink sink;
  RelayStreamSenderConfig config;
  config.chunkBytes = 1025;  // 1000 bytes of payload
  auto sender = sink.make(config);
  EXPECT_EQ(sender.sendVideoFrame(frameOf(500), true, 0, 30), 0u);
  ASSERT_EQ(sink.records.size(), 1u);  // one chunk, no parity
  EXPECT_EQ(sink.records[0].size(), 525u);
  EXPECT_EQ(sender.sendVideoFrame(frameOf(10'000), false, 33'333, 30), 1u);
  std::size_t chunks = 0;
  std::size_t parity = 0;
  std::size_t parityBytes = 0;
  std::size_t chunkBytes = 0;
  for (std::size_t i = 1; i < sink.records.size(); ++i) {
    const Bytes& r = sink.records[i];
    if (r[0] == 0x01) {
      ++chunks;
      chunkBytes += r.size();
      EXPECT_EQ(r[4], 1);  // frame id, low byte
      EXPECT_EQ((r[7] << 8) | r[8], 10);  // total chunks
    } else {
      ASSERT_EQ(r[0], 0x03);
      EXPECT_EQ(r[1], 0x01);  // Reed-Solomon
      ++parity;
      parityBytes += r.size();
    }
  }
  EXPECT_EQ(chunks, 10u);
  EXPECT_GE(parity, 1u);
  EXPECT_LE(static_cast<double>(parityBytes), 0.2 * static_cast<double>(chunkBytes));

  // The parity restores a chunk lost on the way.
  transport::VideoFECDecoder decoder;
  // Records 1 to 10 are frame 1's chunks, the parity follows.
  const Bytes& lost = sink.records[3];  // chunk 2
  std::map<std::int64_t, Bytes> stored;
  for (std::size_t i = 1; i <= 10; ++i)
    if (i != 3) stored[sink.records[i][6]] = Bytes(sink.records[i].begin() + 25, sink.records[i].end());
  std::vector<transport::VideoFECDecoder::RecoveredChunk> recovered;
  for (std::size_t i = 11; i < sink.records.size(); ++i) {
    auto chunksBack = decoder.processFECPacket(
        sink.records[i],
        [&](std::uint32_t, std::int64_t index) -> std::optional<std::span<const std::uint8_t>> {
          const auto found = stored.find(index);
          if (found == stored.end()) return std::nullopt;
          return std::span<const std::uint8_t>(found->second);
        },
        [](std::uint32_t) -> std::optional<std::int64_t> { return 10; });
    recovered.insert(recovered.end(), chunksBack.begin(), chunksBack.end());
  }
  // (The provider here never learns of the restored chunk, so the second
  // parity packet restores it again.)
  ASSERT_FALSE(recovered.empty());
  for (const auto& chunk : recovered) {
    EXPECT_EQ(chunk.chunkIndex, 2);
    EXPECT_EQ(chunk.payload, Bytes(lost.begin() + 25, lost.end()));
  }
  const auto counters = sender.counters();
  EXPECT_EQ(counters.videoFramesSent, 2u);
  EXPECT_EQ(counters.keyframesSent, 1u);
}

TEST(RelayStreamSenderTest, ARefusedChunkDropsTheFrameAndTheNextFrameGoesWhole) {
  RecordingSink sink;
  RelayStreamSenderConfig config;
  config.chunkBytes = 1025;
  auto sender = sink.make(config);
  sink.refuseFrom = 3;
  EXPECT_EQ(sender.sendVideoFrame(frameOf(5'000), true, 0, 30), std::nullopt);
  EXPECT_EQ(sink.records.size(), 3u);  // no parity after the refused chunk
  sink.refuseFrom.reset();
  EXPECT_EQ(sender.sendVideoFrame(frameOf(500), true, 0, 30), 1u);
  EXPECT_EQ(sender.counters().droppedFrames, 1u);
}

TEST(RelayStreamSenderTest, AudioRedundancyAndRevisionsFollowTheDescription) {
  RecordingSink sink;
  auto sender = sink.make();
  transport::StreamMetadata metadata;
  metadata.streamId = "S";
  metadata.name = "one";
  metadata.video = transport::VideoConfig(transport::SMVideoCodec::h264, 320, 180, 30, 1, 8,
                                          transport::ChromaSubsampling::yuv420, false, false, 1'000'000, {});
  metadata.audio = transport::AudioConfig(transport::SMAudioCodec::opus, 48000, 2, 16);
  const auto first = sender.sendMetadata(metadata);
  const auto again = sender.sendMetadata(metadata);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->revision, again->revision);
  metadata.name = "two";
  const auto renamed = sender.sendMetadata(metadata);
  ASSERT_TRUE(renamed);
  EXPECT_GT(*renamed->revision, *first->revision);
  ASSERT_EQ(sink.sidebands.size(), 3u);
  EXPECT_EQ(sink.sidebands[0].first, 1);

  EXPECT_EQ(sender.sendAudio(Bytes(40, 1), 0), 0u);
  EXPECT_EQ(sender.sendAudio(Bytes(40, 2), 20'000), 1u);
  const auto second = transport::TransportAudioPacket::decode(sink.records.back());
  ASSERT_TRUE(second && second->previous);
  EXPECT_EQ(second->previous->sequenceNumber, 0u);
  EXPECT_EQ(sender.sendAudio(Bytes{}, 40'000), std::nullopt);
  EXPECT_EQ(sender.sendAudio(Bytes(50'000, 1), 40'000), std::nullopt);

  // A new audio decoder configuration restarts the numbering.
  metadata.audio = transport::AudioConfig(transport::SMAudioCodec::opus, 48000, 6, 16);
  ASSERT_TRUE(sender.sendMetadata(metadata));
  EXPECT_EQ(sender.sendAudio(Bytes(40, 3), 60'000), 0u);
  const auto restarted = transport::TransportAudioPacket::decode(sink.records.back());
  ASSERT_TRUE(restarted);
  EXPECT_FALSE(restarted->previous.has_value());
  // An extension stream's bytes go first as a timed packet of the same frame.
  EXPECT_EQ(sender.sendAudio(Bytes(40, 4), 80'000, Bytes(30, 9)), 1u);
  ASSERT_GE(sink.records.size(), 2u);
  EXPECT_EQ(sink.records[sink.records.size() - 2][0], 0x08);
  EXPECT_EQ(sink.records.back()[0], 0x02);
}

}  // namespace
}  // namespace qel::publish
