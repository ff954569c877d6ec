// The stream sender on the relay-only set-up over real loopback QUIC: the
// sender -> the local relay -> a relay receiver. Frames with Reed-Solomon
// parity arrive byte for byte and in order; the stream description and the
// colour metadata arrive as typed records and on the room's topics; timecode
// records arrive; a viewer's keyframe request through the relay reaches the
// encoder's callback, and its description requests are answered at most
// once a second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "sender_e2e/sender_relay_rig.hpp"

namespace qel::transport {
namespace sender_relay_e2e_test {

using namespace sender_e2e;

class SenderRelayE2ETest : public SenderRelayRig {
 protected:
  std::size_t receivedFrameCount() {
    const std::lock_guard lock(mutex_);
    return frames_.size();
  }

  void streamAndCheck() {
    ASSERT_TRUE(streaming());
    // The description went out before the relay was up; a late joiner's
    // re-send carries it to the receiver.
    platform::spawn(main_, sender_->resendMetadataForLateJoiner()).join();
    // Random frames of 320×180 pictures: 4:2:0 8-bit (two chunks, whose one
    // parity symbol does not fit the colour preset's 20 % budget) and, every
    // third frame, 4:4:4 16-bit (eight chunks, which get Reed-Solomon parity).
    std::mt19937 random(7);
    std::vector<Bytes> sent(300);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      sent[i].resize(i % 3 == 0 ? 320 * 180 * 6 : 320 * 180 * 3 / 2);
      for (auto& byte : sent[i]) byte = std::uint8_t(random());
    }
    const Bytes colour{'c', 'o', 'l', 'o', 'u', 'r'};
    const Bytes timecode{0x10, 0x20, 0x30};
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto task = platform::spawn(main_, [&]() -> asio::awaitable<void> {
      co_await sender_->sendColorMetadata(colour);
      for (std::size_t i = 0; i < sent.size(); ++i) {
        co_await sender_->sendVideoFrame(sent[i], i == 0, i * 20'000, 0);
        if (i % 50 == 0) sender_->sendTimecodePacket(timecode);
        // At the stream's 50 frames/s, as an encoder hands them in, and at
        // most eight frames ahead of the receiver: these frames are random,
        // about 75 Mb/s, and a receiver the machine's load holds back would
        // otherwise have the relay drop what it cannot take (a slow
        // subscriber's records go, by design), leaving it waiting for a
        // key frame this stream sends only once.
        co_await platform::sleepFor(main_, std::chrono::milliseconds(20));
        while (receivedFrameCount() + 8 < i + 1 && std::chrono::steady_clock::now() < bound) {
          co_await platform::sleepFor(main_, std::chrono::milliseconds(2));
        }
      }
    });
    task.join();
    ASSERT_TRUE(task.result());

    ASSERT_TRUE(eventually([&] {
      const std::lock_guard lock(mutex_);
      return frames_.size() >= sent.size();
    })) << frames_.size()
        << " frames, " << sender_->transportStats().droppedFrameCount << " dropped, "
        << sender_->transportStats().rawBackpressureDrops << " packets dropped under backpressure";
    {
      const std::lock_guard lock(mutex_);
      EXPECT_TRUE(frames_ == sent) << "in order, byte for byte";
    }
    const auto stats = sender_->transportStats();
    EXPECT_EQ(stats.droppedFrameCount, 0U);
    EXPECT_EQ(stats.videoFramesSent, 300U);
    EXPECT_GT(stats.videoProtectionBytesSent, 0U);

    const auto metadata = typedRecords(1);
    ASSERT_FALSE(metadata.empty());
    const auto decoded = StreamMetadata::decode(metadata.front());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->name, "Sender to relay");
    EXPECT_EQ(typedRecords(2), std::vector<Bytes>{colour});
    EXPECT_EQ(typedRecords(3), std::vector<Bytes>(6, timecode));
    ASSERT_TRUE(
        eventually([&] { return !roomMessages("qel/metadata").empty() && !roomMessages("qel/color").empty(); }));
    EXPECT_EQ(roomMessages("qel/metadata").front(), metadata.front());
    EXPECT_EQ(roomMessages("qel/color"), std::vector<Bytes>{colour});
  }
};

TEST_F(SenderRelayE2ETest, FramesWithParityAndTheSideChannelArriveThroughTheRelay) {
  makeSender(relay_->receiverUrl());
  streamAndCheck();
}

TEST_F(SenderRelayE2ETest, AViewersKeyframeRequestThroughTheRelayReachesTheEncoder) {
  makeSender(relay_->receiverUrl());
  std::atomic<int> requests{0};
  main_.sync([&] { sender_->onKeyframeRequested = [&requests] { ++requests; }; });
  ASSERT_TRUE(streaming());
  // The viewers registered at the start asked for their clean start; the
  // relay's reverse record is one request more.
  const int before = requests.load();
  receiver_->requestKeyframe("e2e");
  EXPECT_TRUE(eventually([&] { return requests.load() > before; }));
}

TEST_F(SenderRelayE2ETest, DescriptionRequestsAreAnsweredAtMostOnceASecond) {
  makeSender(relay_->receiverUrl());
  ASSERT_TRUE(streaming());
  const auto ask = [this](int times) {
    const std::string text = R"({"type":"metadata-request"})";
    auto task = platform::spawn(main_, [&]() -> asio::awaitable<void> {
      const auto local = viewerRoom_->localParticipant();
      for (int i = 0; i < times; ++i) {
        auto publication =
            local->publishData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                               {.topic = "qel/control", .reliable = true, .destinationIdentities = {}});
        co_await std::move(publication);
      }
    });
    task.join();
    return task.result().has_value();
  };
  // Each answer carries the description to the receiver as a typed record;
  // what the start sent has had time to arrive.
  platform::spawn(main_, platform::sleepFor(main_, std::chrono::milliseconds(200))).join();
  const auto base = typedRecords(1).size();
  const auto answered = [this, base] { return typedRecords(1).size() - base; };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ask(3));
  ASSERT_TRUE(eventually([&] { return answered() >= 1; }));
  // Three requests within a second (the test's own clock says so: on a
  // stalled machine the check has nothing to say) make one answer.
  platform::spawn(main_, platform::sleepFor(main_, std::chrono::milliseconds(300))).join();
  if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900)) {
    EXPECT_EQ(answered(), 1U);
  }
  platform::spawn(main_, platform::sleepFor(main_, std::chrono::milliseconds(1100))).join();
  const auto before = answered();
  ASSERT_TRUE(ask(1));
  EXPECT_TRUE(eventually([&] { return answered() > before; })) << "a second on, the next request is answered";
}

TEST_F(SenderRelayE2ETest, TheSameArrivesThroughALossyReorderingPath) {
  const auto port = relay_->addProxy({.lossRate = 0.02, .reorderRate = 0.02, .seed = 5});
  ASSERT_TRUE(port) << port.error();
  makeSender(relay::LocalRelay::receiverUrl(*port));
  streamAndCheck();
}

}  // namespace sender_relay_e2e_test
}  // namespace qel::transport
