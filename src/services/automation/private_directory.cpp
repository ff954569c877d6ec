#include "services/automation/private_directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/data/uuid.hpp"

namespace qel::services {
namespace {

std::unexpected<core::QELAutomationFailure> directoryFailure(std::string_view text) {
  return std::unexpected(core::QELAutomationFailure{std::string(text)});
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

bool isPrivateDirectoryStat(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::expected<PrivateDirectory, core::QELAutomationFailure> PrivateDirectory::open(const std::string& path,
                                                                                    bool create) {
  if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return directoryFailure(kCannotCreate);
  struct stat byPath {};
  if (::lstat(path.c_str(), &byPath) != 0 || !isPrivateDirectoryStat(byPath)) return directoryFailure(kNotPrivate);
  // The handle must name the very folder that passed: a swap between the
  // check and the open shows as another inode.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return directoryFailure(kNotPrivate);
  PrivateDirectory directory(fd, path);
  struct stat byHandle {};
  if (::fstat(fd, &byHandle) != 0 || !isPrivateDirectoryStat(byHandle) || byHandle.st_dev != byPath.st_dev ||
      byHandle.st_ino != byPath.st_ino)
    return directoryFailure(kNotPrivate);
  return directory;
}

PrivateDirectory::PrivateDirectory(PrivateDirectory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PrivateDirectory& PrivateDirectory::operator=(PrivateDirectory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PrivateDirectory::~PrivateDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

bool PrivateDirectory::stillPrivate() const {
  struct stat info {};
  return ::fstat(fd_, &info) == 0 && isPrivateDirectoryStat(info);
}

std::optional<struct stat> PrivateDirectory::inspect(const std::string& name) const {
  struct stat info {};
  if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info;
}

int PrivateDirectory::createExclusive(const std::string& name) const {
  return ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::expected<void, PrivateDirectory::WriteFailure> PrivateDirectory::writeAtomically(const std::string& name,
                                                                                     std::string_view bytes) const {
  const std::string temporary = "." + name + "." + platform::Uuid::generate().lowercaseString() + ".tmp";
  const int fd = createExclusive(temporary);
  if (fd < 0) return std::unexpected(WriteFailure{false, std::strerror(errno)});
  // The mode is set before any byte is written, whatever the umask was.
  const bool moded = ::fchmod(fd, 0600) == 0;
  bool written = moded && writeAll(fd, bytes);
  int error = written ? 0 : errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && ::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    ::unlinkat(fd_, temporary.c_str(), 0);
    return std::unexpected(WriteFailure{!moded, std::strerror(error != 0 ? error : EIO)});
  }
  return {};
}

void PrivateDirectory::remove(const std::string& name) const { ::unlinkat(fd_, name.c_str(), 0); }

}  // namespace qel::services
