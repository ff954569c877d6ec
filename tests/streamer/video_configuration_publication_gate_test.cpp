// The publication gate through its sequences: each case takes a gate from
// new to some state (checking the answers on the way), and the table says
// what the gate then answers.
#include "services/streamer/video_configuration_publication_gate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace qel::services {
namespace video_configuration_publication_gate_test {

using Gate = VideoConfigurationPublicationGate;

// Runs each table row against a gate of its own: the row's steps call observe, open, advance,
// cancel and admit, partly with checks of their own, and the one test at the end compares what the
// gate then answers with the row's columns. publishFirst and publishAndFlow bring a new gate to
// the published and the flowing state, from which many rows go on. Admitting an IDR frame changes
// later answers, so the three admit questions are asked last, after the revision and the flags
// have been read.
core::VideoEncoderConfig configuration(std::int64_t width, std::int64_t bitrate) {
  core::VideoEncoderConfig config;
  config.codec = core::VideoCodec::hevc;
  config.width = width;
  config.height = 1080;
  config.frameRate = 25;
  config.bitrate = bitrate;
  return config;
}

const core::VideoEncoderConfig kFirst = configuration(1920, 8'000'000);
const core::VideoEncoderConfig kCheaper = configuration(1920, 4'000'000);  // kFirst at another bitrate
// Another width counts as a change: observe() answers true for it and the revision moves from 1 to
// 2.
const core::VideoEncoderConfig kSmaller = configuration(1280, 8'000'000);

// The answers of admit() to a P frame, an IDR frame and a P frame, in turn.
using Admits = std::vector<bool>;
const Admits kNone{false, false, false};
// Tells a published gate from a flowing one: only the flowing gate lets the leading P frame
// through.
const Admits kFromTheIDR{false, true, true};
const Admits kAll{true, true, true};

struct Case {
  const char* name;
  std::function<void(Gate&)> steps;
  // Empty when the gate has no revision to give for kFirst: before anything is observed, after a
  // change to kSmaller, and once cancelled.
  std::optional<std::int64_t> revisionOfFirst;  // revision(matching: kFirst)
  std::int64_t currentRevision;
  bool pending;
  bool active;
  Admits admits;
};

void publishFirst(Gate& gate) {
  EXPECT_TRUE(gate.observe(kFirst));
  // Needs a new gate, because revision 1 is the number its first observed configuration gets.
  EXPECT_TRUE(gate.open(1, kFirst));
}

void publishAndFlow(Gate& gate) {
  publishFirst(gate);
  // It takes an IDR frame to start the flow; a P frame would be refused here.
  EXPECT_TRUE(gate.admit(true));
}

const std::vector<Case> kCases{
    {"new gate", [](Gate&) {}, std::nullopt, 0, true, true, kNone},
    {"observed, not published yet", [](Gate& g) { EXPECT_TRUE(g.observe(kFirst)); }, 1, 1, true, true, kNone},
    {"published", publishFirst, 1, 1, false, true, kFromTheIDR},
    {"opened without the configuration",
     [](Gate& g) {
       EXPECT_TRUE(g.observe(kFirst));
       g.open(1);
     },
     1, 1, false, true, kFromTheIDR},
    {"flowing", publishAndFlow, 1, 1, false, true, kAll},
    {"bitrate-only change while flowing",
     [](Gate& g) {
       publishAndFlow(g);
       EXPECT_FALSE(g.observe(kCheaper));
       EXPECT_EQ(g.observedConfiguration(), kCheaper);
       // Both bitrates share revision 1, so the open gate keeps flowing and needs no second
       // publication.
       EXPECT_EQ(g.revision(kCheaper), 1);
     },
     1, 1, false, true, kAll},
    {"bitrate-only change while awaiting the IDR",
     [](Gate& g) {
       publishFirst(g);
       EXPECT_FALSE(g.observe(kCheaper));
     },
     1, 1, false, true, kFromTheIDR},
    {"change while flowing",
     [](Gate& g) {
       publishAndFlow(g);
       EXPECT_TRUE(g.observe(kSmaller));
       EXPECT_EQ(g.revision(kSmaller), 2);
     },
     std::nullopt, 2, true, true, kNone},
    {"opening with a revision from before the last change",
     [](Gate& g) {
       EXPECT_TRUE(g.observe(kSmaller));
       EXPECT_TRUE(g.observe(kFirst));
       // kSmaller was revision 1 and kFirst became 2, so the number is stale although the
       // configuration is the current one.
       EXPECT_FALSE(g.open(1, kFirst));
       g.open(1);
     },
     2, 2, true, true, kNone},
    {"opening with a configuration that does not match",
     [](Gate& g) {
       EXPECT_TRUE(g.observe(kFirst));
       EXPECT_FALSE(g.open(1, kSmaller));
     },
     1, 1, true, true, kNone},
    {"opened twice for one revision",
     [](Gate& g) {
       publishFirst(g);
       EXPECT_FALSE(g.open(1, kFirst));
     },
     1, 1, false, true, kFromTheIDR},
    {"advanced while flowing",
     [](Gate& g) {
       publishAndFlow(g);
       EXPECT_EQ(g.advance(), 2);
     },
     2, 2, true, true, kNone},
    {"advanced and published again",
     [](Gate& g) {
       publishAndFlow(g);
       // advance() turns 1 into 2 and open() gets that 2. The configuration is unchanged, yet the
       // flow has to start again from an IDR frame.
       EXPECT_TRUE(g.open(g.advance(), kFirst));
     },
     2, 2, false, true, kFromTheIDR},
    {"cancelled while flowing",
     [](Gate& g) {
       publishAndFlow(g);
       g.cancel();
       // cancel() moved the revision to 2, so this number is current and the refusal comes from
       // the cancellation.
       EXPECT_FALSE(g.open(2, kFirst));
       g.open(2);
     },
     std::nullopt, 2, false, false, kNone},
    {"observing after cancelling",
     [](Gate& g) {
       publishAndFlow(g);
       g.cancel();
       // A cancelled gate still notes changes, which takes the count to 3, but it stays inactive
       // and gives out no revision.
       EXPECT_TRUE(g.observe(kSmaller));
       EXPECT_EQ(g.observedConfiguration(), kSmaller);
       EXPECT_FALSE(g.open(3, kSmaller));
       EXPECT_EQ(g.revision(kSmaller), std::nullopt);
     },
     std::nullopt, 3, false, false, kNone},
};

TEST(VideoConfigurationPublicationGateTest, AnswersAfterEachSequence) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    c.steps(gate);
    EXPECT_EQ(gate.revision(kFirst), c.revisionOfFirst);
    EXPECT_EQ(gate.currentRevision(), c.currentRevision);
    EXPECT_EQ(gate.isPending(), c.pending);
    EXPECT_EQ(gate.isActive(), c.active);
    Admits admits;
    for (const bool isIDR : {false, true, false}) admits.push_back(gate.admit(isIDR));
    EXPECT_EQ(admits, c.admits);
  }
}

}  // namespace video_configuration_publication_gate_test
}  // namespace qel::services
