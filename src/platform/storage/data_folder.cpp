/*
 * Finds the folder for application data and creates what is missing of it. The environment is read
 * first, a function without side effects picks the base folder from those values, and the base is
 * then walked from the root down, one level at a time. The first failure ends the walk and is
 * returned, with the levels already made left in place. Nothing is remembered between calls.
 */
#include "platform/storage/data_folder.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel::platform {

namespace {

// The view points into the environment itself, so it must be used before anything changes that
// variable. A variable set to nothing gives an empty view, not an absent one.
std::optional<std::string_view> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::string> homeFromPasswordDatabase() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is reported as status 0 with `found` null, so the status alone is not
  // enough.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  // Copied because pw_dir points into `buffer`, which ends with this function.
  return std::string(found->pw_dir);
}

bool isDirectory(const std::filesystem::path& folder) {
  // stat follows symbolic links, so a link to a directory counts as one.
  struct stat info {};
  return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `folder` with mode 0700 unless a directory is already there.
std::expected<void, DataFolderError> makePrivateFolder(const std::filesystem::path& folder) {
  if (isDirectory(folder) || mkdir(folder.c_str(), 0700) == 0) return {};
  // Saved at once, since the stat inside isDirectory may overwrite errno.
  const int error = errno;
  if (error == EEXIST && isDirectory(folder)) return {};  // made by someone else meanwhile
  return std::unexpected(DataFolderError{DataFolderError::Kind::cannotCreate,
                                         fmt::format("{}: {}", folder.string(), std::strerror(error))});
}

}  // namespace

std::string DataFolderError::description() const {
  switch (kind) {
    case Kind::noHomeFolder: return "No home folder to keep application data in";
    case Kind::cannotCreate: return fmt::format("Cannot create the application data folder ({})", detail);
  }
  return detail;
}

std::optional<std::filesystem::path> xdgDataHome(std::optional<std::string_view> xdgDataHomeVariable,
                                                 std::optional<std::string_view> homeVariable) {
  // A relative XDG_DATA_HOME is invalid and must be ignored.
  if (xdgDataHomeVariable && !xdgDataHomeVariable->empty() && xdgDataHomeVariable->front() == '/') {
    return std::filesystem::path(*xdgDataHomeVariable);
  }
  // XDG_DATA_HOME "data" with HOME "/home/u" ends here and gives "/home/u/.local/share".
  if (homeVariable && !homeVariable->empty() && homeVariable->front() == '/') {
    return std::filesystem::path(*homeVariable) / ".local" / "share";
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, DataFolderError> createAppDataFolder(const std::filesystem::path& base) {
  // Create each missing level of the base on the way down, privately.
  std::filesystem::path level;
  for (const auto& part : base.lexically_normal()) {
    level /= part;
    // "/a/b/" splits into "/", "a", "b" and an empty part: the root and the empty part are
    // skipped, and "/a" and then "/a/b" are made.
    if (part == "/" || part.empty()) continue;
    if (auto made = makePrivateFolder(level); !made) return std::unexpected(made.error());
  }
  const auto folder = base / kAppDataFolderName;
  if (auto made = makePrivateFolder(folder); !made) return std::unexpected(made.error());
  return folder;
}

std::expected<std::filesystem::path, DataFolderError> appDataFolder() {
  // Declared out here because `home` may become a view of this string and is still read after the
  // block below.
  std::optional<std::string> passwordHome;
  auto home = environmentValue("HOME");
  // A relative HOME does not reach the password database; xdgDataHome turns it down.
  if (!home || home->empty()) {
    passwordHome = homeFromPasswordDatabase();
    if (passwordHome) home = *passwordHome;
  }
  auto base = xdgDataHome(environmentValue("XDG_DATA_HOME"), home);
  if (!base) return std::unexpected(DataFolderError{DataFolderError::Kind::noHomeFolder, {}});
  return createAppDataFolder(*base);
}

}  // namespace qel::platform
