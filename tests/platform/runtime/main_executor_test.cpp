#include "platform/runtime/main_executor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

TEST(MainExecutor, RunsUntilStoppedAndKeepsWorkForTheNextRun) {
  MainExecutor main;
  std::vector<std::string> log;
  EXPECT_FALSE(main.isCurrent());
  main.post([&] {
    log.push_back(main.isCurrent() ? "first on loop" : "first elsewhere");
    main.stop();
  });
  main.run();
  EXPECT_EQ(log, (std::vector<std::string>{"first on loop"}));

  // A stop() before run() makes it return at once; the work waits.
  main.post([&] { log.push_back("second"); });
  main.stop();
  main.run();
  EXPECT_EQ(log.size(), 1u);

  main.post([&] { main.stop(); });
  main.run();
  EXPECT_EQ(log, (std::vector<std::string>{"first on loop", "second"}));
}

}  // namespace
}  // namespace qel::platform
