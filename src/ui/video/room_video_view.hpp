// The picture of a room video track: a participant's camera in a tile, or a
// screen share.
//
// The view attaches a RoomVideoFramePath to the track (a remote track's
// sinks, or the local participant's own preview sinks) and detaches it
// before it goes away. Pictures are converted off the room's strand and off
// the interface thread at the size the view shows them (its pixel size:
// covered in fill mode, fitted in fit mode), posted to the interface thread
// and painted on the next repaint, mirrored horizontally when asked. Until
// the first picture it paints nothing, so what lies beneath shows.
//
// It takes no pointer input: hovering and buttons of the widgets around it
// work over it.
//
// Threads: the GUI thread only.
#pragma once

#include <QtGui/QImage>
#include <QtWidgets/QWidget>
#include <memory>

#include "ui/video/room_video_frame_path.hpp"

namespace qel::platform::room {
class TrackPublication;
}

namespace qel::ui {

class RoomVideoView : public QWidget {
  Q_OBJECT

 public:
  // `converter`: the loop the conversions run on (RoomVideoFramePath's
  // shared one when null); `processor`: GpuFrameProcessor::shared() when null.
  explicit RoomVideoView(QWidget* parent = nullptr, platform::RunLoop* converter = nullptr,
                         codecs::GpuFrameProcessor* processor = nullptr);
  ~RoomVideoView() override;

  // Attaches to `track` (a video track). The picture shown so far stays
  // until the new track delivers one; null detaches and clears it.
  void setTrack(std::shared_ptr<platform::room::TrackPublication> track);
  const std::shared_ptr<platform::room::TrackPublication>& track() const { return track_; }

  void setMirrored(bool mirrored);
  bool isMirrored() const { return mirrored_; }
  void setLayoutMode(RoomVideoLayout layout);
  RoomVideoLayout layoutMode() const { return layout_; }

  // The last picture received (null before the first), and how many arrived.
  const QImage& picture() const { return picture_; }
  int pictureCount() const { return pictureCount_; }

 Q_SIGNALS:
  void pictureArrived();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Inbox;

  void attach();
  void detach();
  void updateTarget();
  void takePicture(std::shared_ptr<platform::PixelBuffer> buffer);

  platform::RunLoop& converter_;
  codecs::GpuFrameProcessor& processor_;
  std::shared_ptr<platform::room::TrackPublication> track_;
  std::shared_ptr<RoomVideoFramePath> path_;
  std::shared_ptr<Inbox> inbox_;
  bool mirrored_ = false;
  RoomVideoLayout layout_ = RoomVideoLayout::fill;
  QImage picture_;
  int pictureCount_ = 0;
};

}  // namespace qel::ui
