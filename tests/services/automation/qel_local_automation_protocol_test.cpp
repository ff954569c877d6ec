/*
 * Checks the request and reply protocol of QELLocalAutomation: envelope errors, snapshots,
 * capabilities, paged events and the discovery file. Tests change the fixture's state object, take
 * a sample by calling sample() or advancing the loop, and then read the outcome with ask(), which
 * also checks the form of the reply. Requests mostly go straight to handleRequest; the last test
 * sends one through the real socket from a second thread while this thread runs the loop.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/data/json.hpp"
#include "platform/data/sorted_json_writer.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "services/automation/automation_test_client.hpp"
#include "services/automation/qel_local_automation.hpp"
#include "support/temporary_folder.hpp"

namespace qel::services {
namespace {

using namespace std::chrono_literals;
using Json = platform::Json;
using Object = QELJSONValue::Object;

// Names at every level in natural order, compared pairwise.
bool sortedAtEveryLevel(const std::string& text) {
  // nlohmann re-sorts its objects, so the order is read from the text: each
  // object's names, in the order written, must ascend.
  std::vector<std::vector<std::string>> open;
  // The scan is a small state machine: while this is set, braces, brackets and colons are plain
  // text and do not touch the stacks.
  bool inString = false;
  std::string current;
  bool escaped = false;
  // Holds both kinds of container, while open has an entry per object alone. When '{' is on top
  // here, open.back() therefore belongs to that same object, even with arrays in between.
  std::vector<char> containers;
  std::string lastString;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // The character after a backslash is taken as it stands, so an escaped quote does not end
      // the string. Escapes are not decoded: \n is kept as the letter n.
      if (escaped) {
        escaped = false;
        current.push_back(c);
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
        lastString = current;
        // A name is a string followed by ':' directly inside an object.
        if (i + 1 < text.size() && text[i + 1] == ':' && !containers.empty() && containers.back() == '{') {
          auto& names = open.back();
          // The comparison is strict, so a duplicate name fails as well. For {"b":1,"a":2} the
          // list holds b when a arrives; b is not less than a, and the result is false.
          if (!names.empty() && !platform::naturalJsonKeyLess(names.back(), lastString)) return false;
          names.push_back(lastString);
        }
      } else {
        current.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      current.clear();
    } else if (c == '{') {
      containers.push_back('{');
      open.emplace_back();
    } else if (c == '[') {
      containers.push_back('[');
    } else if (c == '}') {
      // An opening brace pushed onto both stacks, so both are popped; a bracket touches containers
      // alone.
      containers.pop_back();
      open.pop_back();
    } else if (c == ']') {
      containers.pop_back();
    }
  }
  // A container left open means the text was cut short, which does not count as sorted.
  return containers.empty();
}

class QELLocalAutomationProtocolTest : public ::testing::Test {
 protected:
  platform::ManualExecutor loop;
  platform::gpu::testing::TemporaryFolder scratch;
  std::string directory = (scratch.path() / "automation").string();
  // The snapshot handler returns this object as it is at the time of the call, so a change becomes
  // visible with the next sample.
  Object state{{"connectionState", QELJSONValue::string("idle")}, {"error", QELJSONValue::null()}};
  std::string roomKey = "room-secret-key";
  std::string streamCode = "stream-code-77";
  std::shared_ptr<QELLocalAutomation> service;

  // Returned by value, so a test can alter the options before creating the service. No stop or
  // command handler is set, because no test here runs a command.
  QELLocalAutomation::Options options(bool control = true) {
    QELLocalAutomation::Options options;
    options.role = "player";
    options.controlEnabled = control;
    options.directory = directory;
    options.capabilities = {{"decoding", QELJSONValue::string("negotiated")}};
    options.handlers.snapshot = [this] { return state; };
    // Two credentials, so that a text holding both shows that masking does not end with the first.
    options.handlers.credentials = [this] {
      return std::vector<std::optional<std::string>>{roomKey, streamCode};
    };
    return options;
  }

  void start(bool control = true) {
    auto created = QELLocalAutomation::create(loop, options(control));
    ASSERT_TRUE(created.has_value()) << (created ? "" : created.error().message);
    service = *created;
  }

  // The ID is generated on each call unless given, so no request here repeats an earlier one.
  std::string request(std::string_view method, const Json& arguments = Json::object(),
                      std::string id = platform::Uuid::generate().lowercaseString()) const {
    return platform::dumpJson(Json{{"schemaVersion", 1},
                                   {"id", id},
                                   {"instanceID", service->instanceID()},
                                   {"method", method},
                                   {"arguments", arguments}})
        .value();
  }

  // Each reply read through here must also have sorted names, sit on one line and be free of the
  // room key, whatever the test itself is about.
  Json ask(std::string_view method, const Json& arguments = Json::object()) {
    const auto reply = service->handleRequest(request(method, arguments));
    EXPECT_TRUE(sortedAtEveryLevel(reply)) << reply;
    // The line end is added by the socket, not by handleRequest.
    EXPECT_EQ(reply.find('\n'), std::string::npos);
    EXPECT_EQ(reply.find(roomKey), std::string::npos) << reply;
    auto parsed = platform::parseJson(reply);
    EXPECT_TRUE(parsed) << reply;
    // A null value lets the calling test go on and report its own mismatches after the parse
    // failure was recorded.
    return parsed ? *parsed : Json();
  }
};

TEST_F(QELLocalAutomationProtocolTest, IdentityAndDiscovery) {
  start();
  const auto& id = service->instanceID();
  EXPECT_TRUE(platform::Uuid::parse(id));
  // Parsing and printing again must give the same text, so the ID is already in the lower-case
  // form that requests have to match exactly.
  EXPECT_EQ(id, platform::Uuid::parse(id)->lowercaseString());
  std::ifstream file(service->discoveryPath());
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto discovery = platform::parseJson(text);
  ASSERT_TRUE(discovery);
  EXPECT_EQ((*discovery)["instanceID"], id);
  EXPECT_EQ((*discovery)["app"], "player");
  EXPECT_EQ((*discovery)["pid"], ::getpid());
  EXPECT_EQ((*discovery)["schemaVersion"], 1);
  EXPECT_EQ((*discovery)["controlEnabled"], true);
  EXPECT_EQ((*discovery)["socketPath"], service->socketPath());
  // The values depend on the build and the machine, so the type is checked instead of the text.
  EXPECT_TRUE((*discovery)["version"].is_string() && (*discovery)["build"].is_string());
  EXPECT_FALSE((*discovery)["os"].get<std::string>().empty());
}

TEST_F(QELLocalAutomationProtocolTest, ErrorTextsInCheckOrder) {
  start();
  // The upper-case form is deliberate: a request ID is accepted and echoed as sent, whereas an
  // instance ID in upper case is refused below.
  const auto id = platform::Uuid::generate().uuidString();
  // Starts from a valid request and applies changes to its top level: a null removes the member,
  // any other value replaces or adds it. Each case built this way has one fault.
  const auto envelope = [&](Json changes) {
    Json value{{"schemaVersion", 1}, {"id", id}, {"instanceID", service->instanceID()}, {"method", "snapshot"},
               {"arguments", Json::object()}};
    for (auto& [key, member] : changes.items()) {
      if (member.is_null()) {
        value.erase(key);
      } else {
        value[key] = member;
      }
    }
    return platform::dumpJson(value).value();
  };
  std::string deep;
  // With the 13 characters put in front, the text has 60013 bytes. That is below the 65536 limit,
  // so it passes the size check and fails in the reader instead.
  for (int i = 0; i < 60000; ++i) deep += "[";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    std::string echoedID;
  };
  // The rows follow the order of the checks. 65537 spaces are not JSON either, yet the size error
  // wins. Up to "Malformed request" the echoed ID is empty; from the schema check on, the ID is
  // returned as sent, even when it is no UUID.
  const std::vector<Case> cases{
      {"too large", std::string(65537, ' '), "Request too large", ""},
      {"not JSON", "{", "Malformed request", ""},
      {"nested past the reader's limit", "{\"arguments\":" + deep, "Malformed request", ""},
      {"missing member", envelope({{"method", nullptr}}), "Malformed request", ""},
      {"wrong type", envelope({{"schemaVersion", "1"}}), "Malformed request", ""},
      {"arguments not an object", envelope({{"arguments", Json::array()}}), "Malformed request", ""},
      {"schema 2", envelope({{"schemaVersion", 2}}), "Invalid schema version or request ID", id},
      {"id not a UUID", envelope({{"id", "request-1"}}), "Invalid schema version or request ID", "request-1"},
      {"instance in upper case",
       envelope({{"instanceID", platform::Uuid::parse(service->instanceID())->uuidString()}}),
       "Stale or incorrect app instance", id},
      {"method case", envelope({{"method", "Snapshot"}}), "Unknown method", id},
      {"snapshot with an argument", envelope({{"arguments", {{"x", 1}}}}), "Unknown configuration field", id},
      {"capabilities with an argument", envelope({{"method", "capabilities"}, {"arguments", {{"x", 1}}}}),
       "Unknown configuration field", id},
      {"events with another argument", envelope({{"method", "events"}, {"arguments", {{"after", 1}}}}),
       "Unknown configuration field", id},
      {"limit 0", envelope({{"method", "events"}, {"arguments", {{"limit", 0}}}}), "Invalid limit", id},
      {"limit 17", envelope({{"method", "events"}, {"arguments", {{"limit", 17}}}}), "Invalid limit", id},
      {"limit text", envelope({{"method", "events"}, {"arguments", {{"limit", "4"}}}}), "Invalid limit", id},
      {"afterSequence -1", envelope({{"method", "events"}, {"arguments", {{"afterSequence", -1}}}}),
       "Invalid afterSequence", id},
      {"afterSequence 2^63", envelope({{"method", "events"}, {"arguments", {{"afterSequence", 9223372036854775808.0}}}}),
       "Invalid afterSequence", id},
  };
  for (const auto& c : cases) {
    const auto reply = service->handleRequest(c.bytes);
    EXPECT_TRUE(sortedAtEveryLevel(reply)) << c.name;
    const auto parsed = platform::parseJson(reply);
    // Stops the test here, because the lines below dereference the parsed reply.
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ((*parsed)["ok"], false) << c.name;
    EXPECT_EQ((*parsed)["error"], c.error) << c.name;
    EXPECT_EQ((*parsed)["id"], c.echoedID) << c.name;
    EXPECT_EQ((*parsed)["instanceID"], service->instanceID()) << c.name;
    EXPECT_TRUE((*parsed)["result"].is_null()) << c.name;
  }
}

TEST_F(QELLocalAutomationProtocolTest, SnapshotAndCapabilities) {
  // Control is off, which is why the list of commands further down is empty.
  start(false);
  // The value "plain" is no credential, so masking by value would let it through; the member has
  // to be dropped for its name.
  state["roomKey"] = QELJSONValue::string("plain");
  state["note"] = QELJSONValue::string("joined with " + roomKey + " and " + streamCode);
  // Creation took sample 1 before the state was changed. One interval later the timer takes sample
  // 2, which holds the new members and explains the sequence checked below.
  loop.advance(1s);
  const auto snapshot = ask("snapshot");
  ASSERT_EQ(snapshot["ok"], true);
  const auto& result = snapshot["result"];
  EXPECT_FALSE(result.contains("roomKey"));
  EXPECT_EQ(result["note"], "joined with [redacted] and [redacted]");
  EXPECT_EQ(result["sequence"], 2);
  EXPECT_EQ(result["identity"]["instanceID"], service->instanceID());
  EXPECT_TRUE(result["jobs"].is_array());
  EXPECT_TRUE(result["sampledAtUnixMs"].is_number());

  const auto capabilities = ask("capabilities")["result"];
  EXPECT_EQ(capabilities["commands"], Json::array());
  EXPECT_EQ(capabilities["capabilities"]["decoding"], "negotiated");
  EXPECT_EQ(capabilities["limits"],
            (Json{{"sampleIntervalMs", 1000}, {"eventCapacity", 128}, {"commandTimeoutSeconds", 30}, {"maxRequestBytes", 65536}}));
}

TEST_F(QELLocalAutomationProtocolTest, StateAndFormatEvents) {
  start();
  // Asks again on each call, so it shows the log as it is at that moment.
  const auto events = [&] { return ask("events")["result"]["events"]; };
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["kind"], "state");
  // The error changes while the state stays: one event with both values.
  state["error"] = QELJSONValue::string("lost " + roomKey);
  service->sample();
  // Connection state and error stay as they were, so this change can give nothing but a format
  // event.
  state["observed"] = QELJSONValue::object({{"codec", QELJSONValue::string("hevc")}});
  service->sample();
  // Losing the observed format is a change too, and is reported as an event with a null value.
  state.erase("observed");
  service->sample();
  service->sample();  // nothing changed
  const auto all = events();
  // One event from creation plus three changes; the last sample saw no difference and added none.
  ASSERT_EQ(all.size(), 4u) << all;
  EXPECT_EQ(all[1]["kind"], "state");
  EXPECT_EQ(all[1]["connectionState"], "idle");
  EXPECT_EQ(all[1]["error"], "lost [redacted]");
  EXPECT_EQ(all[2]["kind"], "format");
  EXPECT_EQ(all[2]["observed"]["codec"], "hevc");
  EXPECT_EQ(all[3]["kind"], "format");
  EXPECT_TRUE(all[3]["observed"].is_null());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]["sequence"], i + 1);
    EXPECT_TRUE(all[i]["atUnixMs"].is_number());
  }
}

// 199 changes follow the event from creation, so 200 are written. With room for 128, the oldest
// one left is 200 - 128 + 1 = 73.
TEST_F(QELLocalAutomationProtocolTest, TheRingKeepsTheNewest128AndPages) {
  start();
  for (int i = 1; i < 200; ++i) {
    state["connectionState"] = QELJSONValue::string("s" + std::to_string(i));
    service->sample();
  }
  const auto first = ask("events")["result"];
  EXPECT_EQ(first["oldestSequence"], 73);
  EXPECT_EQ(first["latestSequence"], 200);
  // No limit was given, so the page has 16 events, 73 to 88, and 16 is also the largest limit
  // accepted.
  ASSERT_EQ(first["events"].size(), 16u);
  EXPECT_EQ(first["events"][0]["sequence"], 73);
  EXPECT_EQ(first["nextSequence"], 88);

  // Whole numbers may arrive as doubles, and a fraction in the limit is cut off: 3.9 gives the
  // three events 196 to 198, where rounding would give four.
  const auto page = ask("events", {{"afterSequence", 195.0}, {"limit", 3.9}})["result"];
  ASSERT_EQ(page["events"].size(), 3u);
  EXPECT_EQ(page["events"][0]["sequence"], 196);
  // This is the last sequence on the page, ready to be sent back as afterSequence for the next
  // one.
  EXPECT_EQ(page["nextSequence"], 198);
  const auto empty = ask("events", {{"afterSequence", 200}})["result"];
  EXPECT_TRUE(empty["events"].empty());
  // An empty page returns the position it was asked for, so a polling client keeps its place.
  EXPECT_EQ(empty["nextSequence"], 200);
}

TEST_F(QELLocalAutomationProtocolTest, AnOversizedReplyIsReplaced) {
  auto big = options();
  // This string alone is longer than a reply may be. Creation accepts it, and the limit applies
  // when the reply is built.
  big.capabilities["blob"] = QELJSONValue::string(std::string(70000, 'b'));
  auto created = QELLocalAutomation::create(loop, std::move(big));
  ASSERT_TRUE(created);
  service = *created;
  const auto reply = ask("capabilities");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "Response exceeds size limit; reduce event page size");
}

TEST_F(QELLocalAutomationProtocolTest, TheDiscoveryFileComesBackAtThe60thSample) {
  start();
  std::filesystem::remove(service->discoveryPath());
  loop.advance(58s);  // samples 2 to 59
  EXPECT_FALSE(std::filesystem::exists(service->discoveryPath()));
  // One sample at creation and 58 by timer make 59; this second brings the 60th, which writes the
  // file again.
  loop.advance(1s);
  ASSERT_TRUE(std::filesystem::exists(service->discoveryPath()));
  struct stat info {};
  ::stat(service->discoveryPath().c_str(), &info);
  // The rewritten file must be as private as one written at creation.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(QELLocalAutomationProtocolTest, OverTheSocketOneReplyLine) {
  start();
  std::optional<std::string> reply;
  // The exchange waits for its answer, so it needs its own thread: run here, it would block the
  // loop that has to produce the reply.
  std::thread tool([&] { reply = testing::exchange(service->socketPath(), request("snapshot") + "\n"); });
  // The tool's request is answered on this (the main) loop.
  for (int i = 0; i < 400 && !reply; ++i) {
    loop.runUntilIdle();
    std::this_thread::sleep_for(10ms);
  }
  tool.join();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->ends_with("\n"));
  EXPECT_EQ(std::count(reply->begin(), reply->end(), '\n'), 1);
  EXPECT_EQ((*platform::parseJson(reply->substr(0, reply->size() - 1)))["ok"], true);
  // Both paths are copied because the service that supplies them is gone when the files are looked
  // up.
  const auto socketPath = service->socketPath();
  const auto discoveryPath = service->discoveryPath();
  service.reset();
  EXPECT_FALSE(std::filesystem::exists(socketPath));
  EXPECT_FALSE(std::filesystem::exists(discoveryPath));
}

}  // namespace
}  // namespace qel::services
