// A scratch folder removed at the end of a test, for shader files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qel::platform::gpu::testing {

class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-gpu-test-XXXXXX").string();
    // mkdtemp fills in the X's inside pattern itself, so the string holds the real folder name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create a temporary folder";
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, while the other object still uses it.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void write(std::string_view relativePath, std::string_view text) const {
    const auto file = path_ / relativePath;
    // Lets a relative path name subfolders that do not exist yet.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream stream{file, std::ios::binary};
    stream << text;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace qel::platform::gpu::testing
