// The drawing editor's toolbars: the tool, the colour, the line width,
// undo of one's own last mark, clearing every mark (a presenter's only)
// and leaving drawing mode. The square toolbar is the player's (pickers
// and small symbol buttons on a dark strip); the touch toolbar has menus
// and 44-point targets, and scrolls its items only when they do not fit.
// Both are disabled whole while a review command is pending.
//
// The toolbar keeps no choice of its own: the editor owns the tool, colour
// and width, hands them in with apply(), and hears the user's choices
// through Actions.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>
#include <functional>
#include <string>
#include <vector>

#include "app/conference/session_review_stroke_width.hpp"

class QComboBox;
class QScrollArea;
class QToolButton;

namespace qel::app {

// One colour swatch: a filled square (the colour from its hexadecimal
// text, the system's red when that does not parse) and a white ring
// outside it while chosen, centred in its frame.
class DrawingEditorSwatch final : public QAbstractButton {
  Q_OBJECT

 public:
  struct Look {
    int side = 14;
    int ringGap = 3;    // from the swatch's edge to the ring's outer edge
    int ringWidth = 1;  // while chosen
    int frame = 22;
  };
  DrawingEditorSwatch(std::string value, Look look, QWidget* parent = nullptr);

  const std::string& value() const { return value_; }
  void setChosen(bool chosen);
  bool isChosen() const { return chosen_; }
  QColor fill() const;
  QSize sizeHint() const override { return {look_.frame, look_.frame}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string value_;
  Look look_;
  bool chosen_ = false;
};

class SessionReviewDrawingEditorToolbar : public QWidget {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void(std::string tool)> chooseTool;
    std::function<void(std::string color)> chooseColor;
    std::function<void(SessionReviewStrokeWidth)> chooseWidth;
    std::function<void()> undo;
    std::function<void()> clear;
    std::function<void()> finish;
  };
  struct Choices {
    std::string tool;
    std::string color;
    SessionReviewStrokeWidth width = SessionReviewStrokeWidth::medium;
    bool isCommandPending = false;
    bool canControlPresentation = false;
  };

  virtual void apply(const Choices& choices);

  QAbstractButton& undoButton() const { return *undo_; }
  QAbstractButton& clearButton() const { return *clear_; }
  QAbstractButton& finishButton() const { return *finish_; }
  const std::vector<DrawingEditorSwatch*>& swatches() const { return swatches_; }

 protected:
  explicit SessionReviewDrawingEditorToolbar(Actions actions, QWidget* parent);
  void paintEvent(QPaintEvent* event) override;
  // Connects the buttons the presentation made.
  void connectButtons();

  Actions actions_;
  QAbstractButton* undo_ = nullptr;
  QAbstractButton* clear_ = nullptr;
  QAbstractButton* finish_ = nullptr;
  std::vector<DrawingEditorSwatch*> swatches_;
};

// Tool picker 110 wide, four 14-point swatches, width picker 100 wide,
// undo, clear, finish; padded 10 on black at 0.85 with a hairline border.
class SessionReviewSquareDrawingToolbar final : public SessionReviewDrawingEditorToolbar {
  Q_OBJECT

 public:
  explicit SessionReviewSquareDrawingToolbar(Actions actions, QWidget* parent = nullptr);
  void apply(const Choices& choices) override;

  QComboBox& toolPicker() const { return *tool_; }
  QComboBox& widthPicker() const { return *width_; }

 private:
  QComboBox* tool_ = nullptr;
  QComboBox* width_ = nullptr;
};

// Tool and width menus, 44-point swatches with their ring, undo, clear in
// a strip that scrolls only when it does not fit, then "Done".
class SessionReviewTouchDrawingToolbar final : public SessionReviewDrawingEditorToolbar {
  Q_OBJECT

 public:
  explicit SessionReviewTouchDrawingToolbar(Actions actions, QWidget* parent = nullptr);
  void apply(const Choices& choices) override;
  // The whole strip and "Done": the bar's ideal, which the scroll area's
  // own hint (kept from when it was first asked) does not follow.
  QSize sizeHint() const override;

  QToolButton& toolMenu() const { return *tool_; }
  QToolButton& widthMenu() const { return *width_; }
  QScrollArea& strip() const { return *strip_; }

 private:
  QToolButton* tool_ = nullptr;
  QToolButton* width_ = nullptr;
  QScrollArea* strip_ = nullptr;
};

}  // namespace qel::app
