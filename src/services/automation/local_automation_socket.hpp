// The transport of local automation: one Unix-domain stream socket per
// running instance in the user's private folder, and a discovery file beside
// it through which tools find the instance. Each connection carries one
// newline-terminated request and gets one reply line; the content is the
// handler's business.
//
//   auto socket = LocalAutomationSocket::create(folder, registration,
//       [](std::string request, std::shared_ptr<ReplyBox> box) { box->fulfil(reply); });
//
// Files: "<instanceID>.sock" (0600) and "<instanceID>.json" (0600, the
// registration plus "socketPath"), both removed on release. Peers of another
// effective user are closed before a byte is read.
//
// Threads: one accept thread and a pool of workers ("qel.auto.client"); the
// handler is called on a worker and may fill the box from any thread.
// refreshDiscovery() may be called from any thread; release joins every
// thread (a worker in a send waits at most its send limit).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/qel_automation_request.hpp"
#include "core/qel_json_value.hpp"
#include "platform/runtime/clocks.hpp"
#include "services/automation/private_directory.hpp"
#include "services/automation/reply_box.hpp"

namespace qel::services {

struct LocalAutomationLimits {
  std::size_t maxClients = 8;
  std::size_t maxRequestBytes = 65536;
  std::size_t maxReplyBytes = 65536;
  platform::Duration readLimit = std::chrono::seconds(2);
  platform::Duration handlerLimit = std::chrono::seconds(5);
  platform::Duration sendLimit = std::chrono::seconds(2);
};

class LocalAutomationSocket {
 public:
  // Called on a worker with the request line (without its newline); the
  // reply goes into the box, from any thread, within the handler limit.
  using Handler = std::function<void(std::string request, std::shared_ptr<ReplyBox> box)>;

  static constexpr std::string_view kCannotCreateSocket = "Cannot create automation socket";
  static constexpr std::string_view kPathTooLong = "Automation socket path too long";
  static constexpr std::string_view kCannotBind = "Cannot bind automation socket";
  static constexpr std::string_view kCannotProtectDiscovery = "Cannot protect automation discovery";
  // The sockaddr_un path other platforms allow, kept so tools written for
  // them find every instance.
  static constexpr std::size_t kMaxPathBytes = 103;

  // Prepares the private folder (created 0700 when missing, else checked and
  // never repaired), binds and listens, writes the discovery file and starts
  // serving. Fails with one of the texts above, the folder's texts, or the
  // file system's description when the discovery file cannot be written.
  static std::expected<std::unique_ptr<LocalAutomationSocket>, core::QELAutomationFailure> create(
      const std::string& directory, core::QELJSONValue::Object registration, Handler handler,
      LocalAutomationLimits limits = {});
  ~LocalAutomationSocket();
  LocalAutomationSocket(const LocalAutomationSocket&) = delete;
  LocalAutomationSocket& operator=(const LocalAutomationSocket&) = delete;

  const std::string& instanceID() const;
  const std::string& path() const;
  const std::string& discoveryPath() const;
  const PrivateDirectory& directory() const;

  // Touches the discovery file, or writes it again when it is gone; leaves
  // a file that is not ours and private alone. Never fails.
  void refreshDiscovery();

 private:
  struct Shared;
  explicit LocalAutomationSocket(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

}  // namespace qel::services
