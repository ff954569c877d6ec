// The timecode in the middle of the session menu bar: a live dot, the
// timecode (17 px monospaced, tracking 1; "--:--:--:--" at 20 % when the
// source sends none) and its unit (10 px monospaced upper case, tracking
// 0.8, 35 %, at least 45 wide), in a row on the text baseline with spacing
// 8, held at its ideal size. The dot keeps its place while hidden, so the
// timecode never moves. One accessible element with a fixed label.
#pragma once

#include <QtWidgets/QWidget>
#include <optional>

#include "ui/core/session/session_chrome_looks.hpp"
#include "ui/kit/kit_accessibility.hpp"

namespace qel::ui {

class NativeTimecodeReadout : public QWidget, public KitAccessible {
  Q_OBJECT

 public:
  NativeTimecodeReadout(std::optional<QString> timecode, std::optional<QString> unit, bool showsLiveDot,
                        QWidget* parent = nullptr);

  void apply(std::optional<QString> timecode, std::optional<QString> unit, bool showsLiveDot);

  const NativeTimecodeReadoutText& text() const { return text_; }
  bool showsLiveDot() const { return showsLiveDot_; }
  // Where the parts are drawn, in the widget's coordinates.
  QRectF liveDotRect() const;
  QRectF timecodeRect() const;
  QRectF unitRect() const;
  int baseline() const;
  // The unit as drawn: upper case.
  QString unitShown() const;

  QSize sizeHint() const override;
  KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont timecodeFont() const;
  QFont unitFont() const;

  NativeTimecodeReadoutText text_;
  bool showsLiveDot_ = false;
};

}  // namespace qel::ui
