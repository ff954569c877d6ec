// qel_player started as a program of its own beside a window suite: on the
// suite's service (or any other), joining a room with --connect, its data in
// a folder of its own, LeakSanitizer given the suite's suppressions and
// Mesa's software driver kept loaded so that its leaks meet the suppressions
// by name.
//
// Needs QEL_PLAYER_PROGRAM.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app_e2e/join_e2e_session.hpp"

extern "C" const char* __lsan_default_suppressions();

namespace qel::app::test {

inline constexpr const char* kSoftwareGlDriver = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so";

inline std::unique_ptr<::qel::test::ChildProcess> startPlayerProgram(const std::string& serviceURL,
                                                                     const std::filesystem::path& folder,
                                                                     const std::string& roomKey,
                                                                     const std::vector<std::string>& extra = {}) {
  std::filesystem::create_directories(folder);
  const auto suppressions = folder / "lsan.supp";
  std::ofstream(suppressions) << __lsan_default_suppressions();
  std::vector<std::string> command{"/usr/bin/env", "XDG_DATA_HOME=" + (folder / "data").string(),
                                   "LSAN_OPTIONS=suppressions=" + suppressions.string()};
  if (std::filesystem::exists(kSoftwareGlDriver)) command.push_back(std::string("LD_PRELOAD=") + kSoftwareGlDriver);
  for (const std::string& argument :
       {std::string(QEL_PLAYER_PROGRAM), std::string("--service"), serviceURL, std::string("--room-key"), roomKey,
        std::string("--stream-code"), std::string("1234"), std::string("--connect")})
    command.push_back(argument);
  command.insert(command.end(), extra.begin(), extra.end());
  return std::make_unique<::qel::test::ChildProcess>(command, folder / "run");
}

inline std::unique_ptr<::qel::test::ChildProcess> startPlayerProgram(const JoinE2ESession& session,
                                                                     const std::filesystem::path& folder,
                                                                     const std::string& roomKey) {
  return startPlayerProgram(session.baseURL, folder, roomKey);
}

}  // namespace qel::app::test
