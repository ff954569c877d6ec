// A private X server for the screen-capture tests: Xvfb on a display it
// picks itself (-displayfd), no TCP, no reset when its last client leaves
// (a reset would repaint the root window the tests drew), and an authority file of this process
// with a fresh cookie (XAUTHORITY points at it, so every X client of the
// test process, and the tools it runs, present that cookie). Also the
// drawing the tests need: a pattern put into the root window, plain
// windows shown and moved, and the pointer moved.
//
// Thread note: one test thread owns a server.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace qel::capture::xvfb_test {

inline std::optional<std::string> findXvfb() {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const auto end = std::min(folders.find(':', start), folders.size());
    const auto candidate = std::filesystem::path(folders.substr(start, end - start)) / "Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// The process's authority file, made once: one wildcard entry (any host,
// any display) with a random MIT-MAGIC-COOKIE-1.
inline const std::string& authorityFile() {
  static const std::string file = [] {
    std::string folder = (std::filesystem::temp_directory_path() / "qel-xvfb-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return std::string();
    const auto path = folder + "/Xauthority";
    std::random_device random;
    std::string entry;
    const auto field = [&entry](const std::string& bytes) {
      entry.push_back(static_cast<char>(bytes.size() >> 8));
      entry.push_back(static_cast<char>(bytes.size() & 0xFF));
      entry += bytes;
    };
    entry += std::string("\xFF\xFF", 2);  // FamilyWild
    field("");
    field("");
    field("MIT-MAGIC-COOKIE-1");
    std::string cookie(16, '\0');
    for (auto& byte : cookie) byte = static_cast<char>(random() & 0xFF);
    field(cookie);
    std::ofstream(path, std::ios::binary) << entry;
    ::chmod(path.c_str(), 0600);
    ::setenv("XAUTHORITY", path.c_str(), 1);
    return path;
  }();
  return file;
}

class XvfbServer {
 public:
  // A server with one screen of `geometry` ("640x360x24"); null with the
  // reason when Xvfb is absent or refuses the screen.
  static std::unique_ptr<XvfbServer> start(const std::string& geometry, std::string& reason) {
    const auto program = findXvfb();
    if (!program) {
      reason = "Xvfb is not installed (scripts/install-deps installs it)";
      return nullptr;
    }
    if (authorityFile().empty()) {
      reason = "no private authority file could be made";
      return nullptr;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
      reason = "no pipe";
      return nullptr;
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::vector<std::string> arguments = {
        *program,   "-displayfd", std::to_string(fds[1]), "-screen", "0", geometry, "-nolisten", "tcp",
        "-noreset", "-auth",      authorityFile()};
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      reason = "Xvfb could not be run";
      return nullptr;
    }
    std::unique_ptr<XvfbServer> server(new XvfbServer(pid));
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&wait, 1, 20'000) > 0) {
      char buffer[32];
      const auto got = ::read(fds[0], buffer, sizeof buffer);
      if (got <= 0) break;
      number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (number.empty() || number.find('\n') == std::string::npos) {
      reason = "Xvfb refused the screen " + geometry;
      return nullptr;
    }
    server->display_ = ":" + number.substr(0, number.find('\n'));
    return server;
  }

  ~XvfbServer() {
    kill(SIGTERM);
    if (heldName_ >= 0) ::close(heldName_);
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display() const { return display_; }

  // Ends the server at once (SIGKILL: no goodbye to its clients) and reaps it.
  // Its display number stays taken until this object goes, so an X server
  // that another suite starts meanwhile picks another number and the dead
  // display stays dead. A server started with -displayfd writes no lock
  // file; it takes the first number whose socket names it can bind, so this
  // process binds the display's abstract socket name without listening on
  // it: a server skips the number, and a client is refused at once.
  void kill(int signal = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    if (signal == SIGKILL) holdDisplayNumber();
  }

 private:
  explicit XvfbServer(pid_t pid) : pid_(pid) {}

  void holdDisplayNumber() {
    const std::string name = "/tmp/.X11-unix/X" + display_.substr(1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof address.sun_path) return;
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: the abstract namespace
    heldName_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (heldName_ >= 0 && ::bind(heldName_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      ::close(heldName_);
      heldName_ = -1;
    }
  }

  pid_t pid_ = 0;
  std::string display_;
  int heldName_ = -1;
};

// One X connection of the test, for drawing.
class XClient {
 public:
  explicit XClient(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (ok()) screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  }
  ~XClient() { xcb_disconnect(connection_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return connection_ && !xcb_connection_has_error(connection_); }
  xcb_connection_t* connection() const { return connection_; }
  xcb_screen_t& screen() const { return *screen_; }

  // Fills the root window with pixel(x, y), a word of the screen's depth.
  void fillRoot(const std::function<std::uint32_t(int x, int y)>& pixel) {
    const int width = screen_->width_in_pixels, height = screen_->height_in_pixels;
    const xcb_gcontext_t gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc, screen_->root, 0, nullptr);
    constexpr int kRowsPerRequest = 32;  // well under the core request size
    std::vector<std::uint32_t> words;
    for (int top = 0; top < height; top += kRowsPerRequest) {
      const int rows = std::min(kRowsPerRequest, height - top);
      words.resize(static_cast<std::size_t>(width) * rows);
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < width; ++x) words[static_cast<std::size_t>(y) * width + x] = pixel(x, top + y);
      }
      xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(top), 0, screen_->root_depth,
                    static_cast<std::uint32_t>(words.size() * 4), reinterpret_cast<const std::uint8_t*>(words.data()));
    }
    xcb_free_gc(connection_, gc);
    sync();
  }

  void movePointer(int x, int y) {
    xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    sync();
  }

  // A plain window of one colour (a word of the screen's depth), shown at
  // once: without a window manager nothing moves or decorates it. Override
  // redirect keeps any window manager's hands off it all the same.
  xcb_window_t createWindow(int x, int y, int width, int height, std::uint32_t pixel) {
    const xcb_window_t window = xcb_generate_id(connection_);
    const std::uint32_t values[] = {pixel, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, window);
    sync();
    return window;
  }

  void moveWindow(xcb_window_t window, int x, int y) {
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    sync();
  }

  // Waits until the server has handled every request so far.
  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

 private:
  xcb_connection_t* connection_;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace qel::capture::xvfb_test
