#include "services/streamer/file_sending_source.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "capture/file/file_audio_bridge.hpp"
#include "capture/file/file_playback_source.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/task.hpp"
#include "services/streamer/source_format_follower.hpp"
#include "services/streamer/streamer_delivery_color_policy.hpp"

namespace qel::services::streamer {

namespace {

using capture::FilePlaybackSource;

// Why the file's last pass could not be opened, in the demuxer's words; a
// pass that opened clears it. A looping file is read afresh on every pass,
// so this is the reason a vanished file gives.
class PassFailures {
 public:
  void record(std::optional<std::string> reason) {
    const std::lock_guard lock(mutex_);
    last_ = std::move(reason);
  }
  std::optional<std::string> last() const {
    const std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> last_;  // mutex_
};

capture::FileMediaBackend recordingBackend(const std::shared_ptr<PassFailures>& failures) {
  auto backend = capture::libavFileMediaBackend();
  backend.makeReader = [open = std::move(backend.makeReader), failures](const capture::MediaFileTracks& tracks) {
    auto reader = open(tracks);
    failures->record(reader ? std::nullopt : std::optional(reader.error().message));
    return reader;
  };
  return backend;
}

std::string openError(const std::filesystem::path& path, std::string_view reason) {
  return "cannot open " + path.string() + ": " + std::string(reason);
}

std::expected<void, std::string> load(FilePlaybackSource& source, const std::filesystem::path& path,
                                      platform::RunLoop& loop) {
  auto task = platform::spawn(loop, source.loadFile(path));
  task.join();
  const auto& outcome = task.result();
  if (!outcome) return std::unexpected(std::string("loading stopped unexpectedly"));
  if (!*outcome) return std::unexpected(capture::description(outcome->error()));
  return {};
}

// The first picture as the reader delivers it, from a run of its own that
// is over (and rewound) before the session's begins.
std::expected<std::shared_ptr<platform::PixelBuffer>, std::string> firstPicture(FilePlaybackSource& source) {
  if (auto started = source.start(); !started) return std::unexpected(started.error().description());
  const auto frame = source.captureFrame();
  source.stop();
  if (!frame || !frame->pixelBuffer) return std::unexpected(std::string("the file shows no picture"));
  return frame->pixelBuffer;
}

// Once through, the file's end is the programme's. A looping file only
// finishes when a pass cannot be read: it is lost. Either is told once.
std::function<void(SendingSourceSignals)> endWatcher(const std::shared_ptr<FilePlaybackSource>& source, bool loop,
                                                     std::shared_ptr<PassFailures> failures) {
  return [weak = std::weak_ptr(source), loop, failures = std::move(failures)](SendingSourceSignals signals) {
    const auto file = weak.lock();
    if (!file) return;
    file->setOnStateChange([loop, failures, told = std::make_shared<std::atomic<bool>>(false),
                            signals = std::move(signals)](capture::FilePlaybackState state) {
      if (state != capture::FilePlaybackState::finished || told->exchange(true)) return;
      if (!loop) {
        if (signals.ended) signals.ended();
      } else if (signals.lost) {
        signals.lost(failures->last().value_or("the file could not be read to its end"));
      }
    });
  };
}

}  // namespace

std::expected<SendingSource, std::string> openFileSendingSource(const FileSendingSourceOptions& options,
                                                                platform::RunLoop& loop) {
  const auto failures = std::make_shared<PassFailures>();
  const auto source =
      std::make_shared<FilePlaybackSource>(options.path.filename().string(), recordingBackend(failures));
  if (auto loaded = load(*source, options.path, loop); !loaded) {
    return std::unexpected(openError(options.path, loaded.error()));
  }
  const auto picture = firstPicture(*source);
  if (!picture) return std::unexpected(openError(options.path, picture.error()));
  // A load that succeeded leaves the file's information behind.
  const auto info = source->fileInfo().value_or(capture::VideoFileInfo{});

  // The encoder takes the pictures as the reader delivers them: its pixel
  // format is theirs wherever the codec carries it, so no conversion pass
  // runs per picture.
  const double rate = info.frameRate > 0 ? info.frameRate : 1 / source->frameDuration();
  auto config = SourceFormatFollower::fit(options.encoding, SourceFormat::of(**picture, rate));
  if (const auto valid = StreamerDeliveryColorPolicy::validate(config); !valid) {
    return std::unexpected(openError(options.path, StreamerDeliveryColorPolicy::description(valid.error())));
  }
  source->setStreamingMode(true);
  source->setLooping(options.loop);

  SendingSource sending;
  sending.video = source;
  if (info.hasAudio) {
    sending.audio = std::make_shared<capture::FileAudioBridge>(source);
    sending.audioSettings = options.audio;
  }
  sending.videoConfig = config;
  sending.description = "file " + options.path.string();
  sending.connect = endWatcher(source, options.loop, failures);
  return sending;
}

}  // namespace qel::services::streamer
