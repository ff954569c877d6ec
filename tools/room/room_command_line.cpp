/*
 * Turns the qel_room arguments into a RoomCommand, reading the files they name on the way.
 * parseRoomCommandLine() goes through the arguments once from left to right and returns at the
 * first mistake or at a help flag. The rooms and secret files are read when their flag is met; the
 * certificate and key paths are only noted, and read after the loop once both are known to be
 * given.
 */
#include "room/room_command_line.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/tool_arguments.hpp"
#include "platform/quic/quic_address.hpp"
#include "room/room_config.hpp"

namespace qel::room_server {

// The text is separate from the parser: a new flag with a value needs a line here, an entry in
// kValuedFlags and a branch in parseRoomCommandLine().
std::string roomUsage() {
  return R"(Usage: qel_room --cert PEM --key PEM [options]

A development room service: rooms, their participants, data messages and
track announcements, kept in memory on one machine, for clients that connect
with ALPN "qel-room" to qel-room://HOST:PORT/ROOM.

Options:
  --port N                 QUIC port (default 4446; 0 picks a free one)
  --listen ADDR            address to listen on (default 127.0.0.1; ::1 or any
                           other address only when given)
  --cert PEM               certificate chain (PEM), required
  --key PEM                private key (PEM), required
  --rooms FILE             rooms and grants to start with (JSON)
  --admin-secret-file FILE a shared secret (the file's first line) that lets a
                           local service register grants and send data into
                           rooms as itself; without it, no admin calls are
                           taken
  --log-level LEVEL        trace | debug | info | warn | error | off: the most
                           verbose messages written (default info)
  --help                   this text

Clients trust the certificate through QEL_QUIC_EXTRA_TRUST_ANCHORS=<cert PEM>.
Stops cleanly on SIGINT or SIGTERM.
)";
}

std::expected<std::string, std::string> readAdminSecretFile(const std::string& flag, const std::string& path) {
  auto contents = tools::readInputFileOption(flag, path, 4096);
  if (!contents) return std::unexpected(contents.error());
  // With no '\n' in the file, find() gives npos and substr() takes it all. Only trailing blanks
  // are cut next, so leading ones stay part of the secret.
  std::string secret = contents->substr(0, contents->find('\n'));
  while (!secret.empty() && (secret.back() == '\r' || secret.back() == ' ' || secret.back() == '\t')) secret.pop_back();
  // Counted in bytes after the trimming: "0123456789abcde" followed by spaces is still 15 and
  // refused.
  if (secret.size() < 16) return std::unexpected(flag + ": the secret must be at least 16 characters");
  return secret;
}

std::expected<RoomCommand, std::string> parseRoomCommandLine(const std::vector<std::string>& arguments) {
  RoomCommand command;
  RoomServerOptions& options = command.options;
  std::optional<std::string> certificatePath;
  std::optional<std::string> keyPath;

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string flag = arguments[i];
    std::optional<std::string> inlineValue;
    // Splits at the first '=': "--rooms=a=b.json" gives "--rooms" and "a=b.json", and "--port="
    // gives an empty value, which still counts as given. A word without "--" stays whole, so the
    // error shows it as typed.
    if (const auto equals = flag.find('='); flag.starts_with("--") && equals != std::string::npos) {
      inlineValue = flag.substr(equals + 1);
      flag.resize(equals);
    }
    if (flag == "--help" || flag == "-h") {
      command.action = RoomCommand::Action::help;
      // Help needs no certificate or key, but a mistake in an argument before it has already been
      // returned as an error.
      return command;
    }
    // A flag listed here without a branch below would take its value and have no effect.
    static constexpr std::string_view kValuedFlags[] = {
        "--port", "--listen", "--cert", "--key", "--rooms", "--admin-secret-file", "--log-level"};
    if (std::ranges::find(kValuedFlags, flag) == std::end(kValuedFlags)) {
      if (flag.starts_with("-")) return std::unexpected("unknown option \"" + flag + "\" (see --help)");
      return std::unexpected("unexpected argument \"" + flag + "\" (see --help)");
    }
    std::string value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < arguments.size()) {
      // The next argument is taken whatever it looks like: in "--cert --key", the text "--key"
      // becomes the certificate path.
      value = arguments[++i];
    } else {
      return std::unexpected(flag + " needs a value");
    }
    if (flag == "--port") {
      auto port = tools::wholeNumberOption<std::uint16_t>(flag, value, 0, 65535);
      if (!port) return std::unexpected(port.error());
      options.port = *port;
    } else if (flag == "--listen") {
      // Parsed only to check it; the text itself is stored, and the port is set separately by
      // --port.
      if (!platform::quic::QuicAddress::parse(value, 0)) {
        return std::unexpected("--listen needs an IP address, not \"" + value + "\"");
      }
      options.listenAddress = value;
    } else if (flag == "--cert") {
      certificatePath = value;
    } else if (flag == "--key") {
      keyPath = value;
    } else if (flag == "--rooms") {
      auto contents = tools::readInputFileOption("--rooms", value);
      if (!contents) return std::unexpected(contents.error());
      auto config = parseRoomConfig(*contents);
      // The reader's error already holds the place, so the line becomes, for example, "rooms file
      // r.json, rooms[0].name: must be a text".
      if (!config) return std::unexpected("rooms file " + value + ", " + config.error());
      options.config = std::move(*config);
    } else if (flag == "--admin-secret-file") {
      auto secret = readAdminSecretFile(flag, value);
      if (!secret) return std::unexpected(secret.error());
      options.adminSecret = std::move(*secret);
    } else if (flag == "--log-level") {
      auto level = tools::logLevelOption(flag, value);
      if (!level) return std::unexpected(level.error());
      command.logLevel = *level;
    }
  }

  if (!certificatePath || !keyPath) return std::unexpected("--cert and --key are required (see --help)");
  auto certificate = tools::readInputFileOption("--cert", *certificatePath);
  if (!certificate) return std::unexpected(certificate.error());
  auto key = tools::readInputFileOption("--key", *keyPath);
  if (!key) return std::unexpected(key.error());
  options.identity.certificatePem = std::move(*certificate);
  options.identity.privateKeyPem = std::move(*key);
  return command;
}

}  // namespace qel::room_server
