/*
 * Checks a console writer that puts a bracketed prefix before each line and hands it to a sink if
 * one is set, or else to standard output. A separate static rule decides from a running number
 * whether a repeated line is worth writing; it keeps no state, so the caller does the counting.
 */
#include "transport/sender/console_line_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::transport {
namespace console_line_writer_test {

TEST(ConsoleLineWriterTest, LinesCarryThePrefixAndGoToTheSinkOrStandardOutput) {
  ConsoleLineWriter writer("HybridStreamSender");
  ::testing::internal::CaptureStdout();
  writer.write("Audio sent: seq=0 4B mode=quicRelay direct=false");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[HybridStreamSender] Audio sent: seq=0 4B mode=quicRelay direct=false\n");

  std::vector<std::string> lines;
  // The sink replaces standard output instead of adding to it, and gets the prefixed line without
  // the newline.
  writer.setSink([&](const std::string& line) { lines.push_back(line); });
  ::testing::internal::CaptureStdout();
  writer.write("one");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(lines, std::vector<std::string>{"[HybridStreamSender] one"});
}

// A number passes if it is below firstBelow or a multiple of every: with 6 and 300, 5 passes, 6
// and 299 do not, 300 does. An interval of 0 must switch the second test off, as a remainder by
// zero is undefined.
TEST(ConsoleLineWriterTest, SamplingKeepsTheFirstOccurrencesAndEveryNth) {
  struct Case {
    std::uint64_t n, firstBelow, every;
    bool written;
  };
  for (const auto& c : std::vector<Case>{{1, 6, 300, true},
                                         {5, 6, 300, true},
                                         {6, 6, 300, false},
                                         {299, 6, 300, false},
                                         {300, 6, 300, true},
                                         {600, 6, 300, true},
                                         {0, 4, 500, true},
                                         {3, 4, 500, true},
                                         {4, 4, 500, false},
                                         {1000, 4, 500, true},
                                         {7, 0, 0, false}}) {
    EXPECT_EQ(ConsoleLineWriter::sampled(c.n, c.firstBelow, c.every), c.written) << c.n << " " << c.every;
  }
}

}  // namespace console_line_writer_test
}  // namespace qel::transport
