/*
 * Shows a track's pictures in a widget. Attaching a track creates a fresh RoomVideoFramePath as
 * its sink; the conversion loop puts each picture into the Inbox, and a queued call on the
 * interface thread moves it into picture_ for painting. The path's callback holds the inbox only
 * weakly, so it cannot keep it alive. Size, pixel ratio and layout travel the other way, through
 * updateTarget.
 */
#include "ui/video/room_video_view.hpp"

#include <QtCore/QCoreApplication>
#include <QtGui/QPainter>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "codecs/gpu_frame_processor.hpp"
#include "platform/room/track_publication.hpp"

namespace qel::ui {

// Where converted pictures wait for the interface thread: the newest one
// only, with at most one hand-over posted at a time.
struct RoomVideoView::Inbox {
  platform::OrderedMutex mutex{kRoomVideoInbox, "room video inbox"};
  std::shared_ptr<platform::PixelBuffer> waiting;  // guarded by mutex
  bool posted = false;                             // guarded by mutex
  RoomVideoView* view = nullptr;                   // the GUI thread only

  static void put(const std::weak_ptr<Inbox>& weak, std::shared_ptr<platform::PixelBuffer> picture) {
    const auto inbox = weak.lock();
    if (!inbox) return;
    {
      const std::lock_guard lock(inbox->mutex);
      inbox->waiting = std::move(picture);
      // A flag already set means a queued handOver will find this newer picture: three puts before
      // it runs cost one event and show only the third.
      if (std::exchange(inbox->posted, true)) return;
    }
    // Posted to the application, which outlives every view: a view that is
    // gone by then has cleared its inbox, or the inbox itself is gone.
    auto* application = QCoreApplication::instance();
    if (!application) return;  // the program is ending
    QMetaObject::invokeMethod(
        application, [weak] { handOver(weak); }, Qt::QueuedConnection);
  }

  static void handOver(const std::weak_ptr<Inbox>& weak) {
    const auto inbox = weak.lock();
    if (!inbox) return;
    std::shared_ptr<platform::PixelBuffer> picture;
    {
      const std::lock_guard lock(inbox->mutex);
      picture = std::move(inbox->waiting);
      inbox->waiting.reset();
      // Cleared under the same lock that takes the picture, so a later put posts again and no
      // picture is left waiting without an event.
      inbox->posted = false;
    }
    if (inbox->view && picture) inbox->view->takePicture(std::move(picture));
  }
};

RoomVideoView::RoomVideoView(QWidget* parent, platform::RunLoop* converter, codecs::GpuFrameProcessor* processor)
    : QWidget(parent),
      converter_(converter ? *converter : RoomVideoFramePath::sharedConverter()),
      processor_(processor ? *processor : codecs::GpuFrameProcessor::shared()),
      inbox_(std::make_shared<Inbox>()) {
  inbox_->view = this;
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

RoomVideoView::~RoomVideoView() {
  detach();
  inbox_->view = nullptr;
}

void RoomVideoView::setTrack(std::shared_ptr<platform::room::TrackPublication> track) {
  if (track == track_) return;
  // Must precede the assignment below, because detach removes the sink from the track still held
  // in track_.
  detach();
  track_ = std::move(track);
  if (!track_ && !picture_.isNull()) {
    // Without a track the last picture is stale: a later track starts afresh.
    picture_ = QImage();
    update();
  }
  attach();
}

void RoomVideoView::setMirrored(bool mirrored) {
  if (mirrored == mirrored_) return;
  mirrored_ = mirrored;
  update();
}

void RoomVideoView::setLayoutMode(RoomVideoLayout layout) {
  if (layout == layout_) return;
  layout_ = layout;
  updateTarget();
  update();
}

void RoomVideoView::attach() {
  if (!track_) return;
  path_ = RoomVideoFramePath::create(converter_, processor_, [weak = std::weak_ptr<Inbox>(inbox_)](auto picture) {
    Inbox::put(weak, std::move(picture));
  });
  // Set before the sink is added, so the first frame is already converted for this view; an empty
  // target would keep the source's size.
  updateTarget();
  if (auto* remote = dynamic_cast<platform::room::RemoteTrackPublication*>(track_.get())) {
    remote->addVideoSink(path_);
  } else if (auto* local = dynamic_cast<platform::room::LocalTrackPublication*>(track_.get())) {
    local->addVideoSink(path_);
  }
}

void RoomVideoView::detach() {
  if (!path_) return;
  if (auto* remote = dynamic_cast<platform::room::RemoteTrackPublication*>(track_.get())) {
    remote->removeVideoSink(path_.get());
  } else if (auto* local = dynamic_cast<platform::room::LocalTrackPublication*>(track_.get())) {
    local->removeVideoSink(path_.get());
  }
  // A conversion already running hands over nothing after this.
  path_->close();
  path_.reset();
}

void RoomVideoView::updateTarget() {
  if (!path_) return;
  const double ratio = devicePixelRatioF();
  // Device pixels, rounded up: 101 logical pixels at ratio 1.5 give 151.5, hence 152.
  path_->setTarget({static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio))},
                   layout_);
}

void RoomVideoView::resizeEvent(QResizeEvent*) { updateTarget(); }

void RoomVideoView::takePicture(std::shared_ptr<platform::PixelBuffer> buffer) {
  // The image reads the buffer's memory in place and keeps the buffer alive.
  auto* keeper = new std::shared_ptr<platform::PixelBuffer>(std::move(buffer));
  const auto& b = **keeper;
  picture_ = QImage(
      b.baseAddress(0), b.width(), b.height(), static_cast<qsizetype>(b.bytesPerRow(0)), QImage::Format_RGB32,
      [](void* kept) { delete static_cast<std::shared_ptr<platform::PixelBuffer>*>(kept); }, keeper);
  ++pictureCount_;
  update();
  emit pictureArrived();
}

void RoomVideoView::paintEvent(QPaintEvent*) {
  if (picture_.isNull() || width() <= 0 || height() <= 0) return;
  const double horizontal = width() / static_cast<double>(picture_.width());
  const double vertical = height() / static_cast<double>(picture_.height());
  const double factor =
      layout_ == RoomVideoLayout::fill ? std::max(horizontal, vertical) : std::min(horizontal, vertical);
  const QSizeF shown(picture_.width() * factor, picture_.height() * factor);
  // Centred, with negative offsets where the picture overflows: 640 × 360 filling 400 × 400 uses
  // factor 1.11, is about 711 wide and starts near x = -156.
  const QRectF target((width() - shown.width()) / 2, (height() - shown.height()) / 2, shown.width(), shown.height());
  QPainter painter(this);
  painter.setClipRect(rect());
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  if (mirrored_) {
    // Together with the scale this maps x to width - x; the target is centred, so the flipped
    // picture covers the same rectangle.
    painter.translate(width(), 0);
    painter.scale(-1, 1);
  }
  painter.drawImage(target, picture_);
}

}  // namespace qel::ui
