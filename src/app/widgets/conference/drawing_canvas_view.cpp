/*
 * Feeds mouse events to the input object and paints that object's local stroke together with the
 * strokes of the last applied state. The mouse handlers change the input and ask for update(); the
 * drawing itself happens in paintEvent(). Handlers and painting alike build a new Frame from the
 * bindings, so size, colour, width and tool are those of the moment. apply() replaces the state,
 * sets the error label and decides whether the fade timer has to run; the timer's own tick stops
 * it again once nothing fades.
 */
#include "app/widgets/conference/drawing_canvas_view.hpp"

#include <QtGui/QFontDatabase>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <algorithm>

namespace qel::app {

namespace {

constexpr int kFadeFrameMilliseconds = 16;
constexpr int kBannerOuterPadding = 8;

CanvasPoint canvasPoint(const QMouseEvent& event) { return {event.position().x(), event.position().y()}; }

}  // namespace

DrawingCanvasView::DrawingCanvasView(DrawingIntents intents, std::string localAuthorId,
                                     ui::Binding<conference::StrokeColor> color, ui::Binding<float> width,
                                     ui::Binding<conference::DrawingTool> tool,
                                     ui::Binding<ui::PlaneRect> toolbarExclusion, double videoAspectRatio,
                                     bool isEditable, QWidget* parent)
    : QWidget(parent),
      color_(std::move(color)),
      width_(std::move(width)),
      tool_(std::move(tool)),
      toolbarExclusion_(std::move(toolbarExclusion)),
      videoAspectRatio_(canvasAspectRatio(videoAspectRatio)),
      input_(std::move(localAuthorId), std::move(intents), platform::SystemClocks::instance()),
      banner_(new QLabel(this)) {
  setObjectName("player.drawing-canvas");
  setAttribute(Qt::WA_NoSystemBackground);
  // Without tracking, Qt sends moves only while a button is held, and the input's hover position
  // would not follow a free mouse.
  setMouseTracking(true);
  input_.observeTool(tool_.get());

  fadeTimer_.setInterval(kFadeFrameMilliseconds);
  connect(&fadeTimer_, &QTimer::timeout, this, [this] {
    update();
    updateFadeTimer();
  });

  banner_->setObjectName("player.drawing-canvas.error");
  // The room's error descriptions are shown as they are, never as markup.
  banner_->setTextFormat(Qt::PlainText);
  // The label lies over the canvas; letting the mouse through means a drag can start on it.
  banner_->setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(10);
  font.setWeight(QFont::Medium);
  banner_->setFont(font);
  banner_->setStyleSheet("QLabel { color: white; background-color: rgba(255, 0, 0, 199); padding: 5px 8px; }");
  banner_->hide();

  setEditable(isEditable);
}

void DrawingCanvasView::apply(const DrawingViewState& state) {
  // Compared before the assignment below, after which both sides would be equal.
  const bool changed = !(state == state_);
  state_ = state;
  if (state_.lastError) {
    banner_->setText(QString::fromStdString(*state_.lastError));
    banner_->setAccessibleName(banner_->text());
    banner_->show();
    // Comes after show(), because placeBanner() returns at once for a hidden label.
    placeBanner();
  } else {
    banner_->hide();
  }
  if (changed) update();
  updateFadeTimer();
}

// The second half of the test lets a first call with false through: the mouse attribute starts
// unset, so "false != false" fails and the attribute and cursor still get set.
void DrawingCanvasView::setEditable(bool editable) {
  // Every snapshot sets it again: only a change may end a drag.
  if (editable == input_.isEditable() && testAttribute(Qt::WA_TransparentForMouseEvents) != editable) return;
  input_.setEditable(editable);
  dragStart_.reset();
  setAttribute(Qt::WA_TransparentForMouseEvents, !editable);
  setCursor(editable ? Qt::CrossCursor : Qt::ArrowCursor);
  update();
}

void DrawingCanvasView::setVideoAspectRatio(double aspectRatio) {
  // The fitted ratios are compared, so two raw values that canvasAspectRatio() maps to the same
  // number cause no repaint.
  const double fitted = canvasAspectRatio(aspectRatio);
  if (fitted == videoAspectRatio_) return;
  videoAspectRatio_ = fitted;
  update();
}

void DrawingCanvasView::toolChanged() {
  input_.observeTool(tool_.get());
  update();
}

DrawingCanvasInput::Frame DrawingCanvasView::frame() const {
  const ui::PlaneRect exclusion = toolbarExclusion_.get();
  return {.size = {.width = static_cast<double>(width()), .height = static_cast<double>(height())},
          .videoAspectRatio = videoAspectRatio_,
          .color = color_.get(),
          .width = width_.get(),
          .tool = tool_.get(),
          .toolbarExclusion = {exclusion.x, exclusion.y, exclusion.width, exclusion.height}};
}

// Uses the clock that came with the state when there is one, so the marks' opacity is worked out
// in that clock's time; otherwise the system's.
platform::MonotonicClock::time_point DrawingCanvasView::now() const {
  const platform::Clocks& clocks = state_.clocks ? *state_.clocks : platform::SystemClocks::instance();
  return clocks.monotonicNow();
}

void DrawingCanvasView::updateFadeTimer() {
  const auto at = now();
  const bool fading = std::ranges::any_of(*state_.inProgress, [at](const DrawingProgressMark& mark) {
    return conference::isTransient(mark.stroke.tool) && DrawingCanvasLayer::markOpacity(mark, at) > 0;
  });
  // start() on a running timer begins its interval anew, so states arriving faster than every 16
  // ms would keep putting off the tick.
  if (fading && !fadeTimer_.isActive()) fadeTimer_.start();
  if (!fading) fadeTimer_.stop();
}

void DrawingCanvasView::paintEvent(QPaintEvent*) {
  const DrawingCanvasInput::Frame current = frame();
  // Also catches a tool binding that changed without a call to toolChanged().
  input_.observeTool(current.tool);
  const auto local = input_.isEditable() ? input_.localStroke(current) : std::nullopt;
  const QImage& drawing = layer_.render(size(), videoAspectRatio_, state_, now(), local);
  if (drawing.isNull()) return;
  QPainter painter(this);
  painter.drawImage(0, 0, drawing);
}

void DrawingCanvasView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeBanner();
}

void DrawingCanvasView::placeBanner() {
  // isHidden() tells whether the label itself was hidden, so a label shown in a window not yet on
  // screen is still placed.
  if (banner_->isHidden()) return;
  // A view 200 wide leaves 184 for the label; one narrower than 16 gives 0, not a negative width.
  // The limit must be set before adjustSize(), which measures within it.
  const int available = std::max(0, width() - 2 * kBannerOuterPadding);
  banner_->setMaximumWidth(available);
  banner_->adjustSize();
  const QSize size = banner_->size();
  banner_->move((width() - size.width()) / 2, height() - kBannerOuterPadding - size.height());
}

void DrawingCanvasView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  dragStart_ = canvasPoint(*event);
  // Start and current point are the same, so a press without any movement already reaches the
  // input as a drag.
  input_.dragChanged(*dragStart_, *dragStart_, frame());
  update();
}

void DrawingCanvasView::mouseMoveEvent(QMouseEvent* event) {
  const DrawingCanvasInput::Frame current = frame();
  // Needs both a recorded press and the button still down: after setEditable() has cleared the
  // start, further moves of the same drag only hover.
  if (dragStart_ && (event->buttons() & Qt::LeftButton)) input_.dragChanged(*dragStart_, canvasPoint(*event), current);
  input_.hover(canvasPoint(*event), current);
  update();
}

void DrawingCanvasView::mouseReleaseEvent(QMouseEvent* event) {
  // A release whose press was not recorded, or was forgotten by setEditable() in mid-drag, ends
  // nothing.
  if (event->button() != Qt::LeftButton || !dragStart_) return;
  dragStart_.reset();
  input_.dragEnded(frame());
  update();
}

void DrawingCanvasView::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  input_.hover(std::nullopt, frame());
  update();
}

}  // namespace qel::app
