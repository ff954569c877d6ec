// The per-user automation folder, held open once it has been checked, so
// that every later file operation lands in the folder that passed the check
// even if its path is swapped afterwards (a shared, sticky /tmp).
//
//   auto folder = PrivateDirectory::open("/tmp/qel-automation-1000", true);
//   folder->createExclusive("x.json");   // openat(O_EXCL | O_NOFOLLOW), 0600
//
// Threads: the handle is fixed after open(); its operations are system calls
// on it and may run on any thread.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/qel_automation_request.hpp"

namespace qel::services {

class PrivateDirectory {
 public:
  static constexpr std::string_view kCannotCreate = "Cannot create automation directory";
  static constexpr std::string_view kNotPrivate = "Automation directory must be private and owned by this user";

  // With `create`, makes the folder with mode 0700 when missing. Then it must
  // be a directory, not a link, owned by the effective user and closed to
  // group and others; it is never repaired.
  static std::expected<PrivateDirectory, core::QELAutomationFailure> open(const std::string& path, bool create);

  PrivateDirectory(PrivateDirectory&& other) noexcept;
  PrivateDirectory& operator=(PrivateDirectory&& other) noexcept;
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  ~PrivateDirectory();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::string pathOf(std::string_view name) const { return path_ + "/" + std::string(name); }

  // The held folder still passes the checks (owner, directory, private).
  bool stillPrivate() const;
  // A file of this folder, not following a final link; empty when missing.
  std::optional<struct stat> inspect(const std::string& name) const;
  // A new file opened for writing, exclusive, no links, close-on-exec, 0600;
  // -1 with errno on failure.
  int createExclusive(const std::string& name) const;
  struct WriteFailure {
    bool modeNotSet = false;  // the file could not be made 0600
    std::string description;  // the system's text
  };
  // Writes `bytes` to `name` through a fresh temporary file (0600 before the
  // first byte) renamed over it.
  std::expected<void, WriteFailure> writeAtomically(const std::string& name, std::string_view bytes) const;
  void remove(const std::string& name) const;

 private:
  PrivateDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Owner, kind and mode of a private folder.
bool isPrivateDirectoryStat(const struct stat& info);

}  // namespace qel::services
