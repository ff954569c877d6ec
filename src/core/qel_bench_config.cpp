#include "core/qel_bench_config.hpp"

namespace qel::core {

std::string_view toWire(QELBenchRole role) {
  switch (role) {
    case QELBenchRole::streamer: return "streamer";
    case QELBenchRole::player: return "player";
  }
  return "";
}

std::optional<QELBenchRole> benchRoleFromWire(std::string_view text) {
  if (text == "streamer") return QELBenchRole::streamer;
  if (text == "player") return QELBenchRole::player;
  return std::nullopt;
}

}  // namespace qel::core
