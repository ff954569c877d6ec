/*
 * Captures camera pictures through Video4Linux2 and converts each one to the size asked for.
 * open() finds the device, agrees on a format and maps the driver's buffers, all held by a Device
 * that cleans up on any early return. start() queues the buffers, turns streaming on and runs a
 * thread that takes a filled buffer, converts it, calls the handler and queues the buffer again.
 * stop() joins that thread before it turns streaming off, so it must not be called from the
 * handler.
 */
#include "platform/capture/v4l2_camera_source.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "platform/capture/picture_conversion.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::platform::capture {

namespace {

// A signal can interrupt an ioctl before it is done; only that error is tried again, and others go
// back to the caller with errno set.
int retrying(int fd, unsigned long request, void* argument) {
  int result = 0;
  do {
    result = ::ioctl(fd, request, argument);
  } while (result == -1 && errno == EINTR);
  return result;
}

bool isCaptureDevice(int fd) {
  v4l2_capability capability{};
  if (retrying(fd, VIDIOC_QUERYCAP, &capability) != 0) return false;
  // capabilities covers the whole physical device, device_caps just this node. One camera can have
  // several nodes, some of which give no pictures, so the node's own flags are used where the
  // driver fills them in.
  const auto caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? capability.device_caps
                                                                          : capability.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (caps & V4L2_CAP_STREAMING) != 0;
}

}  // namespace

// Owns the descriptor and the mappings. open() adds a mapping only once mmap has succeeded, so a
// failure halfway releases just what was obtained.
struct V4l2CameraSource::Device {
  struct Mapped {
    void* address = MAP_FAILED;
    std::size_t length = 0;
  };
  int fd = -1;
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
  std::vector<Mapped> buffers;

  ~Device() {
    for (const auto& buffer : buffers) {
      if (buffer.address != MAP_FAILED) ::munmap(buffer.address, buffer.length);
    }
    if (fd >= 0) ::close(fd);
  }
};

std::expected<std::unique_ptr<V4l2CameraSource>, std::string> V4l2CameraSource::open(
    const VideoCaptureSettings& settings) {
  auto device = std::make_unique<Device>();
  std::string path;
  if (!settings.device.empty()) {
    path = settings.device;
    // Non-blocking, so that taking a buffer fails at once when none is ready; the waiting is done
    // by poll(), which has a time limit. A named device that fails is an error, with no search for
    // another.
    device->fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (device->fd < 0) return std::unexpected("cannot open " + path + ": " + std::strerror(errno));
    if (!isCaptureDevice(device->fd)) return std::unexpected(path + " is not a camera");
  } else {
    for (int index = 0; index < 10 && device->fd < 0; ++index) {
      const std::string candidate = "/dev/video" + std::to_string(index);
      const int fd = ::open(candidate.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      if (isCaptureDevice(fd)) {
        device->fd = fd;
        path = candidate;
      } else {
        ::close(fd);
      }
    }
    if (device->fd < 0) return std::unexpected("no camera");
  }

  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = static_cast<__u32>(settings.width);
  format.fmt.pix.height = static_cast<__u32>(settings.height);
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  // The driver may accept the call yet change the format, so the pixel format is checked again and
  // the size and row length below are read from its answer.
  if (retrying(device->fd, VIDIOC_S_FMT, &format) != 0 || format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV) {
    return std::unexpected(path + " does not give YUYV pictures");
  }
  device->width = static_cast<int>(format.fmt.pix.width);
  device->height = static_cast<int>(format.fmt.pix.height);
  device->bytesPerRow = format.fmt.pix.bytesperline;
  if (device->width <= 0 || device->height <= 0 || device->width > 8192 || device->height > 8192) {
    return std::unexpected(path + " agreed on a size out of range");
  }
  // YUYV takes 2 bytes a pixel, so a row of 640 pixels needs at least 1280 bytes; a smaller
  // reported row length is raised to that.
  if (device->bytesPerRow < static_cast<std::size_t>(device->width) * 2) {
    device->bytesPerRow = static_cast<std::size_t>(device->width) * 2;
  }

  v4l2_streamparm rate{};
  rate.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The time for one picture as a fraction of a second: 1/30 for 30 pictures a second.
  rate.parm.capture.timeperframe = {1, static_cast<__u32>(std::max(1, settings.framesPerSecond))};
  (void)retrying(device->fd, VIDIOC_S_PARM, &rate);  // a camera with one rate keeps it

  v4l2_requestbuffers request{};
  request.count = 4;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  // The driver may grant another count than the 4 asked for. Two is the least accepted, so that
  // one can fill while the other is converted.
  if (retrying(device->fd, VIDIOC_REQBUFS, &request) != 0 || request.count < 2) {
    return std::unexpected(path + " gives no buffers");
  }
  for (__u32 index = 0; index < request.count; ++index) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    // The driver's answer supplies the length and the offset that mmap needs for this buffer.
    if (retrying(device->fd, VIDIOC_QUERYBUF, &buffer) != 0) return std::unexpected(path + ": a buffer went missing");
    Device::Mapped mapped;
    mapped.length = buffer.length;
    mapped.address = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, device->fd, buffer.m.offset);
    if (mapped.address == MAP_FAILED) return std::unexpected(path + ": cannot map a buffer");
    device->buffers.push_back(mapped);
  }
  return std::unique_ptr<V4l2CameraSource>(new V4l2CameraSource(settings, path, std::move(device)));
}

V4l2CameraSource::V4l2CameraSource(VideoCaptureSettings settings, std::string path, std::unique_ptr<Device> device)
    : settings_(settings), path_(std::move(path)), device_(std::move(device)) {}

V4l2CameraSource::~V4l2CameraSource() { stop(); }

void V4l2CameraSource::start(Handler handler) {
  stop();
  Device& device = *device_;
  // Every buffer is handed to the driver before streaming starts. This is repeated on each start
  // because turning streaming off takes all buffers out of the driver's queues.
  for (__u32 index = 0; index < device.buffers.size(); ++index) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    (void)retrying(device.fd, VIDIOC_QBUF, &buffer);
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Without streaming no thread is started, so the handler is not called and stop() has nothing to
  // do.
  if (retrying(device.fd, VIDIOC_STREAMON, &type) != 0) return;
  const auto settings = settings_;
  thread_ = std::jthread([&device, settings, handler = std::move(handler)](std::stop_token stop) {
    std::uint64_t frame = 0;
    while (!stop.stop_requested()) {
      pollfd ready{device.fd, POLLIN, 0};
      // Wakes at least every 100 ms to look at the stop request, so stop() does not hang on a
      // camera that sends nothing.
      if (::poll(&ready, 1, 100) <= 0) continue;
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      if (retrying(device.fd, VIDIOC_DQBUF, &buffer) != 0) continue;
      if (buffer.index < device.buffers.size()) {
        const auto& mapped = device.buffers[buffer.index];
        // Limits the driver's byte count to the mapping, so the conversion cannot read past it.
        const std::size_t used = std::min<std::size_t>(buffer.bytesused, mapped.length);
        // Must finish before the buffer is queued again below, as the driver may then overwrite
        // it.
        auto picture = pictureFromYuyv({static_cast<const std::uint8_t*>(mapped.address), used}, device.width,
                                       device.height, device.bytesPerRow, settings.width, settings.height);
        // The number goes up only for delivered pictures, so a failed conversion leaves no gap.
        if (picture) handler({std::move(picture), MonotonicClock::now(), frame++});
      }
      (void)retrying(device.fd, VIDIOC_QBUF, &buffer);
    }
  });
}

void V4l2CameraSource::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  thread_ = {};
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  (void)retrying(device_->fd, VIDIOC_STREAMOFF, &type);
}

}  // namespace qel::platform::capture
