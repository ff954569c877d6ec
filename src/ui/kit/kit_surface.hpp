// The kit's surfaces: a wrapper that gives any content the outlined or the
// filled look of a button without being one, and the panel background.
// Each wraps one content widget (it takes ownership) and lays it out inside
// its padding; the surface's font and text colour reach content that sets
// none of its own.
#pragma once

#include <QtWidgets/QWidget>

#include "ui/core/kit/button_styles.hpp"
#include "ui/kit/look.hpp"

class QGraphicsOpacityEffect;
class QHBoxLayout;

namespace qel::ui {

class KitSurface : public QWidget, public LookAware {
  Q_OBJECT

 public:
  QWidget* content() const { return content_; }
  // What the surface draws now.
  virtual ButtonAppearance appearance() const = 0;

  void lookChanged() override;

 protected:
  KitSurface(QWidget* content, QWidget* parent);
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QHBoxLayout* layout_;
  QWidget* content_;
  QGraphicsOpacityEffect* dimming_ = nullptr;
};

class QELOutlineSurface final : public KitSurface {
  Q_OBJECT

 public:
  explicit QELOutlineSurface(QWidget* content, QWidget* parent = nullptr) : KitSurface(content, parent) {
    lookChanged();
  }
  ButtonAppearance appearance() const override;
};

class QELAccentSurface final : public KitSurface {
  Q_OBJECT

 public:
  explicit QELAccentSurface(QWidget* content, QWidget* parent = nullptr) : KitSurface(content, parent) {
    lookChanged();
  }
  ButtonAppearance appearance() const override;
};

// The same in every look: a dark vertical gradient, rounded corners of 8 and
// a faint border inside the edge.
class PanelBackground final : public QWidget {
  Q_OBJECT

 public:
  explicit PanelBackground(QWidget* content, QWidget* parent = nullptr);
  QWidget* content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* content_;
};

// The modifier functions: the content wrapped (parent the result).
QELOutlineSurface* outlineSurface(QWidget* content);
QELAccentSurface* accentSurface(QWidget* content);
PanelBackground* panelBackground(QWidget* content);

}  // namespace qel::ui
