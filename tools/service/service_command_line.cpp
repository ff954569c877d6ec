#include "service/service_command_line.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/tool_arguments.hpp"
#include "platform/data/json.hpp"
#include "room/room_command_line.hpp"

namespace qel::service {
namespace {

constexpr std::uint16_t kDefaultServicePort = 8443;

bool isIpAddress(const std::string& text) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

std::string serviceUsage() {
  return R"(Usage: qel_service --rooms FILE --cert PEM --key PEM [options]

A local service for development and tests: the service's REST interface
(room preview, live-session probe, connect, credential refresh, the
streamer's endpoints, account sign-in, the saved review comments of a
room and its shared session review) over HTTPS, with rooms from a JSON
room file. Relay tokens come from a pool per room, written as a token file
for qel_relay --token-file; every connect and refresh hands out a fresh one.

Options:
  --rooms FILE             the room file (rooms, streamer_keys, accounts; see
                           tools/service/service_rooms.hpp)
  --cert PEM, --key PEM    the TLS certificate and key (qel_relay --generate-cert
                           DIR makes a pair, so one anchors file serves both)
  --port N                 HTTPS port (default 8443; 0 picks a free one)
  --listen ADDR            address to listen on (default 127.0.0.1)
  --token-file PATH        where the relay token file goes (default: a temporary
                           file, named at start)
  --token-pool-size N      relay tokens per room and role (default 32)
  --server-url URL         the room service URL of rooms that name none
  --room-port N            a qel_room on 127.0.0.1:N: every room token is
                           granted there before it is handed out, session
                           review changes are announced in the room as the
                           service's own data, and rooms that name no server
                           URL name qel-room://127.0.0.1:N/<relay room>
  --room-admin-secret-file FILE
                           that qel_room's admin secret (the file's first
                           line, as its --admin-secret-file); needed with
                           --room-port
  --base-path /PATH        serve below this path
  --update-feed FILE       serve this JSON file as the player's update feed at
                           /updates/player/feed.json (for the player's
                           setting "updateFeedURL" or its --update-feed)
  --fault ENDPOINT=[N*]KIND[:ARG]
                           misbehave on an endpoint (repeatable; N: only the
                           next N requests). Endpoints: room-preview,
                           live-session, connect, refresh-token, streamer-rooms,
                           streamer-connect, streamer-refresh-token,
                           session-quality, login, session-review-comments,
                           session-review-comments-resolve,
                           session-review-snapshot, session-review-note,
                           session-review-frame, session-review-command,
                           player-update-feed.
                           Kinds:
                           rate-limited[:RETRY_AFTER],
                           waiting-for-streamer[:RETRY_AFTER],
                           relay-unavailable[:REGION], password-required,
                           invalid-password, watermark-required,
                           watermark-unavailable, tenant-suspended,
                           error:STATUS[:CODE], malformed-json,
                           missing:MEMBER[,MEMBER...], repeat-tokens, delay:MS,
                           close, version:N, invalid-comment, oversized-body,
                           server-message:STATUS:TEXT,
                           server-error:STATUS:TEXT, not-json:STATUS,
                           wrong-content-type, tampered-still,
                           oversized-still, invalid-note, new-review-session
  --log-level LEVEL        trace, debug, info (default), warn, error or off
  --help                   this text

One line per request goes to stderr: method, endpoint and status, never a
path, body, header, password, key or token. SIGINT or SIGTERM stops it.
)";
}

std::expected<ServiceCommand, std::string> parseServiceCommandLine(const std::vector<std::string>& arguments) {
  ServiceCommand command;
  LocalServiceOptions& options = command.options;
  options.port = kDefaultServicePort;
  options.setTrustVariable = false;
  options.recordRequests = false;
  options.logRequests = true;
  std::optional<std::string> certificatePath;
  std::optional<std::string> keyPath;
  std::optional<std::uint16_t> roomPort;
  std::optional<std::string> roomSecret;

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string flag = arguments[i];
    std::optional<std::string> inlineValue;
    if (const std::size_t equals = flag.find('='); flag.starts_with("--") && equals != std::string::npos) {
      inlineValue = flag.substr(equals + 1);
      flag.resize(equals);
    }
    if (flag == "--help" || flag == "-h") {
      command.action = ServiceCommand::Action::help;
      return command;
    }
    static constexpr std::string_view kValuedFlags[] = {
        "--rooms",
        "--cert",
        "--key",
        "--port",
        "--listen",
        "--token-file",
        "--token-pool-size",
        "--server-url",
        "--base-path",
        "--fault",
        "--log-level",
        "--room-port",
        "--room-admin-secret-file",
        "--update-feed",
    };
    if (std::ranges::find(kValuedFlags, flag) == std::end(kValuedFlags)) {
      if (flag.starts_with("-")) return std::unexpected("unknown option \"" + flag + "\" (see --help)");
      return std::unexpected("unexpected argument \"" + flag + "\" (see --help)");
    }
    std::string text;
    if (inlineValue) {
      text = *inlineValue;
    } else if (i + 1 < arguments.size()) {
      text = arguments[++i];
    } else {
      return std::unexpected(flag + " needs a value");
    }

    if (flag == "--rooms") {
      options.roomFile = text;
    } else if (flag == "--cert") {
      certificatePath = text;
    } else if (flag == "--key") {
      keyPath = text;
    } else if (flag == "--port") {
      auto port = tools::wholeNumberOption<std::uint16_t>(flag, text, 0, 65535);
      if (!port) return std::unexpected(port.error());
      options.port = *port;
    } else if (flag == "--listen") {
      if (!isIpAddress(text)) return std::unexpected("--listen needs an IP address, not \"" + text + "\"");
      options.listenAddress = text;
    } else if (flag == "--token-file") {
      options.tokenFile = text;
    } else if (flag == "--token-pool-size") {
      auto size = tools::wholeNumberOption<std::size_t>(flag, text, 2, 100'000);
      if (!size) return std::unexpected(size.error());
      options.tokenPoolSize = *size;
    } else if (flag == "--server-url") {
      if (text.empty()) return std::unexpected("--server-url needs a URL");
      options.defaultServerURL = text;
    } else if (flag == "--base-path") {
      if (!text.starts_with("/") || text.ends_with("/")) {
        return std::unexpected("--base-path must begin with a slash and not end with one");
      }
      options.basePath = text;
    } else if (flag == "--fault") {
      auto fault = parseServiceFault(text);
      if (!fault) return std::unexpected("--fault: " + fault.error());
      command.faults.push_back(std::move(*fault));
    } else if (flag == "--room-port") {
      auto port = tools::wholeNumberOption<std::uint16_t>(flag, text, 1, 65535);
      if (!port) return std::unexpected(port.error());
      roomPort = *port;
    } else if (flag == "--room-admin-secret-file") {
      auto secret = room_server::readAdminSecretFile(flag, text);
      if (!secret) return std::unexpected(secret.error());
      roomSecret = std::move(*secret);
    } else if (flag == "--update-feed") {
      auto feed = tools::readInputFileOption(flag, text);
      if (!feed) return std::unexpected(feed.error());
      if (!platform::parseJson(*feed)) return std::unexpected(flag + ": " + text + " is no JSON text");
      options.playerUpdateFeed = std::move(*feed);
    } else if (flag == "--log-level") {
      auto level = tools::logLevelOption(flag, text);
      if (!level) return std::unexpected(level.error());
      command.logLevel = *level;
    }
  }

  if (!options.roomFile) return std::unexpected("--rooms is required (a JSON room file, see --help)");
  if (roomPort.has_value() != roomSecret.has_value()) {
    return std::unexpected("--room-port and --room-admin-secret-file go together");
  }
  if (roomPort) {
    options.roomService = ServiceRoomServiceTarget{.host = "127.0.0.1", .port = *roomPort, .adminSecret = *roomSecret};
  }
  if (!certificatePath || !keyPath) {
    return std::unexpected("--cert and --key are required (qel_relay --generate-cert DIR makes a pair)");
  }
  auto rooms = readServiceRoomsFile(*options.roomFile);
  if (!rooms) return std::unexpected(rooms.error());
  options.rooms = std::move(*rooms);
  options.roomFile.reset();
  auto certificate = tools::readInputFileOption("--cert", *certificatePath);
  if (!certificate) return std::unexpected(certificate.error());
  auto key = tools::readInputFileOption("--key", *keyPath);
  if (!key) return std::unexpected(key.error());
  options.identity = platform::quic::QuicIdentity{
      .certificatePem = std::move(*certificate), .privateKeyPem = std::move(*key), .leafDer = {}};
  return command;
}

}  // namespace qel::service
