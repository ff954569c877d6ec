/*
 * Checks how reactions and resolutions change the lines of a chat, first on a bare ChatMessage and
 * then through a ChatService in a room. The fixture class seeds three lines and joins two
 * participants: "player" owns the chat under test, "other" sends raw packets to it and records
 * what it publishes. Incoming packets are judged by their effect on the list, outgoing ones by the
 * recorder and by lastError. Time moves when a test advances the executor, so packets that must
 * pass the gate need an advance between them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "chat_service_fixture.hpp"

namespace qel::conference {
namespace {

using namespace std::chrono_literals;

constexpr const char* kThumbsUp = "\U0001F44D";

TEST(ChatMessageReactions, AnIdentityIsListedOncePerEmojiAndAtMost64) {
  auto message = ChatServiceFixture::line("W1", "ann");
  message = message.addingReaction(kThumbsUp, "bob").addingReaction(kThumbsUp, "bob");
  EXPECT_EQ(message.reactions.at(kThumbsUp), std::vector<std::string>{"bob"});
  EXPECT_EQ(message.addingReaction("\U0001F44E", "bob"), message);  // thumbs down is none of the six
  // The list already holds bob, so id0 to id62 fill it to 64 and id63 to id69 are turned away. The
  // newcomers are refused; earlier names are not pushed out.
  for (int index = 0; index < 70; ++index) message = message.addingReaction(kThumbsUp, "id" + std::to_string(index));
  ASSERT_EQ(message.reactions.at(kThumbsUp).size(), 64u);
  EXPECT_EQ(message.reactions.at(kThumbsUp).back(), "id62");
}

class ChatReactionsTest : public ChatServiceFixture {
 protected:
  ChatReactionsTest() {
    // W1 exists under two authors and W2 under one, so a wire ID alone is ambiguous in the first
    // case and enough in the second.
    chat->appendMessage(line("W1", "ann"), false);
    chat->appendMessage(line("W1", "bob"), false);
    chat->appendMessage(line("W2", "ann"), false);
  }

  // Looks up by author and wire ID together, since W1 alone would match two lines.
  const ChatMessage& shown(const std::string& author, const std::string& wireID) {
    const auto& list = chat->messages.value();
    const auto found =
        std::ranges::find_if(list, [&](const auto& m) { return m.senderId == author && m.wireID == wireID; });
    EXPECT_NE(found, list.end());
    return *found;
  }

  // The resolved value is passed as JSON so that a test can send a wrong type. The forged
  // senderIdentity must have no effect: the name shown has to come from the participant who
  // published.
  nlohmann::json resolve(const std::string& author, const std::string& wireID, nlohmann::json resolved) {
    return {
        {"version", 1},         {"type", "resolve"},         {"targetMessageId", wireID}, {"targetAuthorId", author},
        {"resolved", resolved}, {"senderIdentity", "forged"}};
  }

  // Members are built in this order: the recorder needs other, the chat needs player, and both
  // exist before the constructor body appends its lines.
  std::shared_ptr<platform::room::Room> player = join("player", "Pat");
  std::shared_ptr<platform::room::Room> other = join("other", "Olga");
  std::shared_ptr<ChatPacketRecorder> received = recordOn(other);
  std::shared_ptr<ChatService> chat = chatOf(player);
};

TEST_F(ChatReactionsTest, ResolvingTakesTheLocalNameAndReopeningForgetsIt) {
  publishFrom(other, "editorial/chat", resolve("ann", "W2", true));
  EXPECT_EQ(shown("ann", "W2").resolvedBy, "Olga");
  chat->setResolved(true, "ann", "W2");
  runAll();
  EXPECT_EQ(shown("ann", "W2").resolvedBy, "Pat");
  // The recorder listens at other, so it holds the packet player published and not the one other
  // sent itself.
  ASSERT_EQ(received->packets.size(), 1u);
  EXPECT_EQ(received->packets[0].body["resolved"], true);
  EXPECT_EQ(received->packets[0].body["targetAuthorId"], "ann");
  chat->setResolved(false, "ann", "W2");
  runAll();
  EXPECT_FALSE(shown("ann", "W2").resolved);
  EXPECT_EQ(shown("ann", "W2").resolvedBy, std::nullopt);
  EXPECT_TRUE(http->requests().empty());  // no store: the resolution stays in the room
}

TEST_F(ChatReactionsTest, AResolveNeedsABooleanAndPassesTheGate) {
  for (const auto& flag : {nlohmann::json("true"), nlohmann::json(1)}) {
    publishFrom(other, "editorial/chat", resolve("ann", "W1", flag));
    EXPECT_FALSE(shown("ann", "W1").resolved);
    // A second between the two packets keeps the gate from being the reason why the next one has
    // no effect.
    executor.advance(1s);
  }
  EXPECT_EQ(chat->messages.value().size(), 3u);  // read as chat, which it is not either

  struct Case {
    std::chrono::milliseconds apart;
    bool secondApplied;
  };
  // The first packet resolves and the second reopens. At 50 ms the second is dropped and the line
  // stays resolved; at 150 ms it passes and the line is open again.
  for (const auto& [apart, secondApplied] : {Case{50ms, false}, Case{150ms, true}}) {
    SCOPED_TRACE(apart.count());
    executor.advance(1s);
    publishFrom(other, "editorial/chat", resolve("ann", "W1", true));
    executor.advance(apart);
    publishFrom(other, "editorial/chat", resolve("ann", "W1", false));
    EXPECT_EQ(shown("ann", "W1").resolved, !secondApplied);
  }
}

TEST_F(ChatReactionsTest, AReactionFindsItsTargetByAuthorOrByAnUnsharedWireID) {
  const auto reaction = [](std::optional<std::string> author, std::string wireID, std::string emoji) {
    nlohmann::json body = {{"version", 1}, {"type", "reaction"}, {"targetMessageId", wireID}, {"emoji", emoji}};
    // Without an author the key is left out altogether, which makes the service search by wire ID
    // alone.
    if (author) body["targetAuthorId"] = *author;
    return body;
  };
  struct Case {
    const char* name;
    nlohmann::json body;
    std::optional<ChatEntityKey> target;
  };
  const Case cases[] = {
      {"wire id shared by two authors", reaction(std::nullopt, "W1", kThumbsUp), std::nullopt},
      {"author named", reaction("bob", "W1", kThumbsUp), ChatEntityKey{"bob", "W1"}},
      {"wire id of one message", reaction(std::nullopt, "W2", kThumbsUp), ChatEntityKey{"ann", "W2"}},
      {"outside the list", reaction("ann", "W9", kThumbsUp), std::nullopt},
      {"thumbs down", reaction("ann", "W2", "\U0001F44E"), std::nullopt},
  };
  // Sums over all lines and emoji, so a reaction that landed on the wrong line would show up too.
  const auto reactionCount = [this] {
    std::size_t count = 0;
    for (const auto& message : chat->messages.value()) {
      for (const auto& [emoji, identities] : message.reactions) count += identities.size();
    }
    return count;
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The cases share one chat and reactions stay, so each case compares with the count just
    // before it.
    const auto before = reactionCount();
    executor.advance(1s);
    publishFrom(other, "editorial/reaction", test.body);
    EXPECT_EQ(reactionCount(), before + (test.target ? 1 : 0));
    if (test.target) {
      EXPECT_EQ(shown(test.target->senderIdentity, test.target->wireID).reactions.at(kThumbsUp),
                std::vector<std::string>{"other"});
    }
  }
}

TEST_F(ChatReactionsTest, AFailedPublishChangesNothingAndSaysWhy) {
  // Two failures are armed: the reaction uses up the first and the resolve the second.
  service->failNextPublishes(kRoom, "player", 2);
  chat->react(kThumbsUp, "ann", "W1");
  runAll();
  EXPECT_TRUE(shown("ann", "W1").reactions.empty());
  EXPECT_EQ(chat->lastError.value(), "Reaction failed: the service did not take the data message");
  chat->setResolved(true, "ann", "W1");
  runAll();
  EXPECT_FALSE(shown("ann", "W1").resolved);
  EXPECT_EQ(chat->lastError.value(), "Resolve failed: the service did not take the data message");
  // A message outside the list is neither published nor changed.
  chat->react(kThumbsUp, "ann", "W9");
  runAll();
  // Covers all three attempts: two publishes failed, and the one for W9 was not made.
  EXPECT_TRUE(received->packets.empty());
}

}  // namespace
}  // namespace qel::conference
