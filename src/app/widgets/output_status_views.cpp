/*
 * Draws a status dot, a status text line and a section that folds its content under a clickable
 * header. A click on the header reaches `toggle`, which flips the binding, restyles and animates a
 * progress from 0 (closed) to 1 (open) or back. `restyle` sets what depends on state and text,
 * while `showProgress` sets what moves: the chevron's angle, the content's visibility and its
 * fade. The constructor and `apply` use the same two steps but jump straight to the end value.
 */
#include "app/widgets/output_status_views.hpp"

#include <QtCore/QPointer>
#include <QtGui/QPainter>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "ui/core/session/qel_native_style.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"
#include "ui/kit/symbol_image.hpp"
#include "ui/ui.hpp"

namespace qel::app {

namespace {

void styleLabel(QLabel& label, const ui::KitFont& font, const ui::SrgbColor& color) {
  label.setFont(ui::toQFont(font));
  // Starts from the label's own palette, so only the text colour changes.
  QPalette palette = label.palette();
  palette.setColor(QPalette::WindowText, ui::toQColor(color));
  label.setPalette(palette);
}

constexpr int kChevronBox = 10;

}  // namespace

OutputStatusDot::OutputStatusDot(OutputStatusState state, QWidget* parent) : QWidget(parent), state_(state) {
  ui::ensureKitInstalled();
  setFixedSize(static_cast<int>(kOutputStatusDotSize), static_cast<int>(kOutputStatusDotSize));
}

void OutputStatusDot::apply(OutputStatusState state) {
  if (state == state_) return;
  state_ = state;
  update();
}

QColor OutputStatusDot::fill() const { return ui::toQColor(outputStatusDotColor(state_)); }

ui::KitAccessibility OutputStatusDot::accessibility() const {
  ui::KitAccessibility a;
  a.role = QAccessible::Graphic;
  a.name = QString::fromUtf8(outputStatusDotLabel(state_));
  return a;
}

QSize OutputStatusDot::sizeHint() const {
  return {static_cast<int>(kOutputStatusDotSize), static_cast<int>(kOutputStatusDotSize)};
}

void OutputStatusDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill());
  painter.drawEllipse(QRectF(0, 0, kOutputStatusDotSize, kOutputStatusDotSize));
}

OutputStatusLine::OutputStatusLine(const QString& text, OutputStatusState state, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setAlignment(Qt::AlignLeading | Qt::AlignTop);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  // `apply` returns early on an equal state: a line created as off starts as live here, so the
  // call below finds a difference and sets font and colour.
  state_ = state == OutputStatusState::off ? OutputStatusState::live : OutputStatusState::off;  // forces a restyle
  apply(text, state);
}

void OutputStatusLine::apply(const QString& text, OutputStatusState state) {
  // Handled before the state check, so a new text under an unchanged state still shows.
  if (text != this->text()) setText(text);
  if (state == state_) return;
  state_ = state;
  styleLabel(*this, ui::systemFont(kOutputStatusLinePixelSize), outputStatusLineColor(state));
}

QColor OutputStatusLine::color() const { return palette().color(QPalette::WindowText); }

OutputDisclosureChevron::OutputDisclosureChevron(QWidget* parent) : QWidget(parent) {
  setFixedSize(kChevronBox, kChevronBox);
  // Lets clicks on the chevron through to the header button beneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void OutputDisclosureChevron::setAngle(double degrees) {
  angle_ = degrees;
  update();
}

void OutputDisclosureChevron::paintEvent(QPaintEvent*) {
  const QSize glyph(kOutputDisclosureChevronPixelSize, kOutputDisclosureChevronPixelSize);
  const QImage symbol =
      ui::SymbolImage::render("chevron.right", glyph, ui::toQColor(ui::QELNativeStyle::chromeSecondary()));
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  // The origin moves to the centre before the rotation, so the glyph turns about its own middle:
  // in the 10-pixel box that is (5, 5). Rotating first would swing it around the corner.
  painter.translate(width() / 2.0, height() / 2.0);
  painter.rotate(angle_);  // clockwise: 90 points down
  painter.drawImage(QPointF(-glyph.width() / 2.0, -glyph.height() / 2.0), symbol);
}

// Stores what `accessibility` reports and nothing that is painted here, hence no repaint.
void OutputDisclosureHeader::setState(const QString& title, const QString& value) {
  title_ = title;
  value_ = value;
}

ui::KitAccessibility OutputDisclosureHeader::accessibility() const {
  ui::KitAccessibility a;
  a.role = QAccessible::Button;
  a.name = title_;
  a.value = value_;
  a.pressable = true;
  return a;
}

// `fade_` is built with `content_` as its parent, and members are initialised in the order of
// their declaration, so `content_` must be declared first.
OutputDisclosure::OutputDisclosure(const QString& title, ui::Binding<bool> isExpanded, const QString& summary,
                                   OutputStatusState state, bool nested,
                                   const std::function<QList<QWidget*>()>& content, QWidget* parent)
    : QWidget(parent),
      titleText_(title),
      isExpanded_(std::move(isExpanded)),
      summaryText_(summary),
      state_(state),
      nested_(nested),
      layout_(new QVBoxLayout(this)),
      header_(new OutputDisclosureHeader),
      title_(new QLabel(title)),
      statusGroup_(new QWidget),
      dot_(new OutputStatusDot(state)),
      summary_(new QLabel),
      chevron_(new OutputDisclosureChevron),
      content_(new QWidget),
      fade_(new QGraphicsOpacityEffect(content_)) {
  ui::ensureKitInstalled();
  title_->setTextFormat(Qt::PlainText);
  summary_->setTextFormat(Qt::PlainText);
  // Inside the header button a label would draw in the button's text colour;
  // the look's colour is set as the window text.
  title_->setForegroundRole(QPalette::WindowText);
  summary_->setForegroundRole(QPalette::WindowText);
  // Clicks on the title or the status then go to the header button. The dot needs no entry,
  // because the attribute also covers the children of `statusGroup_`.
  for (QWidget* passive : {static_cast<QWidget*>(title_), static_cast<QWidget*>(summary_), statusGroup_})
    passive->setAttribute(Qt::WA_TransparentForMouseEvents);

  auto* group = new QHBoxLayout(statusGroup_);
  group->setContentsMargins(0, 0, 0, 0);
  group->setSpacing(kOutputDisclosureHeaderSpacing);
  group->addWidget(dot_, 0, Qt::AlignVCenter);
  group->addWidget(summary_, 0, Qt::AlignVCenter);

  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kOutputDisclosureHeaderSpacing);
  row->addWidget(title_, 0, Qt::AlignVCenter);
  // Pushes the status and the chevron to the trailing edge.
  row->addStretch(1);
  row->addWidget(statusGroup_, 0, Qt::AlignVCenter);
  row->addWidget(chevron_, 0, Qt::AlignVCenter);
  header_->setMinimumHeight(kOutputDisclosureHeaderMinimumHeight);
  header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  header_->setCursor(Qt::ArrowCursor);
  connect(header_, &QAbstractButton::clicked, this, &OutputDisclosure::toggle);

  auto* contentLayout = new QVBoxLayout(content_);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->setSpacing(kOutputDisclosureContentSpacing);
  // The function is called once, here, and the layout makes `content_` the parent of the widgets
  // it returns. An empty function or a null entry adds nothing.
  if (content)
    for (QWidget* view : content())
      if (view) contentLayout->addWidget(view);
  content_->setGraphicsEffect(fade_);
  // An enabled effect draws the content through an offscreen image, so `showProgress` switches it
  // on only while the progress is below 1.
  fade_->setEnabled(false);

  layout_->setSpacing(0);
  layout_->addWidget(header_);
  layout_->addWidget(content_);

  // Read before the two calls below, which both depend on `shownExpanded_`.
  shownExpanded_ = isExpanded_.get();
  restyle();
  showProgress(shownExpanded_ ? 1 : 0);
}

void OutputDisclosure::apply(const QString& summary, OutputStatusState state) {
  summaryText_ = summary;
  state_ = state;
  // Reads the binding again, so that a change made elsewhere than by a click is picked up here.
  shownExpanded_ = isExpanded_.get();
  restyle();
  showProgress(shownExpanded_ ? 1 : 0);
}

void OutputDisclosure::toggle() {
  isExpanded_.set(!isExpanded_.get());
  // Read back rather than assumed: if the binding keeps its old value, nothing is restyled or
  // animated.
  const bool expanded = isExpanded_.get();
  if (expanded == shownExpanded_) return;
  shownExpanded_ = expanded;
  restyle();
  // The animation's callback may run after this widget is gone; the guarded pointer is null by
  // then.
  QPointer<OutputDisclosure> self(this);
  // Starts from the current progress, so a click halfway turns back from there: closing at 0.4
  // runs from 0.4 to 0, without a jump to 1.
  ui::motionFor(*this).animate(
      {"output disclosure", kOutputDisclosureToggleSeconds, ui::MotionCurve::easeOut, progress_, expanded ? 1.0 : 0.0},
      [self](double progress) {
        if (self) self->showProgress(progress);
      });
}

void OutputDisclosure::restyle() {
  const OutputDisclosureLook look = outputDisclosureLook(nested_, shownExpanded_, state_, summaryText_.toStdString());
  layout_->setContentsMargins(0, look.topPadding, 0, 0);
  // The spacing follows the target state, so on closing the gap goes at once while the content is
  // still fading.
  layout_->setSpacing(shownExpanded_ ? look.spacing : 0);
  styleLabel(*title_, look.titleFont, look.titleColor);
  styleLabel(*summary_, ui::systemFont(kOutputDisclosureSummaryPixelSize), ui::QELNativeStyle::chromeSecondary());
  summary_->setText(summaryText_);
  statusGroup_->setVisible(look.showsStatusGroup);
  dot_->apply(state_);
  dot_->setVisible(look.showsDot);
  summary_->setVisible(look.showsSummary);
  header_->setState(titleText_, QString::fromUtf8(look.accessibilityValue));
}

void OutputDisclosure::showProgress(double progress) {
  progress_ = progress;
  // Progress 0 points right, 0.5 gives 45 degrees and 1 gives 90, pointing down.
  chevron_->setAngle(90 * progress);
  // The content enters as soon as it starts opening and leaves once fully closed.
  content_->setVisible(shownExpanded_ || progress > 0);
  // On closing, progress 0.3 shows the content at opacity 0.3, and 0 hides it because
  // `shownExpanded_` is already false. At 1 the effect is switched off and its opacity put back to
  // 1.
  const bool fading = progress < 1;
  fade_->setEnabled(fading);
  fade_->setOpacity(fading ? progress : 1);
}

void OutputDisclosure::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Sent on each show event, so again when the section is hidden and shown once more.
  Q_EMIT appeared();
}

}  // namespace qel::app
