// A temporary folder of small media files made by the ffmpeg program at
// test time, each made once per folder (the suites share one folder across
// their cases).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temporary_folder.hpp"

namespace qel::capture::file_fixture {

class FfmpegFileFolder {
 public:
  const std::filesystem::path& path() const { return folder_.path(); }

  // Runs ffmpeg with `arguments` (the test's own, never outside input)
  // writing `name` in the folder, unless an earlier case already made it.
  std::filesystem::path make(const std::string& name, const std::string& arguments) const {
    const std::filesystem::path file = path() / name;
    if (!std::filesystem::exists(file)) {
      const std::string command = "ffmpeg -nostdin -loglevel error -y " + arguments + " '" + file.string() + "'";
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    return file;
  }

 private:
  platform::gpu::testing::TemporaryFolder folder_;
};

}  // namespace qel::capture::file_fixture
