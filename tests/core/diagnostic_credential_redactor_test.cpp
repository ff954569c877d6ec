/*
 * Checks how credentials are removed from diagnostic texts and JSON, and how the sorted writer
 * prints the result. Two mechanisms work side by side: a member whose name denotes a credential is
 * dropped with everything below it, and known credential values are replaced by a marker in
 * strings and member names. The known values are trimmed, freed of blanks and duplicates, and
 * ordered longest first before any text is masked. redactJSON joins parsing, this walk and sorted
 * compact output, and it throws on input it cannot parse.
 */
#include "core/diagnostic_credential_redactor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/data/sorted_json_writer.hpp"

namespace qel::core {
namespace {

std::optional<std::string> writeSortedJson(const platform::Json& value) {
  return platform::writeSortedJson(value, platform::JsonKeyOrder::natural);
}

// Names are compared without case or separators. Words such as token also match inside a longer
// name (tokenExpiry), but roomKey, cookie and authorization count only as the whole name, so
// roomKeyHash, cookies and authorizationHeader pass.
TEST(DiagnosticCredentialRedactorTest, CredentialMemberNames) {
  for (const char* name : {"roomKey", "room_key", "Room-Key", "ROOMKEY", "streamCode", "stream_code", "streamerKey",
                           "accessToken", "refresh_token", "tokenExpiry", "clientSecret", "passwordRequired",
                           "relayCredentials", "Authorization", "cookie", "API_KEY",
                           // full Unicode lower-casing (the Kelvin sign is a K) and
                           // separators outside ASCII
                           "ROOM\u212AEY", "room\u00B7key", "stream\u2011code", "\u00DCberToken"}) {
    EXPECT_TRUE(DiagnosticCredentialRedactor::isCredentialKey(name)) << name;
  }
  for (const char* name : {"authorizationHeader", "cookies", "apiKeyHint", "roomKeyHash", "error", "reason",
                           "\uFF52\uFF4F\uFF4F\uFF4D\uFF4B\uFF45\uFF59" /* full-width letters */}) {
    EXPECT_FALSE(DiagnosticCredentialRedactor::isCredentialKey(name)) << name;
  }
}

TEST(DiagnosticCredentialRedactorTest, MasksTheLongestCredentialFirstInTextsAndNames) {
  // Trimming turns " abc \n" into a duplicate of "abc", and the missing and blank entries vanish.
  // A blank credential left in the list would match ordinary spaces.
  const DiagnosticCredentialRedactor redactor({std::nullopt, " abc \n", "abcdef", "  ", "abc"});
  EXPECT_EQ(redactor.credentialValues(), (std::vector<std::string>{"abcdef", "abc"}));

  const auto document = platform::Json::parse(
      R"({"note":"x abcdefy abc","abcZ":{"token":{"deep":1}},"n":123,"list":["ABC","abc"],"count":7})");
  // Longest first matters for "abcdefy": masking "abc" before "abcdef" would leave "def" readable.
  // The key abcZ is masked as text, while its child token is dropped by name, which leaves an
  // empty object. "ABC" stays because values, unlike names, are matched with case.
  const auto redacted = writeSortedJson(redactor.redactValue(document));
  ASSERT_TRUE(redacted);
  EXPECT_EQ(*redacted,
            R"({"[redacted]Z":{},"count":7,"list":["ABC","[redacted]"],"n":123,"note":"x [redacted]y [redacted]"})");

  // Only strings are masked. The number 123 stays even though its digits equal a credential.
  const DiagnosticCredentialRedactor digits({"123"});
  EXPECT_EQ(*writeSortedJson(digits.redactValue(platform::Json::parse(R"([123,"123"])"))), R"([123,"[redacted]"])");
}

TEST(SortedJsonWriterTest, KeysSortIgnoringCaseWithDigitRunsByValue) {
  const auto document = platform::Json::parse(
      R"({"b":1,"A":2,"a":3,"item10":4,"item9":5,"preEncodeSendLoopDrops":6,"preEncodeSenderDrops":7})");
  // 9 sorts before 10 because a run of digits compares as a number. Without case, "Sender"
  // precedes "SendLoop" as e comes before l; plain byte order would reverse them.
  EXPECT_EQ(*writeSortedJson(document),
            R"({"A":2,"a":3,"b":1,"item9":5,"item10":4,"preEncodeSenderDrops":7,"preEncodeSendLoopDrops":6})");
  EXPECT_EQ(*writeSortedJson(platform::Json("a/b\"c\\\n\x01")), R"("a\/b\"c\\\n\u0001")");
  // The byte 0xFF cannot occur in UTF-8, so writing gives no result.
  EXPECT_FALSE(writeSortedJson(platform::Json(std::string("\xff"))));
}

TEST(DiagnosticCredentialRedactorTest, MasksTextsByTheRulesOfEachCase) {
  const std::string composed = "caf\xC3\xA9";     // é as one character
  const std::string decomposed = "cafe\xCC\x81";  // e and a combining acute
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> credentials;
    std::string text;
    std::string masked;
  };
  // Matching works on whole user-visible characters and treats composed and decomposed accents as
  // equal. "cafe" is therefore not found inside "café" written with a combining mark, although its
  // bytes are there. Text outside a match keeps its original bytes and is not normalised.
  const std::vector<Case> cases{
      {"a prefix credential leaves no tail", {"abc", "abcdef"}, "<abcdef>", "<[redacted]>"},
      {"trimmed and duplicate", {" k9\n", "k9", "\t", ""}, "k9k9 k", "[redacted][redacted] k"},
      {"case counts", {"Secret"}, "secret SECRET Secret", "secret SECRET [redacted]"},
      {"composed finds decomposed",
       {composed},
       "\xE2\x86\x92" + decomposed + " x\xC3\xB1",
       "\xE2\x86\x92[redacted] x\xC3\xB1"},
      {"decomposed finds composed", {decomposed}, "\xC3\xB1 " + composed + "!", "\xC3\xB1 [redacted]!"},
      {"no match inside a combined character", {"cafe"}, decomposed + " cafe", decomposed + " [redacted]"},
      {"unrelated accents kept byte for byte", {"zz"}, "e\xCC\x81 zz \xC3\xA9", "e\xCC\x81 [redacted] \xC3\xA9"},
      {"clusters, not bytes, order the list",
       {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "ab"},
       "ab\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
       "[redacted][redacted]"},
  };
  for (const auto& c : cases) {
    const DiagnosticCredentialRedactor redactor(c.credentials);
    EXPECT_EQ(redactor.maskText(c.text), c.masked) << c.name;
  }
  // Grapheme clusters decide the order, not bytes: a thumb with its skin tone
  // is one character of eight bytes; equal counts fall back to the text.
  const std::string thumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  // The character counts are 3 for "abc", 2 for "ab", 2 for the pair of thumbs and 1 for the
  // single thumb. By bytes the pair would come first with 12.
  const DiagnosticCredentialRedactor ordered({thumb, "abc", thumb + "\xF0\x9F\x91\x8D", "ab"});
  EXPECT_EQ(ordered.credentialValues(), (std::vector<std::string>{"abc", "ab", thumb + "\xF0\x9F\x91\x8D", thumb}));
}

TEST(DiagnosticCredentialRedactorTest, RedactJSONWritesCompactSortedDocuments) {
  const DiagnosticCredentialRedactor redactor({"ROOM-1", "4242"});
  struct Case {
    std::string input;
    std::string output;
  };
  // The number 4242 survives while the string "4242" is masked. Dropping by name applies at any
  // depth, and a document may be a bare string or array.
  const std::vector<Case> cases{
      {R"( { "b" : [ { "z2" : 1 , "Z10" : "x/ROOM-1" } ] , "a" : 4242, "c": "4242", "roomKey": "ROOM-1" } )",
       R"({"a":4242,"b":[{"z2":1,"Z10":"x\/[redacted]"}],"c":"[redacted]"})"},
      {R"("ROOM-1")", R"("[redacted]")"},
      {R"({"ROOM-1 name": {"accessToken": {"deep": [1]}, "keep": true}})", R"({"[redacted] name":{"keep":true}})"},
      {"[null, 1.5, false]", "[null,1.5,false]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactor.redactJSON(c.input), c.output) << c.input;
}

TEST(DiagnosticCredentialRedactorTest, RedactJSONThrowsOnWhatItCannotRead) {
  const DiagnosticCredentialRedactor redactor({"x"});
  // 600 nested arrays are well-formed JSON, so this input is refused for its depth alone.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  for (const std::string& bad : {std::string("{\"a\":"), std::string("\"\xFF\""), deep, std::string("1 2")}) {
    try {
      (void)redactor.redactJSON(bad);
      // Reached only when nothing was thrown. The input is cut to 20 characters because the nested
      // one has 1200.
      ADD_FAILURE() << "accepted " << bad.substr(0, 20);
    } catch (const JsonRedactionFailure& failure) {
      EXPECT_EQ(failure.error().kind, platform::JsonError::Kind::invalidJson);
    }
  }
  // The value walk itself never fails, whatever it is given.
  EXPECT_EQ(redactor.redactValue(platform::Json(std::string("\xFFx"))), platform::Json(std::string("\xFF[redacted]")));
}

}  // namespace
}  // namespace qel::core
