#include "services/automation/local_automation_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/data/json.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/log.hpp"

namespace qel::services {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::unexpected<core::QELAutomationFailure> socketFailure(std::string_view text) {
  return std::unexpected(core::QELAutomationFailure{std::string(text)});
}

// The registration's id when it is a UUID text; anything else could name a
// file outside the folder, so a fresh id replaces it.
std::string chooseInstanceID(const core::QELJSONValue::Object& registration) {
  if (const auto found = registration.find("instanceID"); found != registration.end()) {
    if (const auto text = found->second.stringValue(); text && platform::Uuid::parse(*text)) return *text;
  }
  return platform::Uuid::generate().uuidString();
}

void setTimeout(int fd, int option, platform::Duration limit) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  timeval value{};
  value.tv_sec = static_cast<time_t>(micros / 1000000);
  value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

bool peerIsThisUser(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return false;
  return peer.uid == ::geteuid();
}

}  // namespace

struct LocalAutomationSocket::Shared {
  LocalAutomationLimits limits;
  Handler handler;
  PrivateDirectory directory;
  std::string instanceID;
  std::string socketName;
  std::string discoveryName;
  std::string path;
  std::string discoveryPath;
  std::string registrationData;
  int listenFd = -1;
  std::array<int, 2> wake{-1, -1};
  std::shared_ptr<spdlog::logger> log = platform::logger("qel.automation.clients");

  std::mutex lock;
  std::condition_variable queued;
  std::deque<int> waiting;                           // guarded by lock
  std::set<int> inService;                           // guarded by lock
  std::set<std::shared_ptr<ReplyBox>> openBoxes;     // guarded by lock
  std::size_t clients = 0;                           // guarded by lock: units taken
  bool stopping = false;                             // guarded by lock
  std::mutex discoveryLock;                          // one refresh at a time
  std::thread acceptor;
  std::vector<std::thread> workers;

  explicit Shared(PrivateDirectory folder) : directory(std::move(folder)) {}

  void acceptLoop();
  void acceptWaiting();
  void workerLoop();
  void serve(int fd);
  std::optional<std::string> readRequest(int fd) const;
  void sendReply(int fd, std::string_view reply) const;
  void endService(int fd);
};

void LocalAutomationSocket::Shared::acceptLoop() {
  std::array<pollfd, 2> watched{pollfd{listenFd, POLLIN, 0}, pollfd{wake[0], POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(watched.data(), watched.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (watched[1].revents & (POLLIN | POLLHUP)) != 0) return;
    if ((watched[0].revents & POLLIN) != 0) acceptWaiting();
  }
}

void LocalAutomationSocket::Shared::acceptWaiting() {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Another user's peer is refused before a byte is read.
    if (!peerIsThisUser(fd)) {
      ::close(fd);
      continue;
    }
    {
      const std::lock_guard guard(lock);
      if (!stopping && clients < limits.maxClients) {
        ++clients;
        // accept4 without SOCK_NONBLOCK gives a blocking connection; its
        // waits are bounded by the time-outs below.
        setTimeout(fd, SO_RCVTIMEO, limits.readLimit);
        setTimeout(fd, SO_SNDTIMEO, limits.sendLimit);
        waiting.push_back(fd);
        queued.notify_one();
        continue;
      }
    }
    ::close(fd);
  }
}

void LocalAutomationSocket::Shared::workerLoop() {
  ::pthread_setname_np(::pthread_self(), "qel.auto.client");
  for (;;) {
    int fd = -1;
    {
      std::unique_lock guard(lock);
      queued.wait(guard, [&] { return stopping || !waiting.empty(); });
      if (waiting.empty()) return;
      fd = waiting.front();
      waiting.pop_front();
      inService.insert(fd);
    }
    serve(fd);
  }
}

void LocalAutomationSocket::Shared::serve(int fd) {
  auto request = readRequest(fd);
  if (!request) {
    endService(fd);
    return;
  }
  auto box = std::make_shared<ReplyBox>();
  {
    const std::lock_guard guard(lock);
    if (stopping) box->cancel();
    openBoxes.insert(box);
  }
  if (!box->cancelled()) handler(std::move(*request), box);
  auto reply = box->wait(limits.handlerLimit);
  {
    const std::lock_guard guard(lock);
    openBoxes.erase(box);
  }
  if (!reply) {
    log->info("qel.automation.clients: handler gave no reply in time; connection closed");
  } else if (reply->size() <= limits.maxReplyBytes) {
    reply->push_back('\n');
    sendReply(fd, *reply);
  }
  endService(fd);
}

// Exactly one line per connection: nothing may follow its newline.
std::optional<std::string> LocalAutomationSocket::Shared::readRequest(int fd) const {
  const auto deadline = SteadyClock::now() + limits.readLimit;
  std::string buffer;
  std::array<char, 4096> chunk{};
  for (;;) {
    if (buffer.size() > limits.maxRequestBytes) return std::nullopt;
    if (SteadyClock::now() >= deadline) return std::nullopt;
    const auto received = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return std::nullopt;
    const auto searchFrom = buffer.size();
    buffer.append(chunk.data(), static_cast<std::size_t>(received));
    const auto newline = buffer.find('\n', searchFrom);
    if (newline == std::string::npos) continue;
    if (newline > limits.maxRequestBytes || newline + 1 != buffer.size()) return std::nullopt;
    buffer.pop_back();
    return buffer;
  }
}

void LocalAutomationSocket::Shared::sendReply(int fd, std::string_view reply) const {
  const auto deadline = SteadyClock::now() + limits.sendLimit;
  while (!reply.empty() && SteadyClock::now() < deadline) {
    const auto sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    reply.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void LocalAutomationSocket::Shared::endService(int fd) {
  const std::lock_guard guard(lock);
  inService.erase(fd);
  ::close(fd);
  --clients;
}

std::expected<std::unique_ptr<LocalAutomationSocket>, core::QELAutomationFailure> LocalAutomationSocket::create(
    const std::string& directoryPath, core::QELJSONValue::Object registration, Handler handler,
    LocalAutomationLimits limits) {
  auto folder = PrivateDirectory::open(directoryPath, true);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto shared = std::make_unique<Shared>(std::move(*folder));
  shared->limits = limits;
  shared->handler = std::move(handler);
  shared->instanceID = chooseInstanceID(registration);
  shared->socketName = shared->instanceID + ".sock";
  shared->discoveryName = shared->instanceID + ".json";
  shared->path = shared->directory.pathOf(shared->socketName);
  shared->discoveryPath = shared->directory.pathOf(shared->discoveryName);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return socketFailure(kCannotCreateSocket);
  if (shared->path.size() > kMaxPathBytes) {
    ::close(fd);
    return socketFailure(kPathTooLong);
  }
  // Bound through the held folder (its /proc name), so the socket lands in
  // the folder that passed the checks even if the path was swapped since.
  const std::string procFolder = "/proc/self/fd/" + std::to_string(shared->directory.fd());
  const std::string bindPath = ::access(procFolder.c_str(), F_OK) == 0 ? procFolder + "/" + shared->socketName
                                                                       : shared->path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, bindPath.data(), std::min(bindPath.size(), sizeof address.sun_path - 1));
  bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // An existing path belongs to someone else (another instance): only a
  // socket this instance bound is ever removed.
  const bool ours = bound;
  bound = bound && ::fchmodat(shared->directory.fd(), shared->socketName.c_str(), 0600, 0) == 0 &&
          ::listen(fd, 8) == 0;
  if (!bound) {
    ::close(fd);
    if (ours) shared->directory.remove(shared->socketName);
    return socketFailure(kCannotBind);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  shared->listenFd = fd;

  registration["socketPath"] = core::QELJSONValue::string(shared->path);
  shared->registrationData = platform::dumpJson(core::QELJSONValue::object(std::move(registration)).toJson())
                                 .value_or(std::string());
  if (auto written = shared->directory.writeAtomically(shared->discoveryName, shared->registrationData); !written) {
    ::close(fd);
    shared->directory.remove(shared->socketName);
    return socketFailure(written.error().modeNotSet ? std::string(kCannotProtectDiscovery)
                                                    : written.error().description);
  }

  if (::pipe2(shared->wake.data(), O_CLOEXEC) != 0) {
    ::close(fd);
    shared->directory.remove(shared->socketName);
    shared->directory.remove(shared->discoveryName);
    return socketFailure(kCannotCreateSocket);
  }
  auto* raw = shared.get();
  for (std::size_t i = 0; i < limits.maxClients; ++i) raw->workers.emplace_back([raw] { raw->workerLoop(); });
  raw->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<LocalAutomationSocket>(new LocalAutomationSocket(std::move(shared)));
}

LocalAutomationSocket::LocalAutomationSocket(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

LocalAutomationSocket::~LocalAutomationSocket() {
  auto& s = *shared_;
  {
    const std::lock_guard guard(s.lock);
    s.stopping = true;
    // Connections still in service end now: their handler's owner is going.
    for (const auto& box : s.openBoxes) box->cancel();
    for (const int fd : s.inService) ::shutdown(fd, SHUT_RD);
  }
  s.queued.notify_all();
  const char wakeByte = 1;
  (void)!::write(s.wake[1], &wakeByte, 1);
  if (s.acceptor.joinable()) s.acceptor.join();
  for (auto& worker : s.workers) worker.join();
  for (const int fd : s.waiting) ::close(fd);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
  ::close(s.listenFd);
  s.directory.remove(s.socketName);
  s.directory.remove(s.discoveryName);
}

const std::string& LocalAutomationSocket::instanceID() const { return shared_->instanceID; }
const std::string& LocalAutomationSocket::path() const { return shared_->path; }
const std::string& LocalAutomationSocket::discoveryPath() const { return shared_->discoveryPath; }
const PrivateDirectory& LocalAutomationSocket::directory() const { return shared_->directory; }

void LocalAutomationSocket::refreshDiscovery() {
  auto& s = *shared_;
  const std::lock_guard guard(s.discoveryLock);
  if (!s.directory.stillPrivate()) return;
  if (const auto info = s.directory.inspect(s.discoveryName)) {
    if (info->st_uid == ::geteuid() && S_ISREG(info->st_mode) && (info->st_mode & 077) == 0)
      ::utimensat(s.directory.fd(), s.discoveryName.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    return;
  }
  (void)s.directory.writeAtomically(s.discoveryName, s.registrationData);
}

}  // namespace qel::services
