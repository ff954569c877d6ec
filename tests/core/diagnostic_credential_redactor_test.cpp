#include "core/diagnostic_credential_redactor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/sorted_json_writer.hpp"

namespace qel::core {
namespace {

TEST(DiagnosticCredentialRedactorTest, CredentialMemberNames) {
  for (const char* name : {"roomKey", "room_key", "Room-Key", "ROOMKEY", "streamCode", "stream_code", "streamerKey",
                           "accessToken", "refresh_token", "tokenExpiry", "clientSecret", "passwordRequired",
                           "relayCredentials", "Authorization", "cookie", "API_KEY"}) {
    EXPECT_TRUE(DiagnosticCredentialRedactor::isCredentialKey(name)) << name;
  }
  for (const char* name : {"authorizationHeader", "cookies", "apiKeyHint", "roomKeyHash", "error", "reason"}) {
    EXPECT_FALSE(DiagnosticCredentialRedactor::isCredentialKey(name)) << name;
  }
}

TEST(DiagnosticCredentialRedactorTest, MasksTheLongestCredentialFirstInTextsAndNames) {
  const DiagnosticCredentialRedactor redactor({std::nullopt, " abc \n", "abcdef", "  ", "abc"});
  EXPECT_EQ(redactor.credentialValues(), (std::vector<std::string>{"abcdef", "abc"}));

  const auto document = platform::Json::parse(
      R"({"note":"x abcdefy abc","abcZ":{"token":{"deep":1}},"n":123,"list":["ABC","abc"],"count":7})");
  const auto redacted = writeSortedJson(redactor.redactValue(document));
  ASSERT_TRUE(redacted);
  EXPECT_EQ(*redacted,
            R"({"[redacted]Z":{},"count":7,"list":["ABC","[redacted]"],"n":123,"note":"x [redacted]y [redacted]"})");

  const DiagnosticCredentialRedactor digits({"123"});
  EXPECT_EQ(*writeSortedJson(digits.redactValue(platform::Json::parse(R"([123,"123"])"))), R"([123,"[redacted]"])");
}

TEST(SortedJsonWriterTest, KeysSortIgnoringCaseWithDigitRunsByValue) {
  const auto document = platform::Json::parse(
      R"({"b":1,"A":2,"a":3,"item10":4,"item9":5,"preEncodeSendLoopDrops":6,"preEncodeSenderDrops":7})");
  EXPECT_EQ(*writeSortedJson(document),
            R"({"A":2,"a":3,"b":1,"item9":5,"item10":4,"preEncodeSenderDrops":7,"preEncodeSendLoopDrops":6})");
  EXPECT_EQ(*writeSortedJson(platform::Json("a/b\"c\\\n\x01")), R"("a\/b\"c\\\n\u0001")");
  EXPECT_FALSE(writeSortedJson(platform::Json(std::string("\xff"))));
}

}  // namespace
}  // namespace qel::core
