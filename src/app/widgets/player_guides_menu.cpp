#include "app/widgets/player_guides_menu.hpp"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QShortcut>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "app/window/frame_guides_menu.hpp"
#include "ui/core/session/qel_native_style.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/session/native_control_button.hpp"
#include "ui/kit/qt_text.hpp"

namespace qel::app {

void GuidesPresetButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const ui::NativeTextControl control = body();
  body().paint(painter, QRect(0, 0, std::min(width(), control.idealSize().width()), height()));
}

GuidesMenuPanel::GuidesMenuPanel(QWidget* parent) : QWidget(parent) {
  setObjectName("player.guides-menu");
  setFixedWidth(static_cast<int>(kGuidesMenuWidth));
}

void GuidesMenuPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  ui::paintBox(painter, QRectF(rect()), 0, ui::srgbBlack(kGuidesMenuBackgroundOpacity),
               ui::QELNativeStyle::chromeDivider(), 1, ui::BorderPlacement::inside);
}

// Clicks on the panel stay on it; only the layer around closes the menu.
void GuidesMenuPanel::mousePressEvent(QMouseEvent* event) { event->accept(); }

PlayerGuidesMenu::PlayerGuidesMenu(PlayerContentState& content, QWidget* parent)
    : QWidget(parent), content_(content), panel_(new GuidesMenuPanel(this)), heading_(new QLabel("Guides")) {
  setObjectName("player.guides-layer");
  setAttribute(Qt::WA_NoSystemBackground);
  auto* column = new QVBoxLayout(panel_);
  const int padding = static_cast<int>(kGuidesMenuPadding);
  column->setContentsMargins(padding, padding, padding, padding);
  column->setSpacing(static_cast<int>(kGuidesMenuSpacing));
  heading_->setTextFormat(Qt::PlainText);
  heading_->setFont(ui::toQFont(ui::systemFont(kGuidesMenuHeadingPixelSize)));
  QPalette palette = heading_->palette();
  palette.setColor(QPalette::WindowText, ui::toQColor(ui::QELNativeStyle::chromeSecondary()));
  heading_->setPalette(palette);
  heading_->setContentsMargins(0, 0, 0, static_cast<int>(kGuidesMenuHeadingBottom));
  column->addWidget(heading_);
  for (std::size_t index = 0; index < ui::kReviewGuidePresets.size(); ++index) {
    const ui::ReviewGuidePreset preset = ui::kReviewGuidePresets[index];
    auto* button = new GuidesPresetButton(ui::qtText(guidesMenuLabel(preset)));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(button, &QAbstractButton::clicked, this, [this, preset] {
      content_.reviewGuidePreset = preset;
      apply(anchor_);
      Q_EMIT viewStateChanged();
    });
    buttons_[index] = button;
    column->addWidget(button);
  }
  escape_ = new QShortcut(QKeySequence(Qt::Key_Escape), this, [this] { close(); });
  escape_->setContext(Qt::WindowShortcut);
  hide();
}

void PlayerGuidesMenu::apply(const std::optional<ui::PlaneRect>& anchor) {
  anchor_ = anchor;
  for (std::size_t index = 0; index < buttons_.size(); ++index) {
    const ui::ReviewGuidePreset preset = ui::kReviewGuidePresets[index];
    buttons_[index]->apply(ui::qtText(guidesMenuLabel(preset)), {.selected = preset == content_.reviewGuidePreset});
  }
  const bool shown = showsGuidesMenu(content_.showGuides, anchor) && parentWidget();
  if (!shown) {
    hide();
    return;
  }
  setGeometry(parentWidget()->rect());
  panel_->adjustSize();
  const GuidesMenuPlacement placement =
      guidesMenuPlacement({static_cast<double>(width()), static_cast<double>(height())}, *anchor,
                          {static_cast<double>(panel_->width()), static_cast<double>(panel_->sizeHint().height())});
  panel_->setGeometry(static_cast<int>(placement.frame.x), static_cast<int>(placement.frame.y),
                      static_cast<int>(placement.frame.width), static_cast<int>(placement.frame.height));
  show();
  raise();
}

void PlayerGuidesMenu::mousePressEvent(QMouseEvent* event) {
  event->accept();
  close();
}

void PlayerGuidesMenu::close() {
  if (!content_.showGuides) return;
  content_.showGuides = false;
  apply(anchor_);
  Q_EMIT viewStateChanged();
}

}  // namespace qel::app
