// The colour stream receiver's relay leg on virtual time against the
// scripted relay: connecting then quicRelay, the relay leg's media, one
// terminal failure with the leg's own text, and a quiet stop.
#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"

#include <gtest/gtest.h>

#include "transport/receivers/relay/receiver_fixture.hpp"

namespace qel::transport::receivertest {
namespace {

using ColourMode = HybridTransportMode;

class ColourStreamReceiverTest : public ReceiverFixture {
 protected:
  void makeColour(QUICRelayReceiverConfiguration configuration) {
    make(configuration);
    colour = std::make_unique<ColourStreamReceiver>(std::shared_ptr<QUICRelayReceiver>(std::move(receiver)));
    colour->setOnModeChange([this](ColourMode mode, const std::string&) { modes.push_back(mode); });
    colour->setOnTerminalFailure([this](const std::string& message) { terminal.push_back(message); });
  }
  ~ColourStreamReceiverTest() override {
    colour.reset();
    loop.runUntilIdle();
  }

  std::unique_ptr<ColourStreamReceiver> colour;
  std::vector<ColourMode> modes;
  std::vector<std::string> terminal;
};

TEST_F(ColourStreamReceiverTest, RelayLegConnectsThenCarriesTheProgramme) {
  makeColour({.backend = QUICRelayReceiverBackend::orderedStream, .programmeFeedback = true});
  EXPECT_EQ(colour->route(), ColourStreamRoute::relay);
  colour->start("https://127.0.0.1:4443", "viewer-token", "room-1");
  loop.advance(100ms);
  EXPECT_EQ(modes, (std::vector<ColourMode>{ColourMode::connecting, ColourMode::quicRelay}));
  EXPECT_EQ(colour->mode(), ColourMode::quicRelay);
  std::vector<std::uint32_t> ids;
  const auto subscription = colour->videoFrameReceived().subscribe(
      [&](const core::ReceivedVideoFrame& frame) { ids.push_back(frame.frameId); });
  relay.sendV1(videoRecord(10, true));
  loop.advance(50ms);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{10}));
  EXPECT_EQ(colour->relayLeg().framesReceived(), 1U);
  colour->stop();
  loop.advance(1s);
  EXPECT_EQ(colour->mode(), ColourMode::disconnected);
  EXPECT_TRUE(terminal.empty());
}

TEST_F(ColourStreamReceiverTest, RefusedRelayLegIsOneTerminalFailure) {
  relay.replies[1] = 0x00;
  makeColour({.backend = QUICRelayReceiverBackend::orderedStream});
  colour->start("https://127.0.0.1:4443", "viewer-token", "room-1");
  loop.advance(100ms);
  ASSERT_EQ(terminal.size(), 1U);
  EXPECT_FALSE(terminal[0].empty());
  EXPECT_EQ(terminal[0], colour->relayLeg().latestFailure()->message);
  relay.closeAll();
  loop.advance(60s);
  EXPECT_EQ(terminal.size(), 1U);
  EXPECT_EQ(colour->mode(), ColourMode::disconnected);
}

}  // namespace
}  // namespace qel::transport::receivertest
