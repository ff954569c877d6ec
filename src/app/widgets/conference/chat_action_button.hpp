// The buttons of the chat panel, with no chrome of their own.
//
// ChatActionButton is the row's action style: a flat text (8 pt medium
// mono, white 0.45) drawn at opacity 0.6 while pressed and 1.0 otherwise,
// whose whole rectangle takes the click. ChatSymbolButton draws one of the
// kit's symbols, optionally on a filled square, with the same pressed
// opacity; its whole rectangle takes the click too.
//
// Threads: the GUI thread only.
#pragma once

#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtWidgets/QAbstractButton>
#include <string>

namespace qel::app {

inline constexpr double kChatPressedOpacity = 0.6;

class ChatActionButton final : public QAbstractButton {
  Q_OBJECT

 public:
  explicit ChatActionButton(const QString& title, QWidget* parent = nullptr);

  void setTextColor(const QColor& color);
  void setTextFont(const QFont& font);
  // Widens the hit area to at least this size (the docked buttons' 44 × 44).
  void setMinimumHitSize(QSize size);
  // Draws a filled background (the docked send button).
  void setBackground(const QColor& color) {
    background_ = color;
    update();
  }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  QColor background_ = Qt::transparent;
  QFont font_;
  QSize minimum_;
};

class ChatSymbolButton final : public QAbstractButton {
  Q_OBJECT

 public:
  // `symbolSize`: the symbol's side in points; `frame`: the button's size
  // (the symbol centred in it).
  ChatSymbolButton(std::string symbol, int symbolSize, QSize frame, QWidget* parent = nullptr);

  void setSymbol(std::string symbol);
  const std::string& symbol() const { return symbol_; }
  void setTint(const QColor& tint);
  void setBackground(const QColor& background);
  const QColor& tint() const { return tint_; }
  const QColor& background() const { return background_; }
  QSize sizeHint() const override { return frame_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string symbol_;
  int symbolSize_;
  QSize frame_;
  QColor tint_ = Qt::white;
  QColor background_ = Qt::transparent;
};

}  // namespace qel::app
