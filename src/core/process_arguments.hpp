// The program's command line, recorded once at its entry, for the switches
// that are read far from main(): local automation and the bench
// configuration.
//
//   int main(int argc, char** argv) { qel::core::recordProcessArguments(argc, argv); ... }
//
// Threads: any thread; the record is set once and never changes after.
#pragma once

#include <string>
#include <vector>

namespace qel::core {

// Keeps argv (the program path included). Only the first call counts.
void recordProcessArguments(int argc, const char* const* argv);

// The recorded arguments; empty when none were recorded.
const std::vector<std::string>& processArguments();

}  // namespace qel::core
