// Who is let in: per role and room, "*" for any room, tokens from the
// command line and from a file.
#include "relay/relay_tokens.hpp"

#include <gtest/gtest.h>

namespace qel::relay {
namespace {

// These tests fill a RelayTokens from "room=token" strings or from a whole text of lines, then ask
// accepts about a role, room and token. Acceptance needs all three to match, with "*" standing for
// any room but not for any role. Failed additions return an error text, and the tests check that
// it never repeats the secret.
TEST(RelayTokensTest, TokensApplyToTheirRoleAndRoomOnly) {
  RelayTokens tokens;
  // Only the first "=" separates: the room is "room1" and the token is "pub=with=equals".
  ASSERT_TRUE(tokens.addAssignment(RelayRole::publisher, "room1=pub=with=equals"));
  ASSERT_TRUE(tokens.addAssignment(RelayRole::subscriber, "*=viewer"));

  EXPECT_TRUE(tokens.accepts(RelayRole::publisher, "room1", "pub=with=equals"));
  EXPECT_FALSE(tokens.accepts(RelayRole::publisher, "room2", "pub=with=equals"));
  EXPECT_FALSE(tokens.accepts(RelayRole::subscriber, "room1", "pub=with=equals"));
  EXPECT_FALSE(tokens.accepts(RelayRole::publisher, "room1", "pub=with=equal"));
  EXPECT_FALSE(tokens.accepts(RelayRole::publisher, "room1", ""));

  EXPECT_TRUE(tokens.accepts(RelayRole::subscriber, "room1", "viewer"));
  EXPECT_TRUE(tokens.accepts(RelayRole::subscriber, "anything", "viewer"));
  EXPECT_FALSE(tokens.accepts(RelayRole::publisher, "anything", "viewer"));
}

TEST(RelayTokensTest, FileLinesNameRoleRoomAndToken) {
  RelayTokens tokens;
  // One text covers a comment, a blank line, a CRLF ending, a tab, stray spaces and a last line
  // without a newline. Three entries must remain.
  ASSERT_TRUE(
      tokens.addFileContents("# relay tokens\n\npublisher room1 p1\r\n  subscriber\troom1 s1  \nsubscriber * s2"));
  EXPECT_EQ(tokens.size(), 3u);
  EXPECT_TRUE(tokens.accepts(RelayRole::publisher, "room1", "p1"));
  EXPECT_TRUE(tokens.accepts(RelayRole::subscriber, "room1", "s1"));
  EXPECT_TRUE(tokens.accepts(RelayRole::subscriber, "other", "s2"));
}

TEST(RelayTokensTest, MistakesAreReportedWithoutTheToken) {
  RelayTokens tokens;
  const auto badRole = tokens.addFileContents("publisher r t\nwatcher room secret-token\n");
  ASSERT_FALSE(badRole);
  EXPECT_EQ(badRole.error(), "line 2: the first word must be publisher or subscriber");
  // With the words swapped, the secret stands where the role belongs, so the error can't quote the
  // word it rejects.
  const auto swapped = RelayTokens().addFileContents("secret-token publisher room\n");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().find("secret-token"), std::string::npos);

  const auto extra = RelayTokens().addFileContents("publisher room secret-token extra");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().find("secret-token"), std::string::npos);

  const auto noEquals = RelayTokens().addAssignment(RelayRole::subscriber, "secret-token");
  ASSERT_FALSE(noEquals);
  EXPECT_EQ(noEquals.error().find("secret-token"), std::string::npos);

  // Neither half may be empty.
  EXPECT_FALSE(RelayTokens().addAssignment(RelayRole::publisher, "room="));
  EXPECT_FALSE(RelayTokens().addAssignment(RelayRole::publisher, "=token"));
}

}  // namespace
}  // namespace qel::relay
