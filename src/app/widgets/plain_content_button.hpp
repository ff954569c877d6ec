// A button with no chrome of its own: it draws only its content (a kit
// label, or a label on a kit surface) and runs its action on a click.
// Assistive tools read it as a button named by `name`.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QAbstractButton>
#include <functional>

#include "ui/kit/kit_accessibility.hpp"

namespace qel::app {

class PlainContentButton : public QAbstractButton, public ui::KitAccessible {
  Q_OBJECT

 public:
  // Takes ownership of `content`.
  PlainContentButton(const QString& name, QWidget* content, std::function<void()> action, QWidget* parent = nullptr);

  QWidget* content() const { return content_; }
  void setName(const QString& name) { name_ = name; }

  ui::KitAccessibility accessibility() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  QWidget* content_;
};

}  // namespace qel::app
