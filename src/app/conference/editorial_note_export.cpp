/*
 * Writes chat messages as CSV. row() picks the eight cells, appendRow quotes and joins them,
 * csvText puts the rows under the header, and csvData adds the byte-order mark in front. Escaping
 * happens only in quotedCell, which header and message cells both pass through, so row() returns
 * plain values.
 */
#include "app/conference/editorial_note_export.hpp"

#include "conference/editorial/objectionable_content_filter.hpp"
#include "platform/data/iso8601.hpp"

namespace qel::app {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kRowSeparator = "\r\n";
// The order must match the cells that row() returns; nothing else ties a title to its column.
constexpr std::array<std::string_view, 8> kHeader{"Timecode", "Created At", "Author", "Identity",
                                                  "Type",     "Colour",     "Status", "Comment"};

// Looks at the first character only, so "-5" counts as a formula and "5-3" does not.
bool readsAsFormula(std::string_view cell) {
  if (cell.empty()) return false;
  switch (cell.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r': return true;
    default: return false;
  }
}

template <class Cells>
void appendRow(std::string& text, const Cells& cells) {
  bool first = true;
  for (const auto& cell : cells) {
    if (!first) text += ',';
    first = false;
    text += EditorialNoteExport::quotedCell(cell);
  }
}

std::string_view typeOf(const conference::ChatMessage& message) {
  // The marker test comes first, so a marker that also has a parent key is a "Marker", not a
  // "Reply".
  if (message.review.isMarker()) return "Marker";
  if (message.review.parentKey()) return "Reply";
  return "Comment";
}

}  // namespace

std::string EditorialNoteExport::quotedCell(std::string_view cell) {
  std::string quoted;
  // Room for the two outer quotes and a possible apostrophe; doubled quotes may make the string
  // grow further.
  quoted.reserve(cell.size() + 3);
  quoted += '"';
  // The apostrophe goes inside the quotes, making it part of the cell's value: =1+1 is written as
  // "'=1+1".
  if (readsAsFormula(cell)) quoted += '\'';
  for (const char c : cell) {
    // A quote inside a cell is doubled so that it does not end the cell: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

EditorialNoteExport::Row EditorialNoteExport::row(const conference::ChatMessage& message) {
  const auto colour = message.review.markerColor();
  return {message.timecode.value_or(""),
          platform::formatIso8601WithMilliseconds(message.timestamp),
          conference::ObjectionableContentFilter::mask(message.senderName),
          message.senderId,
          std::string(typeOf(message)),
          colour ? std::string(conference::title(*colour)) : std::string(),
          message.resolved ? "Resolved" : "Open",
          message.text};
}

std::string EditorialNoteExport::csvText(std::span<const conference::ChatMessage> messages) {
  std::string text;
  appendRow(text, kHeader);
  for (const auto& message : messages) {
    // Written before each message row, so the text has no line break at its end, and no messages
    // give the header alone.
    text += kRowSeparator;
    appendRow(text, row(message));
  }
  return text;
}

std::vector<std::uint8_t> EditorialNoteExport::csvData(std::span<const conference::ChatMessage> messages) {
  const auto text = csvText(messages);
  std::vector<std::uint8_t> data;
  data.reserve(kByteOrderMark.size() + text.size());
  data.insert(data.end(), kByteOrderMark.begin(), kByteOrderMark.end());
  data.insert(data.end(), text.begin(), text.end());
  return data;
}

EditorialNotesCSVDocument EditorialNotesCSVDocument::fromMessages(std::span<const conference::ChatMessage> messages) {
  return {EditorialNoteExport::csvData(messages)};
}

EditorialNotesCSVDocument EditorialNotesCSVDocument::fromFileContents(
    std::optional<std::vector<std::uint8_t>> contents) {
  return {std::move(contents).value_or(std::vector<std::uint8_t>{})};
}

}  // namespace qel::app
