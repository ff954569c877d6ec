#include "platform/decklink/decklink_runtime.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>
#include <string>

#include "platform/decklink/port_library_abi.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/runtime/log.hpp"

namespace qel::platform::decklink {
namespace {

// Captures the port's log lines for the length of a test.
class LogCapture {
 public:
  LogCapture() : logger_(platform::logger("qel.platform.decklink")) { logger_->sinks().push_back(sink_); }
  ~LogCapture() { std::erase(logger_->sinks(), sink_); }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
};

TEST(DeckLinkRuntimeTest, RefusesLibrariesItCannotUseWithOneLogLine) {
  const struct {
    const char* path;
    std::string logged;
  } cases[] = {{"/nonexistent/libqel_decklink_nothing.so", "could not be opened"},
               {QEL_DECKLINK_NO_ENTRY, "has no entry"},
               {QEL_DECKLINK_WRONG_ABI, "speaks ABI " + std::to_string(kPortAbiVersion + 1)}};
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(DeckLinkRuntime::loadPortLibrary(c.path)) << c.path;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.path;
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
  }
}

TEST(DeckLinkRuntimeTest, AnInstalledApiWinsAndItsGuardRestoresThePreviousOne) {
  auto outer = std::make_shared<SimulatedDeckLink>();
  auto inner = std::make_shared<SimulatedDeckLink>();
  {
    auto installedOuter = DeckLinkRuntime::install(outer);
    EXPECT_EQ(DeckLinkRuntime::api(), outer);
    {
      auto installedInner = DeckLinkRuntime::install(inner);
      EXPECT_EQ(DeckLinkRuntime::api(), inner);
    }
    EXPECT_EQ(DeckLinkRuntime::api(), outer);
  }
}

// The only case here that lets api() resolve on its own: it does so once
// per process.
TEST(DeckLinkRuntimeTest, ResolvesThePortLibraryNamedByTheEnvironment) {
  ASSERT_EQ(::setenv("QEL_DECKLINK_RUNTIME", QEL_FAKE_DECKLINK, 1), 0);
  auto api = DeckLinkRuntime::api();
  ::unsetenv("QEL_DECKLINK_RUNTIME");
  ASSERT_TRUE(api);
  EXPECT_EQ(DeckLinkRuntime::api(), api);
  auto iterator = api->CreateDeckLinkIteratorInstance();
  ASSERT_TRUE(iterator);
  std::shared_ptr<Device> device;
  EXPECT_NE(iterator->Next(device), kResultOk);  // a simulator without cards
}

TEST(DeckLinkRuntimeTest, LooksForTheVendorLibraryBesideTheProgram) {
  const auto path = DeckLinkRuntime::vendorLibraryPath();
  EXPECT_EQ(path.filename(), "libqel_decklink_vendor.so");
  EXPECT_EQ(path.parent_path().filename(), "qel");
}

}  // namespace
}  // namespace qel::platform::decklink
