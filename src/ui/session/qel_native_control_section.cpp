/*
 * Draws a titled header over a block of widgets and shows or hides that block according to a
 * shared text selection. A click on the header runs toggle, which writes the selection and then
 * notifies its followers; apply reads the selection back and sets title colour, summary, sign and
 * content to match. The open state is derived from the selection, and the state last shown is
 * cached so that repeated calls do no work.
 */
#include "ui/session/qel_native_control_section.hpp"

#include <QtCore/QPointer>
#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QGraphicsEffect>
#include <QtWidgets/QLabel>

#include "ui/core/kit/look_switches.hpp"
#include "ui/core/session/qel_native_style.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"
#include "ui/session/scroll_view_reader.hpp"
#include "ui/ui.hpp"

namespace qel::ui {
namespace {

const QString minusSign = QString(QChar(0x2212));
const QString plusSign = QStringLiteral("+");

void setTextColor(QWidget& widget, const QColor& color) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, color);
  widget.setPalette(palette);
}

QLabel* plainLabel(const QFont& font) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  return label;
}

// Lies over the top edge of its section; clicks pass through.
class SectionHairline final : public QWidget {
 public:
  SectionHairline() { setAttribute(Qt::WA_TransparentForMouseEvents); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), toQColor(srgbWhite(0.08)));
  }
};

}  // namespace

void ControlSectionHeader::setState(const QString& title, bool expanded) {
  title_ = title;
  expanded_ = expanded;
}

// Reports the state that apply last handed to setState, so assistive tools read the same state as
// the one drawn.
KitAccessibility ControlSectionHeader::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Button;
  a.name = title_;
  a.value = expanded_ ? "Expanded" : "Collapsed";
  a.pressable = true;
  return a;
}

OneLineLabel::OneLineLabel(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void OneLineLabel::setText(const QString& text) {
  // One line: breaks of any kind become spaces.
  QString line = text;
  for (QChar& c : line)
    if (c == '\n' || c == '\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = ' ';
  // Compared after the breaks are replaced, so setting "a\nb" over "a b" costs no new layout or
  // repaint.
  if (line == text_) return;
  text_ = line;
  updateGeometry();
  update();
}

QString OneLineLabel::shownText() const { return QFontMetrics(font()).elidedText(text_, Qt::ElideRight, width()); }

void OneLineLabel::setColor(const QColor& color) { setTextColor(*this, color); }

QSize OneLineLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  return {text_.isEmpty() ? 0 : metrics.horizontalAdvance(text_), metrics.height()};
}

// A minimum width of zero lets the row squeeze the label, which shownText then elides, instead of
// forcing the section wider.
QSize OneLineLabel::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void OneLineLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

// The child widgets start without a parent; the layouts set on header_, content_ and the section
// adopt them, and the hairline gets its parent by hand. fade_ is built on content_, so content_
// must stay declared before it in the class.
QELNativeControlSection::QELNativeControlSection(const QString& title, const QString& summary,
                                                 Binding<std::string> selection,
                                                 const std::function<QList<QWidget*>()>& content, QWidget* parent)
    : QWidget(parent),
      title_(title),
      selection_(std::move(selection)),
      header_(new ControlSectionHeader),
      titleLabel_(plainLabel(toQFont(systemFont(13, FontWeight::medium)))),
      summary_(new OneLineLabel),
      sign_(plainLabel(toQFont(systemFont(15)))),
      content_(new QWidget),
      fade_(new QGraphicsOpacityEffect(content_)),
      hairline_(new SectionHairline) {
  ensureKitInstalled();
  ScrollViewReader::setIdentifier(*this, title_);

  titleLabel_->setText(title_);
  summary_->setFont(toQFont(systemFont(12)));
  summary_->setText(summary);
  summary_->setColor(toQColor(QELNativeStyle::chromeSecondary()));
  QFont signFont = sign_->font();
  signFont.setWeight(QFont::Light);
  sign_->setFont(signFont);
  sign_->setFixedWidth(signWidth);
  sign_->setAlignment(Qt::AlignCenter);
  setTextColor(*sign_, toQColor(QELNativeStyle::chromeSecondary()));

  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(headerSpacing);
  row->addWidget(titleLabel_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  row->addWidget(summary_, 0, Qt::AlignVCenter);
  row->addWidget(sign_, 0, Qt::AlignVCenter);
  header_->setMinimumHeight(headerMinimumHeight);
  header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  header_->setCursor(Qt::ArrowCursor);
  connect(header_, &QAbstractButton::clicked, this, &QELNativeControlSection::toggle);

  auto* stack = new QVBoxLayout(content_);
  stack->setContentsMargins(0, contentTop, 0, contentBottom);
  stack->setSpacing(contentSpacing);
  if (content)
    for (QWidget* view : content())
      if (view) stack->addWidget(view);
  setLookValue<SectionContentOnlyKey>(*content_, true);
  content_->setGraphicsEffect(fade_);
  // Off until toggle fades the block in: an enabled opacity effect starts at Qt's default of 0.7
  // and would dim the content.
  fade_->setEnabled(false);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(header_);
  column->addWidget(content_);
  hairline_->setParent(this);
  hairline_->raise();

  apply();
}

// Compares plain text, so sections bound to one selection need distinct titles; two with the same
// title would open and close together.
bool QELNativeControlSection::isExpanded() const { return QString::fromStdString(selection_.get()) == title_; }

void QELNativeControlSection::toggle() {
  // With "A" selected, toggling section A empties the selection, while toggling B writes "B" and
  // so closes A as well.
  selection_.set(isExpanded() ? std::string() : title_.toStdString());
  notifySelectionFollowers(*this);
  // Asks the selection again after the notice, so the fade runs only if the section really ended
  // up open. Closing has no fade.
  if (!isExpanded()) return;
  // The animation holds only a guarded pointer, so steps that come after the section is deleted do
  // nothing.
  QPointer<QELNativeControlSection> self(this);
  motionFor(*this).animate({"control section", toggleSeconds, MotionCurve::easeOut, 0, 1}, [self](double progress) {
    if (!self) return;
    // Half way the block is drawn at opacity 0.5; at progress 1 the effect is switched off and the
    // block paints directly.
    self->fade_->setEnabled(progress < 1);
    self->fade_->setOpacity(progress);
  });
}

void QELNativeControlSection::apply() {
  const bool expanded = isExpanded();
  // shownExpanded_ is empty before the first call, so the constructor's call sets up the widgets
  // in either state; later calls go on only when the state differs.
  if (shownExpanded_ == expanded) return;
  shownExpanded_ = expanded;
  header_->setState(title_, expanded);
  setTextColor(*titleLabel_, expanded ? Qt::white : toQColor(QELNativeStyle::chromePrimary()));
  summary_->setVisible(!expanded);
  sign_->setText(expanded ? minusSign : plusSign);
  content_->setVisible(expanded);
  if (!expanded) fade_->setEnabled(false);
}

void QELNativeControlSection::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // No layout holds the hairline, so its width has to follow the section here.
  hairline_->setGeometry(0, 0, width(), 1);
  hairline_->raise();
}

}  // namespace qel::ui
