/*
 * Turns the program's arguments into a RelayCommand, supplies the help text, and writes a
 * development certificate pair. The parser walks the arguments once, checking and storing each
 * option as it meets it, and stops at the first error. Checks that depend on several options, and
 * the reading of the certificate and key files, wait until the walk is over. Asking for help or
 * for a certificate skips those later checks, since neither needs a key pair or tokens.
 */
#include "relay/relay_command_line.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string_view>

#include "common/tool_arguments.hpp"
#include "platform/quic/quic_address.hpp"

namespace qel::relay {

// The defaults and fault names here are plain text, not derived from RelayOptions or from the
// parser, so a change in either place has to be repeated here by hand.
std::string relayUsage() {
  return R"(Usage: qel_relay --cert PEM --key PEM [options]
       qel_relay --generate-cert DIR

A local media relay for development and tests. Publishers connect with ALPN
"qel-relay", subscribers with "qel-relay-sub", both on one QUIC port.

Options:
  --port N                 QUIC port (default 4444; 0 picks a free one)
  --listen ADDR            address to listen on (default 127.0.0.1; ::1 or any
                           other address only when given)
  --cert PEM               certificate chain (PEM), required
  --key PEM                private key (PEM), required
  --publisher-token ROOM=TOKEN
  --subscriber-token ROOM=TOKEN
                           a token for a room ("*" = any room); repeatable
  --token-file PATH        lines "publisher ROOM TOKEN" / "subscriber ROOM TOKEN"
  --queue-capacity N       records per subscriber queue (default 512)
  --queue-max-bytes N      bytes per subscriber queue (default 33554432)
  --queue-max-age-ms N     age after which queued media is purged (default 500)
  --fault KIND             refuse-auth | silent | close-mid-record | bad-length |
                           mid-gop-start
  --refuse-above-version N refuse auth requests of a protocol version above N
                           (1 or 2), as an older relay would
  --log-level LEVEL        trace | debug | info | warn | error | off: the most
                           verbose messages written (default info)
  --generate-cert DIR      write relay-cert.pem and relay-key.pem (self-signed
                           for 127.0.0.1, ::1 and localhost) and exit
  --help                   this text

Clients trust the certificate through QEL_QUIC_EXTRA_TRUST_ANCHORS=<cert PEM>.
Stops cleanly on SIGINT or SIGTERM.
)";
}

// On failure the partly filled command is dropped and only the message comes back. Single-valued
// options may be repeated and the last one wins, while tokens add up in options.tokens.
std::expected<RelayCommand, std::string> parseRelayCommandLine(const std::vector<std::string>& arguments) {
  RelayCommand command;
  RelayOptions& options = command.options;
  std::optional<std::string> certificatePath;
  std::optional<std::string> keyPath;

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string flag = arguments[i];
    std::optional<std::string> inlineValue;
    // Splits at the first equals sign only, so a value may hold more of them:
    // "--publisher-token=demo=abc" becomes the flag "--publisher-token" and the value "demo=abc".
    // An argument that doesn't start with "--" is left whole.
    if (const auto equals = flag.find('='); flag.starts_with("--") && equals != std::string::npos) {
      inlineValue = flag.substr(equals + 1);
      flag.resize(equals);
    }
    // Help wins over whatever follows it, but not over an earlier mistake: "--help --port abc"
    // gives help, "--port abc --help" reports the port.
    if (flag == "--help" || flag == "-h") {
      command.action = RelayCommand::Action::help;
      return command;
    }
    // Known before its value is taken: a misspelt flag at the end is not
    // missing a value, and one in the middle must not swallow the next flag.
    static constexpr std::string_view kValuedFlags[] = {
        "--port",
        "--listen",
        "--cert",
        "--key",
        "--publisher-token",
        "--subscriber-token",
        "--token-file",
        "--queue-capacity",
        "--queue-max-bytes",
        "--queue-max-age-ms",
        "--fault",
        "--refuse-above-version",
        "--generate-cert",
        "--log-level",
    };
    if (std::ranges::find(kValuedFlags, flag) == std::end(kValuedFlags)) {
      if (flag.starts_with("-")) return std::unexpected("unknown option \"" + flag + "\" (see --help)");
      return std::unexpected("unexpected argument \"" + flag + "\" (see --help)");
    }
    // Call this once per flag: without an inline value it moves i on to the next argument, which
    // the loop then skips. That argument is taken as it stands, so "--cert --key" makes "--key"
    // the certificate path.
    const auto value = [&]() -> std::expected<std::string, std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= arguments.size()) return std::unexpected(flag + " needs a value");
      return arguments[++i];
    };
    auto text = value();
    if (!text) return std::unexpected(text.error());
    if (flag == "--port") {
      // Zero is allowed here, unlike in the other numeric options, because it asks for a free
      // port.
      auto port = tools::wholeNumberOption<std::uint16_t>(flag, *text, 0, 65535);
      if (!port) return std::unexpected(port.error());
      options.port = *port;
    } else if (flag == "--listen") {
      // Parsing serves only as a check, with 0 standing in for the port; the text itself is what
      // gets stored.
      if (!platform::quic::QuicAddress::parse(*text, 0)) {
        return std::unexpected("--listen needs an IP address, not \"" + *text + "\"");
      }
      options.listenAddress = *text;
    } else if (flag == "--cert") {
      // Only the path is kept for now. The file is read after the loop, so a run that ends in help
      // or certificate generation never opens it.
      certificatePath = *text;
    } else if (flag == "--key") {
      keyPath = *text;
    } else if (flag == "--publisher-token" || flag == "--subscriber-token") {
      const RelayRole role = flag == "--publisher-token" ? RelayRole::publisher : RelayRole::subscriber;
      if (auto added = options.tokens.addAssignment(role, *text); !added) return std::unexpected(added.error());
    } else if (flag == "--token-file") {
      // Unlike the PEM files, a token file is read at once, so an unreadable one is an error even
      // when --generate-cert is also given.
      auto contents = tools::readInputFileOption("--token-file", *text);
      if (!contents) return std::unexpected(contents.error());
      if (auto added = options.tokens.addFileContents(*contents); !added) {
        return std::unexpected("token file " + *text + ", " + added.error());
      }
    } else if (flag == "--queue-capacity") {
      auto capacity = tools::wholeNumberOption<std::size_t>(flag, *text, 1, 1'000'000);
      if (!capacity) return std::unexpected(capacity.error());
      options.queueCapacity = *capacity;
    } else if (flag == "--queue-max-bytes") {
      // The upper limit is 4294967296, one more than 32 bits can hold, so both the parsed type and
      // the shifted 1 must be 64 bits wide.
      auto bytes = tools::wholeNumberOption<std::uint64_t>(flag, *text, 1, std::uint64_t{1} << 32);
      if (!bytes) return std::unexpected(bytes.error());
      options.queueMaxBytes = *bytes;
    } else if (flag == "--queue-max-age-ms") {
      // The upper limit of 3,600,000 ms is one hour.
      auto age = tools::wholeNumberOption<std::uint32_t>(flag, *text, 1, 3'600'000);
      if (!age) return std::unexpected(age.error());
      options.queueMaxAge = std::chrono::milliseconds(*age);
    } else if (flag == "--fault") {
      const auto fault = platform::fromWire<RelayFault>(*text);
      if (!fault) {
        // This list is written out by hand, so a new RelayFault name must be added here as well as
        // in the help text.
        return std::unexpected(
            "--fault must be refuse-auth, silent, close-mid-record, bad-length or mid-gop-start, not \"" + *text +
            "\"");
      }
      options.fault = *fault;
    } else if (flag == "--refuse-above-version") {
      // The value is the newest version still answered: with 1, a version 2 request is refused and
      // a version 1 request goes on to the token check. Left unset, no version is refused on this
      // ground.
      auto version = tools::wholeNumberOption<std::uint8_t>(flag, *text, 1, 2);
      if (!version) return std::unexpected(version.error());
      options.refuseAboveVersion = *version;
    } else if (flag == "--log-level") {
      auto level = tools::logLevelOption(flag, *text);
      if (!level) return std::unexpected(level.error());
      command.logLevel = *level;
    } else if (flag == "--generate-cert") {
      // The loop carries on, so later arguments are still checked and a later --help replaces this
      // action.
      command.action = RelayCommand::Action::generateCertificate;
      command.certificateDirectory = *text;
    } else {
      return std::unexpected("unknown option \"" + flag + "\" (see --help)");
    }
  }

  if (command.action == RelayCommand::Action::generateCertificate) return command;
  if (!certificatePath || !keyPath) {
    return std::unexpected("--cert and --key are required (qel_relay --generate-cert DIR makes a pair)");
  }
  // The certificate is read first, so if both files are unreadable the message names --cert.
  auto certificate = tools::readInputFileOption("--cert", *certificatePath);
  if (!certificate) return std::unexpected(certificate.error());
  auto key = tools::readInputFileOption("--key", *keyPath);
  if (!key) return std::unexpected(key.error());
  options.identity.certificatePem = std::move(*certificate);
  options.identity.privateKeyPem = std::move(*key);
  // Tested only after the loop because tokens can come from three different options, in any order.
  if (options.tokens.empty()) {
    return std::unexpected("no tokens: give --publisher-token, --subscriber-token or --token-file");
  }
  return command;
}

// The identity is made in memory before the disk is touched, so a failure there leaves no
// directory behind.
std::expected<std::string, std::string> writeDevelopmentCertificate(const std::string& directory) {
  platform::quic::QuicSelfSignedOptions selfSigned;
  selfSigned.commonName = "qel-relay";
  // Clients compare the host they dialled with these names and addresses, so a relay reached at
  // any other address won't match this certificate.
  selfSigned.dnsNames = {"localhost"};
  selfSigned.ipAddresses = {"127.0.0.1", "::1"};
  auto identity = platform::quic::QuicIdentity::selfSigned(selfSigned);
  if (!identity) return std::unexpected("cannot make a certificate: " + identity.error().description());
  std::error_code error;
  // An existing directory is not an error, and missing parents are created too.
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected("cannot create " + directory + ": " + error.message());
  const auto write = [](const std::filesystem::path& path, const std::string& text,
                        std::filesystem::perms permissions) -> std::expected<void, std::string> {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes what is still buffered, so the one check below covers a failed open, write
    // or flush.
    out.close();
    if (!out) return std::unexpected("cannot write " + path.string());
    std::error_code ignored;
    std::filesystem::permissions(path, permissions, ignored);
    return {};
  };
  const std::filesystem::path certificatePath = std::filesystem::path(directory) / "relay-cert.pem";
  const std::filesystem::path keyPath = std::filesystem::path(directory) / "relay-key.pem";
  // The key goes first: if it can't be written, no new certificate appears without its key. Its
  // mode is 0600, while the certificate gets 0644 so that clients under other accounts can read
  // it.
  if (auto ok = write(keyPath, identity->privateKeyPem,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = write(certificatePath, identity->certificatePem,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                          std::filesystem::perms::group_read | std::filesystem::perms::others_read);
      !ok) {
    return std::unexpected(ok.error());
  }
  return certificatePath.string();
}

}  // namespace qel::relay
