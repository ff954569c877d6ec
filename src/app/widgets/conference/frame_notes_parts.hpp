// What the two frame-notes presentations are made of: the panel's text
// button look, the note editor bound to the review's draft, the note rows,
// and the base both panels share (every section's widgets, filled from
// SessionReviewFrameNotesContent; each presentation lays them out).
//
// Note bodies, titles, author names and the service's error texts come
// from other participants: every label here is plain text, no link opens,
// and the editor is a QPlainTextEdit, which never reads markup.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/conference/session_review_frame_notes_content.hpp"
#include "app/conference/session_review_intents.hpp"
#include "app/conference/session_review_view_state.hpp"
#include "ui/core/binding.hpp"
#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/text_binding.hpp"

class QLabel;
class QPainter;
class QVBoxLayout;

namespace qel::app {

// The panel's text buttons: a 12-point label, white at 0.95 when
// emphasised else 0.70, padded 12 at the sides and 6 above and below; a
// fill of white at 0.12 while pressed, else 0.06 when emphasised and none
// otherwise; a 1-point border inside of white at 0.40 when emphasised,
// else 0.20; all of it at 0.35 while disabled.
struct FrameNotesTextButtonStyle {
  static constexpr int kPointSize = 12;
  static constexpr int kHorizontalPadding = 12;
  static constexpr int kVerticalPadding = 6;
  static constexpr double kDisabledOpacity = 0.35;

  bool emphasised = false;

  QSize size(const QFontMetrics& metrics, const QString& title) const;
  void paint(QPainter& painter, const QRect& rect, const QString& title, bool enabled, bool pressed) const;
};

class FrameNotesTextButton final : public QAbstractButton {
  Q_OBJECT

 public:
  FrameNotesTextButton(const QString& title, bool emphasised, QWidget* parent = nullptr);

  const FrameNotesTextButtonStyle& buttonStyle() const { return style_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  FrameNotesTextButtonStyle style_;
};

// The note editor: the review's draft both ways through the edit-numbered
// binding. Each keystroke goes out once with a new edit number; a draft
// coming back replaces the text only when it includes the latest edit and
// differs, and setting it sends nothing back.
class FrameNoteDraftEditor final : public QPlainTextEdit {
  Q_OBJECT

 public:
  using Edit = std::function<void(std::string text, std::uint64_t edit)>;
  explicit FrameNoteDraftEditor(Edit edit, QWidget* parent = nullptr);

  void apply(const std::string& draft, std::uint64_t edit);
  std::uint64_t lastEdit() const { return gate_.lastEdit(); }

 private:
  Edit edit_;
  ui::TextEditGate gate_;
  bool applying_ = false;
};

// One note row, the whole rectangle clickable. Square: a marker bar on the
// leading edge (2 wide amber when selected, else 1 wide white at 0.18),
// and a checked state for the selected row. Touch: a filled box with a
// border, brighter when selected.
class FrameNotesRowButton final : public QAbstractButton {
  Q_OBJECT

 public:
  FrameNotesRowButton(const FrameNotesRowContent& row, SessionReviewPanelStyle style, QWidget* parent = nullptr);

  const FrameNotesRowContent& row() const { return row_; }
  QLabel& titleLabel() const { return *title_; }
  QLabel* bodyLabel() const { return body_; }
  QLabel* authorLabel() const { return author_; }
  QLabel* strokeLabel() const { return strokes_; }
  QLabel& mediaTimeLabel() const { return *mediaTime_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void nextCheckState() override {}

 private:
  FrameNotesRowContent row_;
  SessionReviewPanelStyle style_;
  QLabel* mediaTime_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* body_ = nullptr;
  QLabel* author_ = nullptr;
  QLabel* strokes_ = nullptr;
};

// A plain-text label that never takes clicks.
QLabel* frameNotesLabel(const ui::KitFont& font, const QColor& colour, bool wraps = false);
// Shows at most `lines` lines of a wrapping label (cut, no ellipsis).
void limitLines(QLabel& label, int lines);
void setFrameNotesTextColour(QWidget& widget, const QColor& colour);
// A filled square or circle marking a row (never takes clicks).
QWidget* frameNotesMark(int side, const QColor& colour, bool round);

// A box filled with one colour, with a 1-point border inside its edge when
// the border is not transparent.
class FrameNotesBox : public QWidget {
 public:
  explicit FrameNotesBox(QColor fill, QColor border = Qt::transparent, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_;
  QColor border_;
};

// Both presentations' widgets and their filling. The presentation makes the
// widgets in its own look and layout, then calls connectParts().
class SessionReviewFrameNotesPanelBase : public QWidget {
  Q_OBJECT

 public:
  void apply(const SessionReviewViewState& review);
  const SessionReviewFrameNotesContent& content() const { return content_; }
  SessionReviewPanelStyle panelStyle() const { return style_; }

  QLabel& countLabel() const { return *count_; }
  QLabel& subtitleLabel() const { return *subtitle_; }
  QAbstractButton& returnButton() const { return *return_; }
  QAbstractButton& closeButton() const { return *close_; }
  QWidget& errorRow() const { return *errorRow_; }
  QLabel& errorLabel() const { return *errorLabel_; }
  QAbstractButton& refreshButton() const { return *refresh_; }
  QWidget& selectedSection() const { return *selected_; }
  QLabel& selectedStillLabel() const { return *selectedStill_; }
  QLabel& selectedTitleLabel() const { return *selectedTitle_; }
  QLabel& selectedBodyLabel() const { return *selectedBody_; }
  // Touch only.
  QLabel* selectedAuthorLabel() const { return selectedAuthor_; }
  QLabel* selectedStrokeLabel() const { return selectedStrokes_; }
  QWidget& editorSection() const { return *editorSection_; }
  QLabel& editorLabel() const { return *editorLabel_; }
  FrameNoteDraftEditor& draftEditor() const { return *draft_; }
  QLabel& staleNotice() const { return *stale_; }
  QAbstractButton& useDraftButton() const { return *useDraft_; }
  QLabel& byteLimitWarning() const { return *warning_; }
  QLabel& saveRowNote() const { return *saveNote_; }
  QAbstractButton& saveButton() const { return *save_; }
  QWidget& emptyList() const { return *empty_; }
  QLabel& emptyListLabel() const { return *emptyLabel_; }
  const std::vector<FrameNotesRowButton*>& rows() const { return rowButtons_; }

 protected:
  SessionReviewFrameNotesPanelBase(SessionReviewIntents intents, ui::Binding<bool> isPresented,
                                   SessionReviewPanelStyle style, QWidget* parent);
  void connectParts();

  SessionReviewIntents intents_;
  ui::Binding<bool> isPresented_;
  SessionReviewPanelStyle style_;
  SessionReviewFrameNotesContent content_;
  QLabel* count_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QAbstractButton* return_ = nullptr;
  // Square standalone "Done" or the touch close button; embedded: none.
  QAbstractButton* close_ = nullptr;
  QWidget* errorRow_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QAbstractButton* refresh_ = nullptr;
  QWidget* selected_ = nullptr;
  QLabel* selectedStill_ = nullptr;
  QLabel* selectedTitle_ = nullptr;
  QLabel* selectedBody_ = nullptr;
  QLabel* selectedAuthor_ = nullptr;
  QLabel* selectedStrokes_ = nullptr;
  QWidget* editorSection_ = nullptr;
  QLabel* editorLabel_ = nullptr;
  FrameNoteDraftEditor* draft_ = nullptr;
  QLabel* stale_ = nullptr;
  QAbstractButton* useDraft_ = nullptr;
  QLabel* warning_ = nullptr;
  QLabel* saveNote_ = nullptr;
  QAbstractButton* save_ = nullptr;
  QWidget* empty_ = nullptr;
  QLabel* emptyLabel_ = nullptr;
  // What hides with "Return to session" (the button, or a holder that adds
  // space above it); none: the button itself.
  QWidget* returnHolder_ = nullptr;
  // Where the rows go, one after the other, and what holds them (hidden
  // while there are none).
  QVBoxLayout* rowsColumn_ = nullptr;
  QWidget* rowsArea_ = nullptr;

 private:
  void applyRows();

  std::vector<FrameNotesRowButton*> rowButtons_;
  std::vector<FrameNotesRowContent> shownRows_;
};

}  // namespace qel::app
