// The review notes as a CSV file for spreadsheets and edit tools: one row
// per message in the order given, under a header row, cells always quoted,
// rows joined by CR LF, the file led by a UTF-8 byte-order mark.
//
// A cell a spreadsheet would take for a formula (it begins with "=", "+",
// "-", "@", a tab or a carriage return) gets an apostrophe in front: the
// comments and names come from other people.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "conference/chat/chat_message.hpp"

namespace qel::app {

struct EditorialNoteExport {
  using Row = std::array<std::string, 8>;

  static std::string csvText(std::span<const conference::ChatMessage> messages);
  // EF BB BF, then csvText in UTF-8.
  static std::vector<std::uint8_t> csvData(std::span<const conference::ChatMessage> messages);
  // The eight cells of one message, unquoted: Timecode, Created At, Author
  // (masked), Identity, Type, Colour, Status, Comment (as stored).
  static Row row(const conference::ChatMessage& message);
  // One cell as the file writes it.
  static std::string quotedCell(std::string_view cell);
};

// The file the save panel writes: its bytes, of comma-separated text.
struct EditorialNotesCSVDocument {
  static constexpr const char* kContentType = "text/comma-separated-values";
  static constexpr const char* kFileExtension = "csv";

  std::vector<std::uint8_t> data;

  static EditorialNotesCSVDocument fromMessages(std::span<const conference::ChatMessage> messages);
  // A file read back: its contents, or nothing when it has none.
  static EditorialNotesCSVDocument fromFileContents(std::optional<std::vector<std::uint8_t>> contents);
};

}  // namespace qel::app
