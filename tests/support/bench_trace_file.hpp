// A bench trace file as a program test reads it once the program has ended:
// the header and the samples, each line one JSON object (a line that is not
// fails the test), and the samples' events in file order.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/data/json.hpp"

namespace qel::test {

struct BenchTraceFile {
  platform::Json header;
  std::vector<platform::Json> samples;

  std::vector<std::string> events() const {
    std::vector<std::string> names;
    for (const auto& sample : samples) names.push_back(sample.value("event", std::string()));
    return names;
  }
};

inline BenchTraceFile readBenchTraceFile(const std::filesystem::path& path) {
  BenchTraceFile trace;
  std::ifstream file(path);
  bool first = true;
  for (std::string line; std::getline(file, line);) {
    const auto parsed = platform::parseJson(line);
    EXPECT_TRUE(parsed && parsed->is_object()) << line;
    if (!parsed || !parsed->is_object()) continue;
    if (first) {
      trace.header = *parsed;
    } else {
      trace.samples.push_back(*parsed);
    }
    first = false;
  }
  return trace;
}

}  // namespace qel::test
