// The one fuzz program: picks the target QEL_FUZZ_TARGET names and hands
// libFuzzer's inputs to it.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <spdlog/spdlog.h>

#include "fuzz_target.hpp"

namespace qel::fuzz {
namespace {

std::map<std::string, FuzzEntry>& targets() {
  static std::map<std::string, FuzzEntry> registered;
  return registered;
}

FuzzEntry chosen = nullptr;

}  // namespace

bool registerFuzzTarget(const char* name, FuzzEntry entry) {
  targets().emplace(name, entry);
  return true;
}

}  // namespace qel::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using qel::fuzz::targets;
  // Parsers log what they drop; here that is most inputs.
  spdlog::set_level(spdlog::level::off);
  const char* name = std::getenv("QEL_FUZZ_TARGET");
  const auto found = name ? targets().find(name) : targets().end();
  if (found == targets().end()) {
    std::string known;
    for (const auto& [target, entry] : targets()) known += " " + target;
    std::fprintf(stderr, "qel_fuzz: QEL_FUZZ_TARGET must name a target:%s\n", known.c_str());
    std::exit(2);
  }
  qel::fuzz::chosen = found->second;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qel::fuzz::chosen(data, size);
}
