#include "platform/data/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "platform/data/utf8_validation.hpp"

namespace qel::platform {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Closes the descriptor on every path out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errnoName(int number) {
  if (const char* name = ::strerrorname_np(number)) return name;
  return fmt::format("errno {}", number);
}

// read(2), retried when a signal interrupts it.
ssize_t readSome(int fd, char* into, std::size_t count) {
  for (;;) {
    const ssize_t done = ::read(fd, into, count);
    if (done >= 0 || errno != EINTR) return done;
  }
}

}  // namespace

std::string TextFileError::description() const {
  switch (kind) {
    case Kind::readFailed: return fmt::format("Could not read file {}: {}", path, errnoName(errorNumber));
    case Kind::tooLarge: return fmt::format("File {} is larger than {} bytes", path, maximumBytes);
    case Kind::notUtf8: return fmt::format("File {} is not valid UTF-8 text", path);
  }
  return "Could not read file " + path;
}

std::expected<std::string, TextFileError> readUtf8TextFile(const std::filesystem::path& path,
                                                           std::size_t maximumBytes) {
  const auto failed = [&](int number) {
    return std::unexpected(TextFileError{TextFileError::Kind::readFailed, path.string(), number, 0});
  };
  const auto tooLarge = [&] {
    return std::unexpected(TextFileError{TextFileError::Kind::tooLarge, path.string(), 0, maximumBytes});
  };

  const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.get() < 0) return failed(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return failed(errno);
  if (S_ISDIR(status.st_mode)) return failed(EISDIR);

  // The reported size is only a hint (pipes and /proc report 0, files grow):
  // reserve from it once it is known to be within the bound, then read to the
  // end, refusing to go past the bound.
  std::string text;
  if (status.st_size > 0) {
    if (static_cast<std::uintmax_t>(status.st_size) > maximumBytes) return tooLarge();
    text.resize(static_cast<std::size_t>(status.st_size));
  }
  std::size_t length = 0;
  for (;;) {
    if (length == text.size()) {
      // Full: a small probe read finds the end without growing the text for
      // it; anything more grows the text, never past the bound.
      char probe[4096];
      const ssize_t count = readSome(file.get(), probe, sizeof probe);
      if (count < 0) return failed(errno);
      if (count == 0) break;
      const auto probed = static_cast<std::size_t>(count);
      if (probed > maximumBytes - length) return tooLarge();
      text.resize(length + std::min(std::max(length, probed), maximumBytes - length));  // doubles, up to the bound
      std::memcpy(text.data() + length, probe, probed);
      length += probed;
      continue;
    }
    const ssize_t count = readSome(file.get(), text.data() + length, text.size() - length);
    if (count < 0) return failed(errno);
    if (count == 0) break;
    length += static_cast<std::size_t>(count);
  }
  text.resize(length);

  if (!isValidUtf8(text)) {
    return std::unexpected(TextFileError{TextFileError::Kind::notUtf8, path.string(), 0, 0});
  }
  if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  return text;
}

}  // namespace qel::platform
