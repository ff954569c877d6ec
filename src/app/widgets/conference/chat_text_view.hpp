// Text from other people, drawn as the characters it holds: never rich text,
// links or images. It wraps at word boundaries and, where a word is wider
// than the line (a 10,000-character run without a space), anywhere, so no
// text widens the panel. A single-line view elides instead.
//
// Threads: the GUI thread only.
#pragma once

#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtWidgets/QWidget>

namespace qel::app {

class ChatTextView final : public QWidget {
  Q_OBJECT

 public:
  explicit ChatTextView(QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }
  void setTextFont(const QFont& font);
  void setTextColor(const QColor& color);
  void setSingleLine(bool singleLine);
  void setCentred(bool centred);
  // Space around the text inside the widget.
  void setPadding(int horizontal, int vertical);

  bool hasHeightForWidth() const override { return !singleLine_; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Lines of the text at `width`, laid out once per width.
  int layoutHeight(int width) const;
  void changed();

  QString text_;
  QFont font_;
  QColor color_ = Qt::white;
  bool singleLine_ = false;
  bool centred_ = false;
  int paddingX_ = 0;
  int paddingY_ = 0;
  mutable int cachedWidth_ = -1;
  mutable int cachedHeight_ = 0;
};

}  // namespace qel::app
