// qel_service as a process: its command line, one real run over HTTPS with
// a fault from the command line, its log lines and its exit on SIGTERM, and
// its review notices through a room service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/data/base64.hpp"
#include "platform/data/text_file.hpp"
#include "platform/room/network/network_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/room/room_delegate.hpp"
#include "room/local_room_service.hpp"
#include "service_tool/service_tool_test_support.hpp"
#include "support/child_process.hpp"

// POSIX leaves the declaration of this variable to the program. It is handed to posix_spawn so
// that the child gets this process's environment, which the room service test depends on.
extern char** environ;

namespace qel::service_tool_test {
namespace {

using platform::Json;

// A temporary folder that lasts as long as the object. Declared first in a test, it is removed
// after the objects declared later are gone.
class ProgramFolder {
 public:
  ProgramFolder() {
    // mkdtemp writes the final name over the six X's, so the pattern must be a changeable string
    // and the path is taken from it afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-service-program-XXXXXX").string();
    // A fatal assertion cannot be used in a constructor, so the failure is recorded without
    // leaving it.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create a temporary folder";
    path_ = pattern;
  }
  ~ProgramFolder() {
    // The overload with an error code does not report a failed removal by throwing, which must not
    // happen in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Returns the full path, ready to use as an argument. The temporary stream is closed at the end
  // of its statement, so the text is in the file before a program is started on it.
  std::string write(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  std::filesystem::path path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The program with `arguments`; its stdout comes through a pipe, its stderr
// goes to a file.
struct RunningProgram {
  // -1 before a successful spawn and again after wait(); tests check for a value above 0 before
  // going on.
  pid_t pid = -1;
  // The read end of the pipe. It stays open until wait() closes it, so output must be read before
  // that.
  int stdoutFd = -1;
  std::string stderrPath;

  // Does not throw or assert on failure: a failed pipe or spawn shows as a pid of -1, which the
  // caller checks.
  static RunningProgram spawn(const std::vector<std::string>& arguments, const std::string& stderrPath) {
    RunningProgram program;
    program.stderrPath = stderrPath;
    int pipeFds[2];
    // With O_CLOEXEC the child does not keep the pipe's own descriptors. The copy made by dup2
    // lacks that flag, so the child's standard output still leads into the pipe.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return program;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // O_TRUNC empties the file at each start, so several runs can share one path and errors()
    // shows just the latest run.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{QEL_SERVICE_PROGRAM};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, so it must be complete before this loop and
    // stay alive until posix_spawn returns. Adding to it later could move the strings.
    for (auto& argument : all) argv.push_back(argument.data());
    // The argument list of a new program ends with a null pointer.
    argv.push_back(nullptr);
    // posix_spawn reports failure by its return value and may leave the pid undefined, so it is
    // set back to -1.
    if (::posix_spawn(&program.pid, QEL_SERVICE_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
      program.pid = -1;
    // The actions have served once the spawn call returns. The write end is closed next: while
    // this process held it open, readAll() would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    program.stdoutFd = pipeFds[0];
    return program;
  }

  // Everything up to the first line break (or the end of the output).
  std::string readLine() const {
    // Read one byte at a time so that nothing after the line break is taken out of the pipe. The
    // line break itself is dropped.
    std::string line;
    char c;
    while (::read(stdoutFd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Returns when the program has closed its output, normally by exiting, so it suits runs that end
  // by themselves. For a running service, readLine() is the one to use.
  std::string readAll() const {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(stdoutFd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  // Waits for the program to end and closes the pipe, so it comes after the reading. A program
  // killed by a signal gives 128 plus its number, as in a shell: SIGTERM, 15, would give 143,
  // which cannot be taken for a clean exit of 0.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(stdoutFd);
    // The process has been collected and its number may be used again, so it is not kept.
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Reads the file afresh at each call, so it can also follow a program that is still running. A
  // file that cannot be read counts as empty text.
  std::string errors() const { return platform::readUtf8TextFile(stderrPath, 1 << 20).value_or(""); }
};

// Fixes the command-line contract: help goes to standard output with exit code 0, while a mistake
// prints one line on standard error, nothing on standard output, and exits with 2.
TEST(ServiceProgram, HelpAndCommandLineMistakes) {
  ProgramFolder folder;
  const std::string errors = (folder.path() / "stderr").string();
  const std::string rooms = folder.write("rooms.json", R"({"rooms": [{"key": "open"}]})");
  // The misspelt "pasword" is deliberate: the expected message names that member by its place in
  // the file.
  const std::string badRooms = folder.write("bad.json", R"({"rooms": [{"key": "open", "pasword": "x"}]})");
  // Nine characters, or ten with the line break, so it is below the minimum of 16 either way.
  const std::string shortSecret = folder.write("secret", "too short\n");
  const std::string notJson = folder.write("feed.json", "<html>");

  auto help = RunningProgram::spawn({"--help"}, errors);
  ASSERT_GT(help.pid, 0);
  // Reading to the end comes before wait(), which closes the pipe.
  const auto usage = help.readAll();
  EXPECT_TRUE(usage.starts_with("Usage: qel_service --rooms FILE --cert PEM --key PEM [options]"));
  // The comma matters: session-review-comments is also the beginning of
  // session-review-comments-resolve, so without it this search would succeed even if the shorter
  // name were not listed.
  EXPECT_NE(usage.find("session-review-comments,"), std::string::npos);
  EXPECT_NE(usage.find("session-review-comments-resolve"), std::string::npos);
  for (const char* name : {"session-review-snapshot", "session-review-note", "session-review-frame",
                           "session-review-command", "tampered-still", "new-review-session", "--update-feed FILE",
                           "player-update-feed"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(help.wait(), 0);

  // The rows also fix the order of the checks. A bad option value is reported even though --rooms
  // is missing, and a bad room file or a lone --room-port is reported although the test creates no
  // files c and k. Port 0 is within the range for --port but not for --room-port, which starts at
  // 1.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "qel_service: unknown option \"--bogus\" (see --help)\n"},
      {{"--port"}, "qel_service: --port needs a value\n"},
      {{"--port", "70000"}, "qel_service: --port needs a whole number from 0 to 65535, not \"70000\"\n"},
      {{"--listen", "localhost"}, "qel_service: --listen needs an IP address, not \"localhost\"\n"},
      {{"--fault", "connect=explode"}, "qel_service: --fault: unknown fault explode (see --help)\n"},
      {{}, "qel_service: --rooms is required (a JSON room file, see --help)\n"},
      {{"--rooms", rooms}, "qel_service: --cert and --key are required (qel_relay --generate-cert DIR makes a pair)\n"},
      {{"--rooms", badRooms, "--cert", "c", "--key", "k"},
       "qel_service: room file " + badRooms + ": rooms[0].pasword: unknown member\n"},
      {{"--rooms", rooms, "--cert", "c", "--key", "k", "--room-port", "4446"},
       "qel_service: --room-port and --room-admin-secret-file go together\n"},
      {{"--room-admin-secret-file", shortSecret},
       "qel_service: --room-admin-secret-file: the secret must be at least 16 characters\n"},
      {{"--room-port", "0"}, "qel_service: --room-port needs a whole number from 1 to 65535, not \"0\"\n"},
      {{"--update-feed", notJson}, "qel_service: --update-feed: " + notJson + " is no JSON text\n"},
  };
  for (const auto& [arguments, expected] : cases) {
    SCOPED_TRACE(expected);
    auto program = RunningProgram::spawn(arguments, errors);
    ASSERT_GT(program.pid, 0);
    // The pipe reaches its end when the program exits, so this also waits for it to finish
    // writing.
    EXPECT_EQ(program.readAll(), "");
    EXPECT_EQ(program.wait(), 2);
    // Compared in full after the exit, so a second line or a missing line break would fail too.
    EXPECT_EQ(program.errors(), expected);
  }
}

TEST(ServiceProgram, ServesItsRoomFileLogsNoSecretAndStopsOnSigterm) {
  ProgramFolder folder;
  const auto& identity = qel::testing::relayIdentity();
  const std::string certificate = folder.write("relay-cert.pem", identity.certificatePem);
  const std::string key = folder.write("relay-key.pem", identity.privateKeyPem);
  // The secrets are distinctive words, so finding one in the log later cannot be a coincidence.
  // The id is what the session review address uses in place of the room key.
  const std::string rooms = folder.write("rooms.json", R"({
    "rooms": [{"key": "room-key-secret", "password": "room-password-secret", "live": true,
               "id": "0f8e2c4a-1b2c-4d3e-8f90-123456789abc"}],
    "streamer_keys": [{"key": "streamer-key-secret", "rooms": ["*"]}],
    "accounts": [{"email": "ann@example.com", "password": "account-password-secret"}]})");
  // Just a path: the program creates the file itself.
  const std::string tokenFile = (folder.path() / "tokens").string();

  // Port 0 lets the system pick a free port, which the first output line then tells. The fault
  // 1*rate-limited:9 spoils the first connect request and no other.
  auto program = RunningProgram::spawn({"--rooms", rooms, "--cert", certificate, "--key", key, "--port", "0",
                                        "--token-file", tokenFile, "--fault", "connect=1*rate-limited:9"},
                                       (folder.path() / "stderr").string());
  ASSERT_GT(program.pid, 0);
  // This is also the wait for the service to be ready. If the program ends early, the line is
  // empty and the check below prints its error output.
  const std::string banner = program.readLine();
  const std::string prefix = "qel_service: listening on https://127.0.0.1:";
  ASSERT_TRUE(banner.starts_with(prefix)) << banner << program.errors();
  // stoi stops at the first character that is not a digit, so the rest of the line does no harm.
  const int port = std::stoi(banner.substr(prefix.size()));
  EXPECT_NE(banner.find("relay tokens in " + tokenFile), std::string::npos);

  httplib::SSLClient client("127.0.0.1", port);
  // The client is given the program's own certificate to trust, so checking can stay on during the
  // test.
  client.set_ca_cert_path(certificate);
  client.enable_server_certificate_verification(true);
  const std::string body = Json{
      {"room_key", "room-key-secret"},
      {"role", "player"},
      {"watermark_contract", 1},
      {"password",
       "room-password-secret"}}.dump();
  auto limited = client.Post("/api/v1/public/p2p/connect", body, "application/json");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->get_header_value("Retry-After"), "9");
  // The same body as before. The fault's count is used up, so the request that got 429 now gets
  // 200.
  auto connected = client.Post("/api/v1/public/p2p/connect", body, "application/json");
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->status, 200) << connected->body;
  const Json description = Json::parse(connected->body);
  // The token it minted opens the room's session review; a player may not present.
  const httplib::Headers bearer{{"Authorization", "Bearer " + description["token"].get<std::string>()}};
  auto review = client.Get("/api/v1/public/session-review/0f8e2c4a-1b2c-4d3e-8f90-123456789abc?participant_sid=PA_1",
                           bearer);
  ASSERT_TRUE(review);
  ASSERT_EQ(review->status, 200) << review->body;
  const Json snapshot = Json::parse(review->body);
  EXPECT_EQ(snapshot["version"], 1);
  EXPECT_EQ(snapshot["canPresent"], false);
  EXPECT_TRUE(snapshot["frame"].is_null());
  // The room key is part of this address. A log line that quoted the address would reveal it, so
  // the log is expected to name the endpoint, room-preview, instead.
  auto preview = client.Get("/api/v1/public/rooms/room-key-secret");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->status, 200);
  auto signedIn = client.Post("/api/v1/auth/login",
                              Json{{"email", "ann@example.com"}, {"password", "account-password-secret"}}.dump(),
                              "application/json");
  ASSERT_TRUE(signedIn);
  auto streamer =
      client.Post("/api/v1/public/streamer/rooms", Json{{"key", "streamer-key-secret"}}.dump(), "application/json");
  ASSERT_TRUE(streamer);
  EXPECT_EQ(streamer->status, 200);
  auto tokens = platform::readUtf8TextFile(tokenFile, 1 << 20);
  ASSERT_TRUE(tokens);
  // The token file does hold the room key and the relay token in plain text. The search for
  // secrets further down concerns the log alone.
  EXPECT_NE(tokens->find("subscriber room-key-secret " + description["relay_subscriber_token"].get<std::string>()),
            std::string::npos);

  ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
  // 0 shows that the program handled the signal and left in order; being killed by it would give
  // 143.
  EXPECT_EQ(program.wait(), 0);
  // Read after the exit, so the lines written during shutdown are included.
  const std::string log = program.errors();
  EXPECT_NE(log.find("POST connect: 429"), std::string::npos) << log;
  EXPECT_NE(log.find("POST connect: 200"), std::string::npos) << log;
  EXPECT_NE(log.find("GET room-preview: 200"), std::string::npos) << log;
  EXPECT_NE(log.find("GET session-review-snapshot: 200"), std::string::npos) << log;
  EXPECT_NE(log.find("shutting down"), std::string::npos) << log;
  // Covers the secrets from the room file and those the service handed out during the run: the
  // connect reply's tokens and session secret, and the login token.
  for (const std::string& secret :
       {std::string("room-key-secret"), std::string("room-password-secret"), std::string("streamer-key-secret"),
        std::string("account-password-secret"), description["token"].get<std::string>(),
        description["session_secret"].get<std::string>(), description["relay_subscriber_token"].get<std::string>(),
        Json::parse(signedIn->body)["token"].get<std::string>()}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// When each data message reached a participant, who sent it, and what.
class DataArrivals final : public platform::room::RoomDelegate {
 public:
  // One received message, copied so that it can be examined after the callback has returned.
  struct Arrival {
    // On the steady clock, so it can be subtracted from the times the test takes around its own
    // request.
    std::chrono::steady_clock::time_point at;
    // True when the message came without a sending participant, which is how a notice from the
    // service is told from another player's message.
    bool fromTheService = false;
    std::string topic;
    std::string payload;
  };

  void roomDidReceiveData(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override {
    // Taken before the lock, so time spent waiting for a reader does not count as delivery time.
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    // The span only refers to the bytes, so they are copied into a string to keep them.
    arrivals_.push_back({now, sender == nullptr, topic, std::string(payload.begin(), payload.end())});
  }
  // Returns a copy made under the lock, so the test can look through it while further messages
  // arrive.
  std::vector<Arrival> arrivals() const {
    const std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  // Guards arrivals_ between the room's callback and the polling test. It is mutable so that the
  // const reader can lock it.
  mutable std::mutex mutex_;
  std::vector<Arrival> arrivals_;
};

// A still the service takes: SOI, a baseline frame header for 8 x 8, EOI.
std::string stillBase64() {
  const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x08, 0x00, 0x08, 0x03,
                                       0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xD9};
  return platform::base64Encode(jpeg);
}

// Runs the room service in this process and qel_service as a child. The owner changes the review
// over HTTPS while a player sits in the room, and the player must hear of it. Then the room is
// ended, to show that a notice that cannot be delivered does not fail the review call.
TEST(ServiceProgram, AReviewChangeReachesTheRoomAtOnceAsTheServicesOwnNotice) {
  ProgramFolder folder;
  auto rooms = room_server::LocalRoomService::start();
  ASSERT_TRUE(rooms) << rooms.error();
  const auto& identity = qel::testing::relayIdentity();
  const std::string certificate = folder.write("cert.pem", identity.certificatePem);
  const std::string key = folder.write("key.pem", identity.privateKeyPem);
  // The program is given the path to this file, so the secret itself does not appear among its
  // arguments.
  const std::string secretFile = folder.write("room-secret", (*rooms)->adminSecret() + "\n");
  // The owner role is listed beside player because the test connects as both.
  const std::string roomFile = folder.write("rooms.json", R"({"rooms": [{"key": "open", "live": true,
      "id": "0f8e2c4a-1b2c-4d3e-8f90-123456789abc", "viewer_roles": ["player", "owner"]}]})");
  // The program trusts the room service as this process does (the variable
  // the room service set is inherited).
  auto program =
      RunningProgram::spawn({"--rooms", roomFile, "--cert", certificate, "--key", key, "--port", "0", "--room-port",
                             std::to_string((*rooms)->port()), "--room-admin-secret-file", secretFile},
                            (folder.path() / "stderr").string());
  ASSERT_GT(program.pid, 0);
  const std::string banner = program.readLine();
  const std::string prefix = "qel_service: listening on https://127.0.0.1:";
  ASSERT_TRUE(banner.starts_with(prefix)) << banner << program.errors();
  httplib::SSLClient client("127.0.0.1", std::stoi(banner.substr(prefix.size())));
  client.set_ca_cert_path(certificate);
  client.enable_server_certificate_verification(true);
  // Connects in the given role and returns the reply as JSON, or an empty object on failure. A
  // lambda that returns a value cannot use a fatal assertion, so the check after both calls is
  // what stops the test.
  const auto tokenOf = [&](const std::string& role) {
    auto reply = client.Post("/api/v1/public/p2p/connect", connectBody("open", role).dump(), "application/json");
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    return reply && reply->status == 200 ? Json::parse(reply->body) : Json::object();
  };
  // The owner will change the review; the player's token is used to join the room and listen.
  const Json owner = tokenOf("owner");
  const Json viewer = tokenOf("player");
  ASSERT_TRUE(owner.contains("token") && viewer.contains("token"));

  // Declared before the room, so it is destroyed after the room that was created with it.
  platform::room::NetworkRoomLink link;
  const auto room = platform::room::Room::create(link);
  const auto arrivals = std::make_shared<DataArrivals>();
  // Added before connecting, so no message can arrive without being recorded.
  room->addDelegate(arrivals);
  // Turns the connect callback into something the test can wait for.
  std::promise<platform::room::RoomResult<void>> joined;
  // No media is needed, so nothing is subscribed to. With no reconnect attempts, a failed
  // connection ends the test instead of being hidden by a retry.
  room->connect(viewer["server_url"].get<std::string>(), viewer["token"].get<std::string>(),
                {.autoSubscribe = false, .reconnectAttempts = 0},
                [&](platform::room::RoomResult<void> result) { joined.set_value(std::move(result)); });
  const auto join = joined.get_future().get();
  ASSERT_TRUE(join) << join.error().what();

  // Ends with a slash because the action, hold or resume, is appended.
  const std::string review = "/api/v1/public/session-review/0f8e2c4a-1b2c-4d3e-8f90-123456789abc/";
  const httplib::Headers bearer{{"Authorization", "Bearer " + owner["token"].get<std::string>()}};
  // Taken before the request, because the notice may reach the room before the HTTP answer
  // returns; measured from the answer, the delay could be negative.
  const auto asked = std::chrono::steady_clock::now();
  // A fresh review is at revision "0", given as a string. The answer carries the revision that the
  // next change must name.
  auto held =
      client.Post(review + "hold", bearer,
                  Json{{"expectedRevision", "0"}, {"reference", Json::object()}, {"imageBase64", stillBase64()}}.dump(),
                  "application/json");
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(held);
  ASSERT_EQ(held->status, 200) << held->body;
  const Json snapshot = Json::parse(held->body);
  // Waits longer than the bound checked below, so a late notice fails with its measured delay
  // instead of looking like a missing one.
  ASSERT_TRUE(test::eventually([&] { return !arrivals->arrivals().empty(); }, std::chrono::seconds(10)));
  const auto notice = arrivals->arrivals().front();
  EXPECT_TRUE(notice.fromTheService);
  EXPECT_EQ(notice.topic, "editorial/review");
  // Compared in full: the notice says which session changed but carries neither the still nor the
  // revision.
  EXPECT_EQ(Json::parse(notice.payload),
            (Json{{"version", 1}, {"type", "review-updated"}, {"sessionId", snapshot["sessionId"]}}));
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(notice.at - asked);
  std::cout << "hold answered in " << std::chrono::duration_cast<std::chrono::milliseconds>(answered - asked).count()
            << " ms; its notice reached the room " << delay.count() << " ms after the call began\n";
  // At once, not at a player's next poll (10 s): a bound with room for two
  // loaded cores; the figure above is what it took.
  EXPECT_LT(delay, std::chrono::seconds(3));

  // A room the room service has ended: the answer is the same, the notice
  // a warning line.
  (*rooms)->rules()->endRoom("open");
  // Sends back the revision from the hold answer, since that change moved the review on from "0".
  auto resumed = client.Post(review + "resume", bearer, Json{{"expectedRevision", snapshot["revision"]}}.dump(),
                             "application/json");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, 200) << resumed->body;
  // Resuming lets go of the held still, so the frame is null again.
  EXPECT_EQ(Json::parse(resumed->body)["frame"], nullptr);
  const std::string warning =
      "a room notice on editorial/review was not sent: the room service refused the data message: no such room";
  // The warning may be written after the HTTP answer has gone out, so the error file is read
  // repeatedly while the program runs.
  EXPECT_TRUE(test::eventually([&] { return program.errors().find(warning) != std::string::npos; }))
      << program.errors();

  room->disconnect([](platform::room::RoomResult<void>) {});
  ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
  // A refused notice must not affect the exit code either.
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(program.errors().find((*rooms)->adminSecret()), std::string::npos) << "the secret stays out of the log";
}

}  // namespace
}  // namespace qel::service_tool_test
