// The application's private data folder: $XDG_DATA_HOME/qel-player, or
// ~/.local/share/qel-player when XDG_DATA_HOME is unset, empty or relative
// (the XDG base directory rules). Folders created here are private to the
// user (mode 0700), the base folder included when it did not exist.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::platform {

inline constexpr std::string_view kAppDataFolderName = "qel-player";

struct DataFolderError {
  enum class Kind : std::uint8_t { noHomeFolder, cannotCreate };
  Kind kind = Kind::cannotCreate;
  std::string detail;  // the folder and the system's reason, for logs
  std::string description() const;
};

// The base data folder from the two environment values (either may be
// absent); empty when neither gives an absolute folder.
std::optional<std::filesystem::path> xdgDataHome(std::optional<std::string_view> xdgDataHomeVariable,
                                                 std::optional<std::string_view> homeVariable);

// `base`/qel-player, created (with `base`) as needed.
std::expected<std::filesystem::path, DataFolderError> createAppDataFolder(const std::filesystem::path& base);

// The same from this process's environment (HOME falling back to the
// password database).
std::expected<std::filesystem::path, DataFolderError> appDataFolder();

}  // namespace qel::platform
