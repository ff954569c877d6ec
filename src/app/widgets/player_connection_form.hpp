// The connection form inside the inspector's "Connection" section: the
// "Room" and "Code" rows, the password block while the room asks for one,
// and the view model's error text (at most three lines).
//
// The texts are the view model's: each keystroke goes out as an intent with
// the field's edit number, and snapshots come back through apply(). Return
// in the password field connects when the form is complete and no attempt
// is under way. The password field takes the keyboard focus when its block
// comes into view with nothing typed, and again whenever the wrong-password
// text changes to a new value.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <optional>
#include <string>

#include "app/widgets/player_content_view.hpp"

class QLabel;
class QVBoxLayout;

namespace qel::ui {
class DesktopTextField;
class KitLabel;
}  // namespace qel::ui

namespace qel::app {

// Text cut to a number of lines, the last one ended with an ellipsis when
// more would follow. It wraps at word boundaries over its width.
class LineLimitedText : public QWidget {
  Q_OBJECT

 public:
  LineLimitedText(int maximumLines, QWidget* parent = nullptr);

  void setText(const QString& text);
  void setColor(const QColor& color);
  const QString& text() const { return text_; }
  // The lines drawn at the current width.
  QStringList shownLines() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QStringList linesFor(int width) const;

  int maximumLines_;
  QString text_;
  QColor color_;
};

// A field in the form's look: black, 26 high, 10 of padding at the sides and
// a line of white at 18 % along its bottom edge.
class ConnectionFieldBox : public QWidget {
  Q_OBJECT

 public:
  explicit ConnectionFieldBox(QWidget* field, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class PlayerConnectionForm : public QWidget {
  Q_OBJECT

 public:
  // `intents` and `content` must outlive the form.
  PlayerConnectionForm(const PlayerContentIntents& intents, PlayerContentState& content, QWidget* parent = nullptr);

  void apply(const PlayerUiState& state);

  ui::DesktopTextField& roomField() const { return *roomField_; }
  ui::DesktopTextField& codeField() const { return *codeField_; }
  ui::DesktopTextField& passwordField() const { return *passwordField_; }
  QWidget& passwordBlock() const { return *passwordBlock_; }
  QLabel& passwordError() const { return *passwordError_; }
  LineLimitedText& errorText() const { return *errorText_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* row(const QString& label, ui::DesktopTextField* field);
  void submitPassword();
  void focusPassword();

  const PlayerContentIntents& intents_;
  PlayerContentState& content_;
  PlayerUiState state_;
  ui::DesktopTextField* roomField_;
  ui::DesktopTextField* codeField_;
  ui::DesktopTextField* passwordField_;
  QWidget* roomRow_;
  QWidget* codeRow_;
  QWidget* passwordBlock_;
  QLabel* passwordError_;
  LineLimitedText* errorText_;
  std::optional<std::string> shownPasswordError_;
};

}  // namespace qel::app
