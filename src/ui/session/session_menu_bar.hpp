// The bar under (or over the bottom of) the session video: the tools, the
// timecode readout and the rail in the first of three forms that fits:
//   1. tools leading, readout exactly centred, rail trailing (gap 28);
//   2. tools and rail apart, at least 28 between them, no readout;
//   3. tools then rail in a horizontal scroll area without scroll bars.
// Inset 16 at both ends, exactly 56 high, black, one accessible container
// named "Session menu bar". The tools sit in a row of spacing 22, the rail
// in a row of spacing 28; both rows move into whichever form is shown.
#pragma once

#include <QtWidgets/QWidget>
#include <optional>

#include "ui/kit/kit_accessibility.hpp"

class QHBoxLayout;
class QScrollArea;

namespace qel::ui {

class CentredReadoutLayout;
class NativeTimecodeReadout;
class ViewThatFits;

class SessionMenuBar : public QWidget, public KitAccessible {
  Q_OBJECT

 public:
  static constexpr int barHeight = 56;
  static constexpr int inset = 16;
  static constexpr int gap = 28;
  static constexpr int toolsSpacing = 22;
  static constexpr int railSpacing = 28;
  enum Form { centredReadout = 0, toolsAndRail = 1, scrolling = 2 };

  SessionMenuBar(QWidget* tools, QWidget* rail, QWidget* parent = nullptr);

  void apply(const std::optional<QString>& timecode, const std::optional<QString>& unit, bool showsLiveDot);

  Form form() const;
  NativeTimecodeReadout& readout() const { return *readout_; }
  QWidget& toolsRow() const { return *toolsRow_; }
  QWidget& railRow() const { return *railRow_; }
  QScrollArea& scrollArea() const { return *scrollArea_; }

  KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* toolsRow_;
  QWidget* railRow_;
  NativeTimecodeReadout* readout_;
  QWidget* centred_;
  CentredReadoutLayout* centredLayout_;
  QWidget* apart_;
  QHBoxLayout* apartLayout_;
  QScrollArea* scrollArea_;
  QHBoxLayout* scrollLayout_;
  ViewThatFits* chooser_;
};

}  // namespace qel::ui
