/*
 * Builds each prefixed line before taking the mutex, then hands it to the sink or to standard
 * output.
 */
#include "transport/sender/console_line_writer.hpp"

#include <cstdio>
#include <utility>

namespace qel::transport {

ConsoleLineWriter::ConsoleLineWriter(std::string owner) : prefix_("[" + std::move(owner) + "] ") {}

void ConsoleLineWriter::write(std::string_view message) {
  std::string line = prefix_;
  line.append(message);
  // Held while the sink runs, so a sink must not call write() or setSink() on this writer.
  const std::lock_guard lock(mutex_);
  if (sink_) {
    sink_(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void ConsoleLineWriter::setSink(Sink sink) {
  const std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

}  // namespace qel::transport
