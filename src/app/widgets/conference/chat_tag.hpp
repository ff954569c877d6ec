// A short one-line text on a padded box with an optional border: the role
// badge, the timecode of a row, the header's count badge and the docked
// pinned timecode. Plain text always.
//
// Threads: the GUI thread only.
#pragma once

#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtWidgets/QWidget>

namespace qel::app {

class ChatTag final : public QWidget {
  Q_OBJECT

 public:
  struct Style {
    QFont font;
    QColor text;
    QColor background = Qt::transparent;
    QColor border = Qt::transparent;  // 0.5 point, inside the edge
    int paddingX = 0;
    int paddingY = 0;
  };

  ChatTag(const QString& text, Style style, QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  Style style_;
};

}  // namespace qel::app
