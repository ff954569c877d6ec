/*
 * Checks the two sets of topic names, standard and editorial, and the mapping between them. A
 * topic text leads to a role, and a role leads to the text in either family, so code can work with
 * roles and pick the family at the edge. The family follows from the room type, or on the
 * receiving side from the topics heard so far.
 */
#include "transport/description/stream_topic.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::transport {
namespace {

TEST(StreamTopic, TheTwoFamiliesRoleByRole) {
  struct Case {
    StreamTopic role;
    std::string_view standard;
    EditorialTopic editorial;
    std::string_view editorialText;
  };
  // The video role is the odd one out: its editorial text ends in "stream", not "video", so one
  // family's text cannot be made from the other's by swapping the prefix.
  const std::vector<Case> cases{
      {StreamTopic::metadata, "qel/metadata", EditorialTopic::metadata, "editorial/metadata"},
      {StreamTopic::colorMetadata, "qel/color", EditorialTopic::color, "editorial/color"},
      {StreamTopic::timecode, "qel/timecode", EditorialTopic::timecode, "editorial/timecode"},
      {StreamTopic::video, "qel/video", EditorialTopic::stream, "editorial/stream"},
      {StreamTopic::audio, "qel/audio", EditorialTopic::audio, "editorial/audio"},
      {StreamTopic::control, "qel/control", EditorialTopic::control, "editorial/control"},
  };
  // Each row is checked in both directions, and topicRole must accept the texts of both families.
  // A new role needs a row here to be covered.
  for (const Case& c : cases) {
    EXPECT_EQ(platform::toWire(c.role), c.standard);
    EXPECT_EQ(platform::toWire(c.editorial), c.editorialText);
    EXPECT_EQ(editorialTopic(c.role), c.editorial);
    EXPECT_EQ(streamTopicRole(c.editorial), c.role);
    EXPECT_EQ(topicRole(c.standard), c.role);
    EXPECT_EQ(topicRole(c.editorialText), c.role);
    EXPECT_EQ(StreamTopicFamily::standard().topic(c.role), c.standard);
    EXPECT_EQ(StreamTopicFamily::editorial().topic(c.role), c.editorialText);
  }
}

TEST(StreamTopic, OtherTextsAreNoTopic) {
  // Matching is exact in case, spelling and length, so a trailing space is enough to fail.
  // "editorial/video" is listed because it looks right but names no topic.
  for (std::string_view text : {"qel/colour", "editorial/colour", "Editorial/stream", "editorial/video", "QEL/video",
                                "qel/metadata ", "", "editorial/"}) {
    EXPECT_EQ(topicRole(text), std::nullopt) << text;
    EXPECT_EQ(platform::fromWire<EditorialTopic>(text), std::nullopt) << text;
    EXPECT_EQ(platform::fromWire<StreamTopic>(text), std::nullopt) << text;
  }
}

TEST(StreamTopicFamily, ChosenByRoomType) {
  EXPECT_EQ(StreamTopicFamily::forRoomType(core::SessionType::editorial), StreamTopicFamily::editorial());
  EXPECT_EQ(StreamTopicFamily::forRoomType(core::SessionType::colour), StreamTopicFamily::standard());
  const StreamTopicFamily editorial = StreamTopicFamily::editorial();
  EXPECT_EQ(editorial.video, "editorial/stream");
  EXPECT_EQ(editorial.audio, "editorial/audio");
  EXPECT_EQ(editorial.metadata, "editorial/metadata");
  EXPECT_EQ(editorial.color, "editorial/color");
  EXPECT_EQ(editorial.timecode, "editorial/timecode");
  EXPECT_EQ(editorial.control, "editorial/control");
  const StreamTopicFamily standard = StreamTopicFamily::standard();
  EXPECT_EQ(standard.video, "qel/video");
  EXPECT_EQ(standard.control, "qel/control");
}

TEST(ReceivedTopicFamily, AnswersInTheEditorialFamilyOnceItHearsIt) {
  ReceivedTopicFamily received;
  // Before anything is heard, the answer is the standard family and a colour room.
  EXPECT_EQ(received.family().control, "qel/control");
  EXPECT_EQ(received.roomType(), core::SessionType::colour);
  received.noteReceived("qel/metadata");
  EXPECT_EQ(received.family().control, "qel/control");
  // A timecode topic is enough to switch; the receiver need not wait for video.
  received.noteReceived("editorial/timecode");
  EXPECT_EQ(received.family().control, "editorial/control");
  EXPECT_EQ(received.roomType(), core::SessionType::editorial);
  // The switch is one way: a standard topic heard later does not undo it.
  received.noteReceived("qel/video");
  EXPECT_EQ(received.family().control, "editorial/control");
}

}  // namespace
}  // namespace qel::transport
