// A scope tile floating over the picture. This form is its frame only: it
// takes the slot it shows and the bounds it may move within and sits at
// their top-leading corner at a tile's size; moving, growing and the tile's
// picture come with its full form, which keeps this constructor.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>

namespace qel::app {

class PlayerFloatingScope : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTileWidth = 290;
  static constexpr int kTileHeight = 163;

  PlayerFloatingScope(int slot, QRect bounds, QWidget* parent = nullptr);

  void apply(QRect bounds);
  int slot() const { return slot_; }
  QRect bounds() const { return bounds_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int slot_;
  QRect bounds_;
};

}  // namespace qel::app
