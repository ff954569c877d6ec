/*
 * Builds a row of buttons, swatches and a slider whose clicks write the colour, width and tool
 * bindings. Buttons and swatches ask the bindings while they paint, so what is lit follows the
 * bound values and refresh() mostly has to ask for repaints; the slider alone holds a copy, which
 * refresh() sets again. A control writes its binding first and emits selectionChanged() last, so
 * listeners read the new value. Moves, resizes and shows are reported through frameChanged().
 */
#include "app/widgets/conference/drawing_toolbar.hpp"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QSlider>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ui/kit/symbol_image.hpp"

namespace qel::app {

namespace {

using conference::DrawingTool;
using conference::StrokeColor;

constexpr int kItemSpacing = 10;
constexpr int kToolFrame = 28;
constexpr int kSwatchSide = 14;
constexpr int kSwatchRingReach = 3;
constexpr int kSliderWidth = 80;

QColor whiteAt(double opacity) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity)); }

// A symbol in a frame: the tool buttons (28 × 28, lit when selected), undo
// and clear (their natural size) and dismiss (28 × 28).
class DrawingSymbolButton final : public QAbstractButton {
 public:
  DrawingSymbolButton(std::string_view symbol, int symbolPixels, QSize frame, std::function<bool()> selected,
                      double idleOpacity, QWidget* parent)
      : QAbstractButton(parent),
        symbol_(symbol),
        symbolPixels_(symbolPixels),
        selected_(std::move(selected)),
        idleOpacity_(idleOpacity) {
    setFixedSize(frame);
    setCursor(Qt::ArrowCursor);
    // The symbol is all it says, to the eye and to accessibility alike.
    setAccessibleName(QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // The undo, clear and dismiss buttons are built without a test, so they are never lit and keep
    // their idle opacity.
    const bool selected = selected_ && selected_();
    if (selected) painter.fillRect(rect(), whiteAt(0.15));
    // Rendered in device pixels and drawn in logical ones: a 14-point symbol at ratio 2 is a
    // 28-pixel image, which stays sharp.
    const QImage image = ui::SymbolImage::render(symbol_, QSize(symbolPixels_, symbolPixels_) * devicePixelRatioF(),
                                                 selected ? whiteAt(1) : whiteAt(idleOpacity_));
    const QSizeF drawn(symbolPixels_, symbolPixels_);
    painter.drawImage(QRectF(QPointF((width() - drawn.width()) / 2, (height() - drawn.height()) / 2), drawn), image);
  }

 private:
  // A view, not a copy: the symbol's characters must outlive the button. The string literals
  // passed in this toolbar do.
  std::string_view symbol_;
  int symbolPixels_;
  std::function<bool()> selected_;
  double idleOpacity_;
};

// A 14-point square of the palette colour; a white ring 3 points beyond it
// marks the selected colour.
class DrawingColorSwatch final : public QAbstractButton {
 public:
  DrawingColorSwatch(StrokeColor color, std::function<bool()> selected, QWidget* parent)
      : QAbstractButton(parent), color_(color), selected_(std::move(selected)) {
    // Room for the ring on both sides: 14 + 2 * 3 = 20, so selecting a swatch never changes the
    // row's layout.
    setFixedSize(kSwatchSide + 2 * kSwatchRingReach, kSwatchSide + 2 * kSwatchRingReach);
    setCursor(Qt::ArrowCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Painted with alpha 1 whatever the palette colour carries.
    painter.fillRect(QRect(kSwatchRingReach, kSwatchRingReach, kSwatchSide, kSwatchSide),
                     QColor::fromRgbF(color_.r, color_.g, color_.b, 1));
    if (selected_()) {
      painter.setPen(QPen(Qt::white, 1));
      // A one-wide pen is centred on its path; the half-point inset keeps the line wholly inside
      // the widget, here from 0.5 to 19.5.
      painter.drawRect(QRectF(0.5, 0.5, width() - 1, height() - 1));
    }
  }

 private:
  StrokeColor color_;
  std::function<bool()> selected_;
};

class DrawingDivider final : public QWidget {
 public:
  explicit DrawingDivider(QWidget* parent) : QWidget(parent) { setFixedSize(1, 20); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), whiteAt(0.15)); }
};

}  // namespace

std::string_view DrawingToolbar::toolSymbol(DrawingTool tool) {
  switch (tool) {
    case DrawingTool::pen: return "pencil";
    case DrawingTool::line: return "line.diagonal";
    case DrawingTool::arrow: return "arrow.up.right";
    case DrawingTool::rectangle: return "rectangle";
    case DrawingTool::circle: return "circle";
    case DrawingTool::eraser: return "eraser";
    case DrawingTool::pointer: return "cursorarrow.rays";
    case DrawingTool::laser: return "sparkles";
  }
  // Reached only by a value that is none of the cases above.
  return "pencil";
}

// An exact comparison: a colour that differs slightly from the palette marks no swatch.
bool DrawingToolbar::swatchIsSelected(const StrokeColor& swatch, const StrokeColor& selected) {
  return swatch.r == selected.r && swatch.g == selected.g && swatch.b == selected.b;
}

DrawingToolbar::DrawingToolbar(ui::Binding<StrokeColor> color, ui::Binding<float> width, ui::Binding<DrawingTool> tool,
                               bool canClear, std::function<void()> onClear, std::function<void()> onUndo,
                               std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent), color_(std::move(color)), width_(std::move(width)), tool_(std::move(tool)) {
  setObjectName("player.drawing-toolbar");
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 6, 12, 6);
  row->setSpacing(kItemSpacing);
  // Holds the strip at its layout's size, so showing or hiding the clear button resizes it and
  // frameChanged() follows from resizeEvent().
  row->setSizeConstraint(QLayout::SetFixedSize);

  for (const DrawingTool each : toolOrder) {
    auto* button = new DrawingSymbolButton(
        toolSymbol(each), 14, QSize(kToolFrame, kToolFrame), [this, each] { return tool_.get() == each; }, 0.5, this);
    connect(button, &QAbstractButton::clicked, this, [this, each] {
      tool_.set(each);
      refresh();
      Q_EMIT selectionChanged();
    });
    // Filled in the order of toolOrder; toolButton() relies on both having the same indexes.
    toolButtons_.push_back(button);
    row->addWidget(button, 0, Qt::AlignVCenter);
  }
  row->addWidget(new DrawingDivider(this), 0, Qt::AlignVCenter);
  for (const auto& [label, swatchColor] : palette) {
    (void)label;  // names the swatch in the list only
    auto* swatch = new DrawingColorSwatch(
        swatchColor, [this, swatchColor] { return swatchIsSelected(swatchColor, color_.get()); }, this);
    connect(swatch, &QAbstractButton::clicked, this, [this, swatchColor] {
      // Writes alpha 1, so choosing a swatch also makes a translucent colour opaque.
      color_.set(StrokeColor{swatchColor.r, swatchColor.g, swatchColor.b, 1});
      refresh();
      Q_EMIT selectionChanged();
    });
    swatches_.push_back(swatch);
    row->addWidget(swatch, 0, Qt::AlignVCenter);
  }
  row->addWidget(new DrawingDivider(this), 0, Qt::AlignVCenter);

  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setRange(kMinimumWidth, kMaximumWidth);
  slider_->setSingleStep(1);
  slider_->setPageStep(1);
  slider_->setFixedWidth(kSliderWidth);
  slider_->setCursor(Qt::ArrowCursor);
  connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    // No write and no signal when the binding already holds this value.
    if (static_cast<float>(value) == width_.get()) return;
    width_.set(static_cast<float>(value));
    Q_EMIT selectionChanged();
  });
  row->addWidget(slider_, 0, Qt::AlignVCenter);
  row->addWidget(new DrawingDivider(this), 0, Qt::AlignVCenter);

  // Makes one of the plain buttons at the end of the row. The action is moved into the click
  // handler, and an empty one leaves a button that does nothing.
  const auto actionButton = [this, row](std::string_view symbol, QSize frame, std::function<void()> action) {
    auto* button = new DrawingSymbolButton(symbol, 12, frame, nullptr, 0.7, this);
    connect(button, &QAbstractButton::clicked, this, [action = std::move(action)] {
      if (action) action();
    });
    row->addWidget(button, 0, Qt::AlignVCenter);
    return button;
  };
  undo_ = actionButton("arrow.uturn.backward", QSize(16, 16), std::move(onUndo));
  clear_ = actionButton("trash", QSize(16, 16), std::move(onClear));
  // Without the action, dismissDivider_ and dismiss_ stay null.
  if (onDismiss) {
    dismissDivider_ = new DrawingDivider(this);
    row->addWidget(dismissDivider_, 0, Qt::AlignVCenter);
    dismiss_ = actionButton("xmark", QSize(kToolFrame, kToolFrame), std::move(onDismiss));
  }
  // Both calls need the controls built above: setCanClear() uses clear_, refresh() uses slider_.
  setCanClear(canClear);
  refresh();
}

void DrawingToolbar::setCanClear(bool canClear) { clear_->setVisible(canClear); }

void DrawingToolbar::refresh() {
  // Turns the bound width into a slider step: 2.5 becomes 3, 25 becomes 20, and NaN or infinity
  // becomes 1. The test for finite values comes first because lround() has no defined result for
  // NaN.
  const float width = width_.get();
  const int step = std::isfinite(width)
                       ? static_cast<int>(std::lround(std::clamp<double>(width, kMinimumWidth, kMaximumWidth)))
                       : kMinimumWidth;
  // Without the blocker, setValue() would run the valueChanged handler, which would write the
  // rounded step back over the bound width, for example 3 over 2.5.
  const QSignalBlocker quiet(slider_);
  slider_->setValue(step);
  update();
  // The selection is read inside the children's paintEvent(), so they must repaint to show a
  // changed binding.
  for (QWidget* child : findChildren<QWidget*>()) child->update();
}

// Finds the button by its index in toolOrder. A tool that is not offered there, such as the line,
// throws.
QAbstractButton& DrawingToolbar::toolButton(DrawingTool tool) const {
  for (std::size_t i = 0; i < toolOrder.size(); ++i) {
    if (toolOrder[i] == tool) return *toolButtons_[i];
  }
  throw std::out_of_range("the toolbar does not offer this tool");
}

std::vector<QWidget*> DrawingToolbar::shownItems() const {
  std::vector<QWidget*> items;
  for (int i = 0; i < layout()->count(); ++i) {
    QWidget* item = layout()->itemAt(i)->widget();
    // isHidden() looks at the item's own state, so the list is right even before the strip itself
    // is on screen.
    if (item && !item->isHidden()) items.push_back(item);
  }
  return items;
}

void DrawingToolbar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The fill is slightly translucent, so the picture shows through faintly.
  painter.fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.85F));
  painter.setPen(QPen(whiteAt(0.18), 1));
  painter.drawRect(QRectF(0.5, 0.5, width() - 1, height() - 1));
}

// A move changes the frame as much as a resize does: the place where the canvas must not draw has
// to follow.
void DrawingToolbar::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  Q_EMIT frameChanged();
}

void DrawingToolbar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Q_EMIT frameChanged();
}

void DrawingToolbar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The bindings may have changed while the strip was hidden.
  refresh();
  Q_EMIT frameChanged();
}

// The strip keeps every press, move and release that reaches it, so none
// travels on to the views beneath.
void DrawingToolbar::mousePressEvent(QMouseEvent* event) { event->accept(); }
void DrawingToolbar::mouseMoveEvent(QMouseEvent* event) { event->accept(); }
void DrawingToolbar::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

}  // namespace qel::app
