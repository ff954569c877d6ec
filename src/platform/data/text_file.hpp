// Reading a whole file as UTF-8 text, for the small text formats the user
// hands us (look-up tables and the like).
//
// The size is bounded by the caller, so a wrong or hostile file cannot make
// us allocate without limit; a file that grows while it is read is still cut
// off at the bound. Text that is not valid UTF-8 is refused rather than
// repaired. A leading byte-order mark is not part of the text and is dropped.
//
// Thread note: no shared state; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace qel::platform {

struct TextFileError {
  enum class Kind : std::uint8_t {
    readFailed,  // opening or reading failed; errorNumber says why
    tooLarge,    // longer than the caller's bound
    notUtf8,     // the bytes are not valid UTF-8
  };

  Kind kind = Kind::readFailed;
  std::string path;
  int errorNumber = 0;           // readFailed: the errno value
  std::size_t maximumBytes = 0;  // tooLarge: the bound

  // "Could not read file <path>: ENOENT", "File <path> is larger than <n>
  // bytes", "File <path> is not valid UTF-8 text". Errno values are named
  // symbolically (their numbers differ between systems).
  std::string description() const;

  friend bool operator==(const TextFileError&, const TextFileError&) = default;
};

std::expected<std::string, TextFileError> readUtf8TextFile(const std::filesystem::path& path, std::size_t maximumBytes);

}  // namespace qel::platform
