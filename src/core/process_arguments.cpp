#include "core/process_arguments.hpp"

#include <mutex>

namespace qel::core {

namespace {

struct ProcessArgumentsRecord {
  std::once_flag once;
  std::vector<std::string> arguments;  // written once, under `once`
};

ProcessArgumentsRecord& processArgumentsRecord() {
  static ProcessArgumentsRecord record;
  return record;
}

}  // namespace

void recordProcessArguments(int argc, const char* const* argv) {
  auto& record = processArgumentsRecord();
  std::call_once(record.once, [&] {
    for (int index = 0; index < argc && argv != nullptr; ++index)
      if (argv[index] != nullptr) record.arguments.emplace_back(argv[index]);
  });
}

const std::vector<std::string>& processArguments() {
  auto& record = processArgumentsRecord();
  // A reader before any record closes it empty: the arguments never change
  // under a reader's feet.
  std::call_once(record.once, [] {});
  return record.arguments;
}

}  // namespace qel::core
