/*
 * Flattens GLSL files with #include lines into one text, and puts #define lines into such a text.
 * IncludeExpander reads a file line by line: expand copies plain lines and hands each include to
 * include(), which resolves the file and calls expand again for it. All output gathers in one
 * result, whose files list gives every included text a number; #line directives carry that number
 * and the line, so compiler messages can be traced to the source file.
 */
#include "platform/gpu/glsl_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace qel::platform::gpu {

namespace {

enum class LineKind : std::uint8_t { plain, include, pragmaOnce, malformedInclude };

struct ClassifiedLine {
  LineKind kind = LineKind::plain;
  std::string_view includeName;
};

// A carriage return counts as blank because lines are split at the newline alone, so directives in
// files with CRLF endings are still recognised.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view trimStart(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trimEnd(std::string_view text) {
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view takeWord(std::string_view& text) {
  std::size_t length = 0;
  while (length < text.size() && isIdentifierChar(text[length])) ++length;
  const auto word = text.substr(0, length);
  text.remove_prefix(length);
  return word;
}

bool onlyCommentLeft(std::string_view rest) {
  rest = trimEnd(trimStart(rest));
  return rest.empty() || rest.starts_with("//");
}

// Recognises `#include "name"` and `#pragma once`; every other line passes
// through to the GLSL preprocessor untouched.
ClassifiedLine classify(std::string_view line) {
  auto rest = trimStart(line);
  if (rest.empty() || rest.front() != '#') return {};
  rest = trimStart(rest.substr(1));
  const auto directive = takeWord(rest);
  if (directive == "pragma") {
    rest = trimStart(rest);
    return takeWord(rest) == "once" && onlyCommentLeft(rest) ? ClassifiedLine{LineKind::pragmaOnce, {}}
                                                             : ClassifiedLine{};
  }
  if (directive != "include") return {};
  rest = trimStart(rest);
  if (rest.empty() || rest.front() != '"') return {LineKind::malformedInclude, {}};
  const auto close = rest.find('"', 1);
  // A closing quote at position 1 means the name is empty.
  if (close == std::string_view::npos || close == 1) return {LineKind::malformedInclude, {}};
  if (!onlyCommentLeft(rest.substr(close + 1))) return {LineKind::malformedInclude, {}};
  // For #include "a.glsl" // note, this yields a.glsl. The view points into the caller's line, so
  // it is valid only as long as that file's text.
  return {LineKind::include, rest.substr(1, close - 1)};
}

class IncludeExpander {
 public:
  IncludeExpander(const GlslIncludeResolver& resolver, std::size_t maxDepth)
      : resolver_(resolver), maxDepth_(maxDepth) {}

  // Appends the expansion of one file to result. The name stays on chain_ while its lines are
  // read, so nested includes see every file still open. An error returns without popping, which
  // leaves the expander unfit for further use.
  std::expected<void, GpuError> expand(std::string_view text, const std::string& name, std::size_t fileIndex) {
    chain_.push_back(name);
    std::size_t lineNumber = 0;
    while (!text.empty()) {
      const auto end = text.find('\n');
      const auto line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      ++lineNumber;

      const auto classified = classify(line);
      switch (classified.kind) {
        case LineKind::plain:
          // A newline is added even if the file's last line had none, so the #line directive that
          // follows an included file starts on its own line.
          result.text.append(line);
          result.text += '\n';
          break;
        case LineKind::pragmaOnce:
          onceFiles_.insert(name);
          // An empty line keeps the numbering of the lines below.
          result.text += '\n';
          break;
        case LineKind::malformedInclude:
          return std::unexpected(GpuError{GpuErrorKind::includeSyntax, fmt::format("{} line {}", name, lineNumber)});
        case LineKind::include:
          if (auto done = include(classified.includeName, name, fileIndex, lineNumber); !done) return done;
          break;
      }
    }
    chain_.pop_back();
    return {};
  }

  GlslSource result;

 private:
  std::expected<void, GpuError> include(std::string_view includeName, const std::string& includer,
                                        std::size_t includerIndex, std::size_t lineNumber) {
    // The name the resolver returns is the file's identity for the once and cycle checks, so one
    // file reached by different paths must come back under the same name.
    auto file = resolver_(includer, includeName);
    if (!file) return std::unexpected(file.error());
    if (onceFiles_.contains(file->name)) {
      result.text += '\n';
      return {};
    }
    if (std::ranges::find(chain_, file->name) != chain_.end()) {
      return std::unexpected(GpuError{GpuErrorKind::includeCycle, chainText(file->name)});
    }
    // chain_ also holds the outermost file. With maxDepth 2, that file may include A and A may
    // include B, but an include inside B finds three names and fails.
    if (chain_.size() > maxDepth_)
      return std::unexpected(GpuError{GpuErrorKind::includeTooDeep, chainText(file->name)});

    const std::size_t index = result.files.size();
    result.files.push_back(file->name);
    result.text += fmt::format("#line 1 {}\n", index);
    if (auto done = expand(file->text, file->name, index); !done) return done;
    result.text += fmt::format("#line {} {}\n", lineNumber + 1, includerIndex);
    return {};
  }

  // Gives the path that led to the error, such as "main -> a -> b -> a" for a cycle.
  std::string chainText(const std::string& last) const {
    std::string text;
    for (const auto& name : chain_) {
      text += name;
      text += " -> ";
    }
    return text + last;
  }

  const GlslIncludeResolver& resolver_;
  std::size_t maxDepth_;
  std::vector<std::string> chain_;   // the files being expanded, outermost first
  std::set<std::string> onceFiles_;  // files that said #pragma once and were included
};

}  // namespace

GlslSource GlslSource::fromText(std::string_view text, std::string_view name) {
  return GlslSource{std::string{text}, {std::string{name}}};
}

std::expected<GlslSource, GpuError> expandGlslIncludes(std::string_view text, std::string_view name,
                                                       const GlslIncludeResolver& resolver, std::size_t maxDepth) {
  IncludeExpander expander{resolver, maxDepth};
  // The outermost text is file 0, so its name must be in the list before expand runs and includes
  // start to take numbers.
  expander.result.files.emplace_back(name);
  if (auto done = expander.expand(text, std::string{name}, 0); !done) return std::unexpected(done.error());
  return std::move(expander.result);
}

GlslSource withGlslDefines(GlslSource source, std::span<const GlslDefine> defines) {
  if (defines.empty()) return source;
  std::string block;
  for (const auto& define : defines) block += fmt::format("#define {} {}\n", define.name, define.value);

  // Find the #version line: it must stay first, and the defines go after it.
  std::size_t offset = 0;
  std::size_t lineNumber = 0;
  const std::string_view text = source.text;
  while (offset < text.size()) {
    const auto end = text.find('\n', offset);
    const auto lineEnd = end == std::string_view::npos ? text.size() : end;
    ++lineNumber;
    auto rest = trimStart(text.substr(offset, lineEnd - offset));
    if (!rest.empty() && rest.front() == '#') {
      rest = trimStart(rest.substr(1));
      if (takeWord(rest) == "version") {
        // If the #version line ends the text without a newline, the inserted block starts with one
        // to keep the first define off that line.
        const auto insertAt = end == std::string_view::npos ? text.size() : end + 1;
        std::string inserted = end == std::string_view::npos ? "\n" : "";
        inserted += block + fmt::format("#line {} 0\n", lineNumber + 1);
        // The insertion may move the string's storage and so invalidates the view text; nothing
        // reads it afterwards.
        source.text.insert(insertAt, inserted);
        return source;
      }
    }
    if (end == std::string_view::npos) break;
    offset = end + 1;
  }
  // Without a #version line the defines open the text, and the numbering of file 0 starts at 1
  // after them.
  source.text.insert(0, block + "#line 1 0\n");
  return source;
}

}  // namespace qel::platform::gpu
