// One request line to the automation service of a scripted host: whatever
// the bytes, the reply is one line of at most 65536 bytes (65537 with its
// newline), written with sorted names, and it never carries the room key.
// "@ID@" in the input stands for the instance id, so the methods are reached.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_target.hpp"
#include "fuzz_support.hpp"
#include "platform/data/json.hpp"
#include "platform/data/sorted_json_writer.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "services/automation/qel_local_automation.hpp"

using namespace qel;

namespace {

constexpr const char* kFuzzRoomKey = "fuzz-room-key-4711";

struct ScriptedHost {
  platform::ManualExecutor loop;
  std::string folder = "/tmp/qel-fuzz-automation-XXXXXX";
  std::shared_ptr<services::QELLocalAutomation> service;

  ScriptedHost() {
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    services::QELLocalAutomation::Options options;
    options.role = "player";
    options.controlEnabled = true;
    options.directory = folder + "/a";
    options.handlers.snapshot = [] {
      using Json = core::QELJSONValue;
      return Json::Object{{"connectionState", Json::string("connected")},
                          {"roomKey", Json::string(kFuzzRoomKey)},
                          {"error", Json::string(std::string("joined ") + kFuzzRoomKey)}};
    };
    options.handlers.credentials = [] { return std::vector<std::optional<std::string>>{kFuzzRoomKey, "code-9"}; };
    options.handlers.command = [](std::string, core::QELJSONValue::Object, services::QELLocalAutomation::CommandReply reply) {
      reply(std::unexpected(core::QELAutomationFailure{std::string("refused ") + kFuzzRoomKey}));
      return std::function<void()>();
    };
    auto created = services::QELLocalAutomation::create(loop, std::move(options));
    if (!created) std::abort();
    service = *created;
  }
  ~ScriptedHost() {
    service.reset();
    ::rmdir((folder + "/a").c_str());
    ::rmdir(folder.c_str());
  }
};

}  // namespace

QEL_FUZZ_TARGET(automation_service, data, size) {
  static ScriptedHost host;
  std::string request(fuzz::asText(data, size));
  for (auto at = request.find("@ID@"); at != std::string::npos; at = request.find("@ID@", at))
    request.replace(at, 4, host.service->instanceID());
  const std::string reply = host.service->handleRequest(request);
  fuzz::require(reply.size() <= 65536);
  fuzz::require(reply.find('\n') == std::string::npos);
  fuzz::require(reply.find(kFuzzRoomKey) == std::string::npos);
  const auto parsed = platform::parseJson(reply);
  fuzz::require(parsed.has_value() && parsed->is_object());
  fuzz::require(platform::writeSortedJson(*parsed, platform::JsonKeyOrder::natural) == reply);
  host.loop.runUntilIdle();
  return 0;
}
