/*
 * Lays the statistics out as positioned text lines and paints them with an outline. Construction,
 * a changed field set and a resize each run relayout(), which takes the lines from statsPanel(),
 * measures and stacks them into lines_, and emits the column's extent when it changed.
 * paintEvent() only draws what relayout() stored, so new input has to pass through relayout() to
 * appear. One child widget per line, in the order of lines_, carries its text to assistive
 * technologies.
 */
#include "ui/overlays/stats_overlay_view.hpp"

#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <algorithm>
#include <cmath>

#include "ui/kit/kit_paint.hpp"
#include "ui/overlays/overlay_glyphs.hpp"
#include "ui/kit/qt_text.hpp"

namespace qel::ui {

namespace {

// One line of the column to assistive technologies: a row reads its label
// and value together. Paints nothing; the overlay draws the text.
class StatsAccessibleLine : public QWidget, public KitAccessible {
 public:
  explicit StatsAccessibleLine(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
  void setName(const QString& name) { name_ = name; }
  KitAccessibility accessibility() const override {
    KitAccessibility a;
    a.role = QAccessible::StaticText;
    a.name = name_;
    return a;
  }

 private:
  QString name_;
};

}  // namespace

// Origins and bounds are relative to the column, so painting and the accessible rows each add
// columnRect().topLeft(). Every line has a value.
struct StatsOverlayView::LaidLine {
  std::unique_ptr<QTextLayout> label;  // rows only
  std::unique_ptr<QTextLayout> value;
  QPointF labelOrigin;
  QPointF valueOrigin;
  QColor labelColor;
  QColor valueColor;
  QRectF bounds;  // in the column's coordinates
};

// Packs the values into StatsOverlayFields by position, so their order has to match the struct's
// members. Neighbours often share a type, and swapping two of those would still compile.
StatsOverlayView::StatsOverlayView(StatsRole role, std::shared_ptr<const core::DiagnosticReport> report,
                                   std::optional<std::string> timecode, std::optional<std::int64_t> viewerCount,
                                   std::optional<std::string> signalResolution, std::optional<std::string> signalFPS,
                                   std::optional<std::string> hdrMode, std::optional<std::string> colorPrimaries,
                                   std::optional<std::string> transferFunction, std::optional<std::string> colorMatrix,
                                   std::optional<std::string> signalRange, std::optional<std::string> encodingCodec,
                                   std::optional<std::int64_t> encodeBitDepth, std::optional<std::string> encodeChroma,
                                   std::optional<std::int64_t> audioChannels,
                                   std::optional<std::int64_t> audioSampleRate, std::optional<std::string> audioCodec,
                                   std::optional<std::string> transportTier, std::optional<std::string> pipelineStatus,
                                   QWidget* parent)
    : StatsOverlayView(
          role, std::move(report),
          StatsOverlayFields{std::move(timecode), viewerCount, std::move(signalResolution), std::move(signalFPS),
                             std::move(hdrMode), std::move(colorPrimaries), std::move(transferFunction),
                             std::move(colorMatrix), std::move(signalRange), std::move(encodingCodec), encodeBitDepth,
                             std::move(encodeChroma), audioChannels, audioSampleRate, std::move(audioCodec),
                             std::move(transportTier), std::move(pipelineStatus)},
          parent) {}

StatsOverlayView::StatsOverlayView(StatsRole role, std::shared_ptr<const core::DiagnosticReport> report,
                                   StatsOverlayFields fields, QWidget* parent)
    : QWidget(parent), role_(role), report_(std::move(report)), fields_(std::move(fields)) {
  ensureKitInstalled();
  // Read-only: clicks reach the picture and controls below.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // The first statsSizeChanged goes out here, before a caller can connect to it; sizeValue() holds
  // that extent afterwards.
  relayout();
}

// Defaulted here because destroying lines_ needs LaidLine and QTextLayout to be complete types.
StatsOverlayView::~StatsOverlayView() = default;

void StatsOverlayView::setFields(const StatsOverlayFields& fields) {
  if (fields == fields_) return;
  fields_ = fields;
  relayout();
}

QRectF StatsOverlayView::columnRect() const {
  return {kStatsLeadingPadding, kStatsTopPadding, panel_.width, columnHeight_};
}

bool StatsOverlayView::touch() const { return lookValue<TouchControlsKey>(*this); }

// Touch metrics change nothing in the panel.
void StatsOverlayView::lookChanged() {}

KitAccessibility StatsOverlayView::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Grouping;
  a.name = QStringLiteral("Stream statistics");
  return a;
}

// Reflects the last relayout(). Rounding up keeps a fraction from being cut: a column 100.5 high
// under the 38 pt top padding hints 139.
QSize StatsOverlayView::sizeHint() const {
  const StatsPanelSize extent = statsPanelExtent(panel_.width, columnHeight_);
  return {static_cast<int>(std::ceil(extent.width)), static_cast<int>(std::ceil(extent.height))};
}

void StatsOverlayView::resizeEvent(QResizeEvent*) { relayout(); }

void StatsOverlayView::relayout() {
  panel_ = statsPanel(role_, report_.get(), fields_, width(), height());
  lines_.clear();
  const double width = panel_.width;
  const double valueX = kStatsRowLabelWidth + kStatsRowSpacing;
  // The top of the next line. Gaps go only between blocks and between lines of a block, so one
  // block of two lines, each 14 high, ends at 28 plus kStatsBlockSpacing, with nothing trailing.
  double y = 0;
  for (std::size_t b = 0; b < panel_.blocks.size(); ++b) {
    if (b > 0) y += panel_.spacing;
    const auto& block = panel_.blocks[b];
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (i > 0) y += kStatsBlockSpacing;
      const StatsLine& line = block[i];
      const QFont font = toQFont(line.font);
      LaidLine laid;
      laid.valueColor = toQColor(line.color);
      double height = 0;
      if (line.kind == StatsLineKind::row) {
        laid.label = layoutOverlayText(ui::qtText(line.label), font, kStatsRowLabelWidth, false);
        laid.value = layoutOverlayText(ui::qtText(line.text), font, width - valueX, line.singleLine);
        laid.labelOrigin = QPointF(0, y);
        laid.valueOrigin = QPointF(valueX, y);
        laid.labelColor = toQColor(srgbWhite(0.7));
        // Label and value are laid out separately, so the taller one sets the row's height: a
        // label 28 high beside a value of 14 moves the next line down by 28.
        height = std::max(layoutHeight(*laid.label), layoutHeight(*laid.value));
      } else {
        laid.value = layoutOverlayText(ui::qtText(line.text), font, width, line.singleLine);
        laid.valueOrigin = QPointF(0, y);
        height = layoutHeight(*laid.value);
      }
      laid.bounds = QRectF(0, y, width, height);
      lines_.push_back(std::move(laid));
      y += height;
    }
  }
  columnHeight_ = y;
  // Pairs panel_ with lines_ by index, so both must come from the same pass. The repaint is
  // requested before the early return below because text can change while the extent stays equal.
  updateAccessibleRows();
  update();

  const StatsPanelSize extent = statsPanelExtent(panel_.width, columnHeight_);
  // emitted_ lets the first extent out whatever sizeValue_ starts as. The value is stored before
  // the signal, so a slot that calls sizeValue() reads the new one.
  if (emitted_ && extent == sizeValue_) return;
  emitted_ = true;
  sizeValue_ = extent;
  Q_EMIT statsSizeChanged(extent);
}

void StatsOverlayView::updateAccessibleRows() {
  std::size_t index = 0;
  const QPointF origin = columnRect().topLeft();
  for (const auto& block : panel_.blocks)
    for (const StatsLine& line : block) {
      // Rows are reused by position and created only when the lines outnumber them.
      if (index == accessibleRows_.size()) {
        auto* row = new StatsAccessibleLine(this);
        // A child created once its parent is visible stays hidden until it is shown explicitly.
        row->show();
        accessibleRows_.push_back(row);
      }
      auto* row = static_cast<StatsAccessibleLine*>(accessibleRows_[index]);
      row->setName(ui::qtText(line.accessibilityLabel));
      // Moves the line from column to overlay coordinates and rounds outward, so the whole-pixel
      // geometry covers all of it.
      row->setGeometry(lines_[index].bounds.translated(origin).toAlignedRect());
      ++index;
    }
  // Surplus rows sit at the end when the line count drops. Deleting one also removes it from the
  // overlay's children.
  while (accessibleRows_.size() > index) {
    delete accessibleRows_.back();
    accessibleRows_.pop_back();
  }
}

void StatsOverlayView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::TextAntialiasing, true);
  const QPointF origin = columnRect().topLeft();
  // The four hard shadows: a thin black outline around every glyph, so the
  // white text reads over any picture. Half a point is one pixel on a
  // doubled display; on a plain one a half-pixel shadow blurs into the
  // glyph and leaves no outline, so it is never less than a pixel.
  const double d = std::max(kStatsOutlineOffset, 1.0 / std::max(devicePixelRatioF(), 1.0));
  const QColor outline = toQColor(srgbBlack(kStatsOutlineOpacity));
  for (const LaidLine& line : lines_) {
    // Only rows have a label; for other kinds the pointer is null. The four offsets place the
    // outline right, left, below and above.
    if (line.label)
      paintGlyphRuns(painter, *line.label, origin + line.labelOrigin, line.labelColor,
                     {{d, 0}, {-d, 0}, {0, d}, {0, -d}}, outline);
    paintGlyphRuns(painter, *line.value, origin + line.valueOrigin, line.valueColor, {{d, 0}, {-d, 0}, {0, d}, {0, -d}},
                   outline);
  }
}

}  // namespace qel::ui
