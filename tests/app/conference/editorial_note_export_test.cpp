// The review notes file byte for byte, and the message report's bodies and
// mail address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/conference/chat_report.hpp"
#include "app/conference/editorial_note_export.hpp"
#include "conference/editorial/objectionable_content_filter.hpp"
#include "platform/data/iso8601.hpp"

namespace qel::app {
namespace {

using conference::ChatMessage;
using conference::EditorialMarkerColor;
using conference::EditorialReviewFields;

const std::string kHeader =
    "\"Timecode\",\"Created At\",\"Author\",\"Identity\",\"Type\",\"Colour\",\"Status\",\"Comment\"";

ChatMessage note(std::string text, std::optional<std::string> timecode = "01:00:12:05",
                 EditorialReviewFields review = {}, bool resolved = false, std::string name = "Ana",
                 std::string identity = "editor-1") {
  return ChatMessage("w1", std::move(identity), std::move(name), "participant", std::move(text),
                     *platform::parseIso8601("2024-03-05T14:07:09.125Z"), std::move(timecode), {},
                     std::move(review), resolved, std::nullopt);
}

std::string fileOf(const std::vector<ChatMessage>& messages) {
  const auto data = EditorialNoteExport::csvData(messages);
  return {data.begin(), data.end()};
}

TEST(EditorialNoteExportTest, EmptyListIsTheByteOrderMarkAndTheHeader) {
  EXPECT_EQ(fileOf({}), "\xEF\xBB\xBF" + kHeader);
  EXPECT_EQ(EditorialNoteExport::csvText({}), kHeader);
}

TEST(EditorialNoteExportTest, FileByteForByte) {
  const std::vector<ChatMessage> messages{
      note("Soft focus on \"B\" cam"),
      note("line one\nline two", std::nullopt, {}, true),
      note("Marker", "01:00:00:00", {true, std::nullopt, std::nullopt}),
      note("see above", "01:00:00:01", {true, EditorialMarkerColor::cyan, "editor-1:w0"}),
      note("agreed", "01:00:00:02", {false, std::nullopt, "editor-1:w0"}),
  };
  const std::string expected =
      "\xEF\xBB\xBF" + kHeader +
      "\r\n\"01:00:12:05\",\"2024-03-05T14:07:09.125Z\",\"Ana\",\"editor-1\",\"Comment\",\"\",\"Open\","
      "\"Soft focus on \"\"B\"\" cam\"" +
      "\r\n\"\",\"2024-03-05T14:07:09.125Z\",\"Ana\",\"editor-1\",\"Comment\",\"\",\"Resolved\","
      "\"line one\nline two\"" +
      "\r\n\"01:00:00:00\",\"2024-03-05T14:07:09.125Z\",\"Ana\",\"editor-1\",\"Marker\",\"\",\"Open\",\"Marker\"" +
      "\r\n\"01:00:00:01\",\"2024-03-05T14:07:09.125Z\",\"Ana\",\"editor-1\",\"Marker\",\"Cyan\",\"Open\","
      "\"see above\"" +
      "\r\n\"01:00:00:02\",\"2024-03-05T14:07:09.125Z\",\"Ana\",\"editor-1\",\"Reply\",\"\",\"Open\",\"agreed\"";
  EXPECT_EQ(fileOf(messages), expected);
}

TEST(EditorialNoteExportTest, CellsThatReadAsFormulasGainAnApostrophe) {
  struct Case {
    std::string cell;
    std::string written;
  };
  const Case cases[] = {
      {"=SUM(A1:A3)", "\"'=SUM(A1:A3)\""},
      {"-5 frames late", "\"'-5 frames late\""},
      {"+1", "\"'+1\""},
      {"@here", "\"'@here\""},
      {"\t=1", "\"'\t=1\""},
      {"\r=1", "\"'\r=1\""},
      {" =1", "\" =1\""},
      {"\n=1", "\"\n=1\""},
      {"=\"x\"", "\"'=\"\"x\"\"\""},
      {"", "\"\""},
      {"a,b", "\"a,b\""},
  };
  for (const auto& test : cases) EXPECT_EQ(EditorialNoteExport::quotedCell(test.cell), test.written) << test.cell;
}

TEST(EditorialNoteExportTest, AuthorIsMaskedWhileIdentityAndCommentStayAsStored) {
  const std::string word(conference::ObjectionableContentFilter::blockedWords().front());
  const auto row = EditorialNoteExport::row(note(word + " take", std::nullopt, {}, false, word + " x", word));
  EXPECT_EQ(row[2], std::string(word.size(), '*') + " x");
  EXPECT_EQ(row[3], word);
  EXPECT_EQ(row[7], word + " take");
  EXPECT_EQ(row[0], "");
}

TEST(EditorialNoteExportTest, DocumentHoldsTheFileAndReadsAnEmptyFileAsEmpty) {
  const std::vector<ChatMessage> messages{note("x")};
  EXPECT_EQ(EditorialNotesCSVDocument::fromMessages(messages).data, EditorialNoteExport::csvData(messages));
  EXPECT_TRUE(EditorialNotesCSVDocument::fromFileContents(std::nullopt).data.empty());
  EXPECT_EQ(EditorialNotesCSVDocument::fromFileContents(std::vector<std::uint8_t>{1, 2}).data,
            (std::vector<std::uint8_t>{1, 2}));
}

TEST(ChatReportTest, BodiesNameTheRoomTheMessageAndTheTime) {
  const auto reported = note("not in the report");
  EXPECT_EQ(ChatReport::messageReportBody("grading", reported),
            "Room: grading\nMessage: w1\nSender: editor-1\nSent: 2024-03-05T14:07:09Z");
  EXPECT_EQ(ChatReport::messageReportBody(std::nullopt, reported).substr(0, 14), "Room: unknown\n");
  EXPECT_EQ(ChatReport::participantReportBody(std::nullopt, "viewer-3f2a & co",
                                              *platform::parseIso8601("2024-03-05T14:07:09.900Z")),
            "Room: unknown\nParticipant: viewer-3f2a & co\nReported: 2024-03-05T14:07:09Z");
}

TEST(ChatReportTest, MailAddressEncodesSubjectAndBodyWithTheQuestion) {
  const std::string question = "%0A%0AWhat%20is%20wrong%20with%20this%3F";
  EXPECT_EQ(ChatReport::mailURL("", ""),
            "mailto:" + std::string(ChatReport::recipient) + "?subject=&body=" + question);
  EXPECT_EQ(ChatReport::mailURL("a&b=c+d", "Room: x\ny #1"),
            "mailto:" + std::string(ChatReport::recipient) +
                "?subject=a%26b%3Dc%2Bd&body=Room%3A%20x%0Ay%20%231" + question);
  EXPECT_EQ(ChatReport::mailURL("\u00E9", ""),
            "mailto:" + std::string(ChatReport::recipient) + "?subject=%C3%A9&body=" + question);
  EXPECT_EQ(ChatReport::mailURL("\xC3", ""), std::nullopt);
  EXPECT_EQ(ChatReport::mailURL("", "\xED\xA0\x80"), std::nullopt);
}

}  // namespace
}  // namespace qel::app
