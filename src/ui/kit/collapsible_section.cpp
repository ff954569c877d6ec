/*
 * Builds a foldable section in which clicks, binding changes and look changes all end in
 * showProgress, which derives the chevron's angle and the content's visibility, fade and offset
 * from one number between 0 and 1. A click writes the binding and animates towards the new state,
 * while apply and lookChanged go straight to the end value. shownExpanded_ holds the state last
 * asked for on screen; comparing the binding with it tells a real change from an echo.
 */
#include "ui/kit/collapsible_section.hpp"

#include <QtCore/QPointer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QGraphicsEffect>

#include "ui/core/kit/control_appearance.hpp"
#include "ui/kit/kit_label.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/symbol_image.hpp"
#include "ui/ui.hpp"

namespace qel::ui {

namespace {

using SectionLook = CollapsibleSectionAppearance;

// The separator under a legacy section: half a pixel of white at 6 %.
class SectionSeparator final : public QWidget {
 public:
  // Widget heights are whole numbers, so the thinner line is painted inside a strip of 1.
  SectionSeparator() { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Antialiasing lets a line that covers part of a pixel come out fainter instead of snapping to
    // full pixels.
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillRect(QRectF(0, 0, width(), SectionLook::separatorHeight), toQColor(SectionLook{}.separatorColor));
  }
};

}  // namespace

// The content block's transition: a fade combined with a move in from (and
// out to) the top edge, `progress` of the way in.
class SectionContentTransition final : public QGraphicsEffect {
 public:
  explicit SectionContentTransition(QObject* parent) : QGraphicsEffect(parent) {}

  void setProgress(double progress) {
    progress_ = progress;
    update();
  }

 protected:
  void draw(QPainter* painter) override {
    painter->save();
    // Multiplied into the painter's opacity so that one already set still counts. At progress 0.25
    // a block 200 high is drawn at a quarter of its opacity and 150 further up; only the painting
    // moves, not the widget's geometry.
    painter->setOpacity(painter->opacity() * progress_);
    painter->translate(0, -(1 - progress_) * sourceBoundingRect().height());
    drawSource(painter);
    painter->restore();
  }

 private:
  double progress_ = 1;
};

// With Qt::TabFocus the keyboard can reach the header but a click does not move the focus to it. A
// static header leaves the tab order, and accessibility() then reports a heading that cannot be
// pressed.
void SectionHeader::setInteractive(bool interactive) {
  interactive_ = interactive;
  setFocusPolicy(interactive ? Qt::TabFocus : Qt::NoFocus);
  setCursor(Qt::ArrowCursor);
}

KitAccessibility SectionHeader::accessibility() const {
  KitAccessibility a;
  a.name = title_;
  a.role = interactive_ ? QAccessible::Button : QAccessible::Heading;
  a.pressable = interactive_;
  return a;
}

void SectionHeader::mousePressEvent(QMouseEvent* event) {
  // A static header is no button: a press neither arms nor clicks it.
  if (!interactive_) return event->ignore();
  QAbstractButton::mousePressEvent(event);
}

SectionChevron::SectionChevron(QWidget* parent) : QWidget(parent) {
  setFixedSize(SectionLook::chevronPixelSize, SectionLook::chevronPixelSize);
}

void SectionChevron::setAngle(double degrees) {
  angle_ = degrees;
  update();
}

KitAccessibility SectionChevron::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Graphic;
  // The header around it already carries the name and the press action.
  a.hidden = true;
  return a;
}

void SectionChevron::paintEvent(QPaintEvent*) {
  const QImage symbol = SymbolImage::render("chevron.right", size(), toQColor(SectionLook{}.chevronColor));
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  // The origin moves to the centre before the rotation, so the symbol turns in place; it is then
  // drawn back by half the widget's size.
  painter.translate(width() / 2.0, height() / 2.0);
  painter.rotate(angle_);  // clockwise: 90 points down
  painter.drawImage(QPointF(-width() / 2.0, -height() / 2.0), symbol);
}

// Members are initialised in the order the class declares them, so contentBlock_ has to stay
// declared before contentLayout_ and transition_, which are constructed on it. The widgets made
// without a parent get one when the layouts below take them in.
CollapsibleSection::CollapsibleSection(const QString& title, Binding<bool> isExpanded,
                                       const std::function<QList<QWidget*>()>& content, QWidget* parent)
    : QWidget(parent),
      isExpanded_(std::move(isExpanded)),
      layout_(new QVBoxLayout(this)),
      header_(new SectionHeader),
      title_(new KitLabel(title)),
      chevron_(new SectionChevron),
      contentBlock_(new QWidget),
      contentLayout_(new QVBoxLayout(contentBlock_)),
      transition_(new SectionContentTransition(contentBlock_)),
      separator_(new SectionSeparator) {
  ensureKitInstalled();
  header_->setTitle(title);
  auto* row = new QHBoxLayout(header_);
  row->addWidget(title_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  row->addWidget(chevron_, 0, Qt::AlignVCenter);
  header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(header_, &QAbstractButton::clicked, this, &CollapsibleSection::headerClicked);

  // An empty `content` leaves the block empty, and null entries in its list are skipped.
  if (content)
    for (QWidget* view : content())
      if (view) contentLayout_->addWidget(view);
  contentBlock_->setGraphicsEffect(transition_);
  transition_->setEnabled(false);

  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  layout_->addWidget(header_);
  layout_->addWidget(contentBlock_);
  layout_->addWidget(separator_);

  // Read before lookChanged, which shows whatever state shownExpanded_ holds.
  shownExpanded_ = isExpanded_.get();
  lookChanged();
  showProgress(shownExpanded_ ? 1 : 0);
}

// Changes state without animation. After a click shownExpanded_ already equals the binding, so a
// call while the click's animation runs returns early and does not cut it short.
void CollapsibleSection::apply() {
  const bool expanded = isExpanded_.get();
  if (expanded == shownExpanded_) return;
  shownExpanded_ = expanded;
  showProgress(expanded ? 1 : 0);
}

void CollapsibleSection::headerClicked() {
  const SectionLook look = collapsibleSectionAppearance(lookContext(*this));
  if (!look.showsHeader || !look.headerIsButton) return;  // the binding is never written then
  isExpanded_.set(!isExpanded_.get());
  // Read back rather than assumed: if the binding did not take the new value, the section stays as
  // it is.
  const bool expanded = isExpanded_.get();
  if (expanded == shownExpanded_) return;
  shownExpanded_ = expanded;
  // The animation's callback may run after the section is gone; the QPointer is null by then and
  // the step does nothing.
  QPointer<CollapsibleSection> self(this);
  // Starting from progress_ lets a click in mid-animation turn back from where the content is, say
  // from 0.4 to 0, without a jump.
  motionFor(*this).animate(
      {"section", SectionLook::animationSeconds, MotionCurve::easeInOut, progress_, expanded ? 1.0 : 0.0},
      [self](double progress) {
        if (self) self->showProgress(progress);
      });
}

// At 0.5 the chevron stands at 45 degrees and the content is half faded. At 1 the effect is
// switched off, so open content paints directly. A look that always shows the content keeps it
// present and unfaded even at 0, while the chevron's angle still follows `progress`.
void CollapsibleSection::showProgress(double progress) {
  progress_ = progress;
  const SectionLook look = collapsibleSectionAppearance(lookContext(*this));
  chevron_->setAngle(90 * progress);
  // The content enters as soon as it starts opening and leaves once fully closed.
  const bool present = look.contentAlwaysShown || shownExpanded_ || progress > 0;
  contentBlock_->setVisible(present);
  const bool fading = !look.contentAlwaysShown && progress < 1;
  transition_->setEnabled(fading);
  transition_->setProgress(fading ? progress : 1);
}

// Re-reads the whole look and restyles the existing widgets, so it can run any number of times;
// the constructor uses it for the first styling too.
void CollapsibleSection::lookChanged() {
  const LookContext context = lookContext(*this);
  const SectionLook look = collapsibleSectionAppearance(context);
  header_->setVisible(look.showsHeader);
  header_->setInteractive(look.headerIsButton);
  header_->setMinimumHeight(look.headerMinimumHeight);
  header_->layout()->setContentsMargins(0, look.headerPadding, 0, look.headerPadding);
  chevron_->setVisible(look.showsChevron);
  title_->setFixedStyle(
      {look.titleFont, look.titleTracking, look.titleUppercase ? TextCase::uppercase : TextCase::none},
      look.titleColor);
  separator_->setVisible(look.showsSeparator);
  contentLayout_->setSpacing(look.contentSpacing);
  contentLayout_->setContentsMargins(0, 0, 0, look.showsHeader ? look.contentBottomPadding : 0);
  // The new look may have changed whether the content is always shown, so its visibility and fade
  // are worked out again.
  showProgress(shownExpanded_ ? 1 : 0);
}

}  // namespace qel::ui
