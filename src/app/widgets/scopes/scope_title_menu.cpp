#include "app/widgets/scopes/scope_title_menu.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtWidgets/QMenu>
#include <QtWidgets/QWidgetAction>
#include <cmath>

#include "app/widgets/scopes/scope_qt_palette.hpp"
#include "ui/kit/symbol_image.hpp"
#include "ui/kit/qt_text.hpp"

namespace qel::app {

namespace {

constexpr int kChevronSide = 8;
constexpr int kChevronSpacing = 5;

// A kind shown in another slot: its title over the line that says choosing
// it swaps the two. The menu itself takes the clicks (the item lets them
// through), so choosing it works as for any other item.
class TwoLineMenuItem final : public QWidget {
 public:
  TwoLineMenuItem(QString title, QString secondLine, QMenu* menu)
      : QWidget(menu), title_(std::move(title)), secondLine_(std::move(secondLine)), menu_(menu) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

  void setAction(QAction* action) { action_ = action; }

  QSize sizeHint() const override {
    const QFontMetrics title(font());
    const QFontMetrics second(secondFont());
    const int width = std::max(title.horizontalAdvance(title_), second.horizontalAdvance(secondLine_));
    return {width + 2 * kHorizontalPadding, title.height() + second.height() + 2 * kVerticalPadding};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const bool active = action_ != nullptr && menu_->activeAction() == action_;
    if (active) painter.fillRect(rect(), palette().color(QPalette::Highlight));
    const QColor text = palette().color(active ? QPalette::HighlightedText : QPalette::Text);
    const QFontMetrics title(font());
    const QRect content = rect().adjusted(kHorizontalPadding, kVerticalPadding, -kHorizontalPadding, -kVerticalPadding);
    painter.setPen(text);
    painter.drawText(QRect(content.left(), content.top(), content.width(), title.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title_);
    painter.setFont(secondFont());
    QColor secondColour = text;
    secondColour.setAlphaF(0.6);
    painter.setPen(secondColour);
    painter.drawText(
        QRect(content.left(), content.top() + title.height(), content.width(), content.height() - title.height()),
        Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, secondLine_);
  }

 private:
  static constexpr int kHorizontalPadding = 28;  // where the menu's texts start, beside the check column
  static constexpr int kVerticalPadding = 3;

  QFont secondFont() const {
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    return small;
  }

  QString title_;
  QString secondLine_;
  QMenu* menu_;
  QAction* action_ = nullptr;
};

// The item knows its action to tell whether it is the menu's active one.
QWidgetAction* twoLineMenuAction(const QString& title, const QString& secondLine, QMenu* menu) {
  auto* action = new QWidgetAction(menu);
  action->setText(title);
  auto* item = new TwoLineMenuItem(title, secondLine, menu);
  item->setAction(action);
  action->setDefaultWidget(item);
  return action;
}

QString titleOf(color::VideoScopeKind kind) {
  const std::string_view title = color::title(kind);
  return QString::fromUtf8(title.data(), qsizetype(title.size()));
}

}  // namespace

ScopeTitleMenu::ScopeTitleMenu(Choose choose, QWidget* parent) : QToolButton(parent), choose_(std::move(choose)) {
  menu_ = new QMenu(this);
  setMenu(menu_);
  setPopupMode(QToolButton::InstantPopup);
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::ArrowCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFont(scopeQtPalette().titleFont);
  setAccessibleDescription(QString::fromUtf8(ScopeTitleMenuModel::accessibleDescription));
  setModel(model_);
}

void ScopeTitleMenu::setModel(const ScopeTitleMenuModel& model) {
  if (built_ && model == model_) return;
  const bool retitled = !built_ || model.kind != model_.kind;
  model_ = model;
  setObjectName(ui::qtText(model_.identifier()));
  setAccessibleName(ui::qtText(model_.accessibleName()));
  rebuild();
  if (retitled) {
    updateGeometry();
    update();
  }
}

void ScopeTitleMenu::rebuild() {
  built_ = true;
  ++menuBuilds_;
  // An item may be triggering this very rebuild: the old ones go once their
  // event is done.
  for (QAction* old : menu_->actions()) {
    menu_->removeAction(old);
    old->deleteLater();
  }
  for (const ScopeTitleMenuItem& item : model_.items()) {
    if (item.choice == ScopeTitleMenuItem::Choice::divider) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = nullptr;
    if (item.secondLine.empty()) {
      action = menu_->addAction(ui::qtText(item.title));
    } else {
      action = twoLineMenuAction(ui::qtText(item.title), ui::qtText(item.secondLine), menu_);
      menu_->addAction(action);
    }
    // Only the slot's own kind is checkable: the menu draws its check mark
    // and no empty boxes beside the others.
    action->setCheckable(item.checked);
    action->setChecked(item.checked);
    connect(action, &QAction::triggered, this, [this, action, item] {
      if (item.checked) action->setChecked(true);  // the mark follows the store, not the click
      const Choose choose = choose_;
      if (choose) choose(item);
    });
  }
}

QSize ScopeTitleMenu::sizeHint() const {
  const QFontMetricsF metrics(font());
  const double width = metrics.horizontalAdvance(titleOf(model_.kind));
  return {int(std::ceil(width)) + kChevronSpacing + kChevronSide, int(std::ceil(metrics.height()))};
}

QSize ScopeTitleMenu::minimumSizeHint() const { return sizeHint(); }

void ScopeTitleMenu::paintEvent(QPaintEvent*) {
  const ScopeQtPalette& palette = scopeQtPalette();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QString title = titleOf(model_.kind);
  const QFontMetricsF metrics(font());
  const double titleWidth = metrics.horizontalAdvance(title);
  painter.setFont(font());
  painter.setPen(palette.labelGreyLight);
  painter.drawText(QRectF(0, 0, titleWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   title);
  // The chevron sits on the text's baseline, as a small glyph after it.
  const double baseline = (height() - metrics.height()) / 2 + metrics.ascent();
  const QImage chevron =
      ui::SymbolImage::render("chevron.down", QSize(kChevronSide, kChevronSide), palette.labelGreyLight);
  painter.drawImage(QPointF(std::ceil(titleWidth) + kChevronSpacing, std::round(baseline - kChevronSide)), chevron);
}

}  // namespace qel::app
