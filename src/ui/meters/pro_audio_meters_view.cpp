/*
 * Holds the meter values in a model and stacks a waiting line, the channel row, the readouts and
 * the loudness bars from the model's answers. The constructor, apply(), setDisplayMode() and a
 * resize all end in relayout(), which reads the whole model again, so there is no partial update.
 * That pass also measures the content, which sizeHint() hands to the parent layout.
 */
#include "ui/meters/pro_audio_meters_view.hpp"

#include <algorithm>
#include <cmath>

#include "ui/meters/loudness_meter_bars.hpp"
#include "ui/meters/meter_channel_row.hpp"
#include "ui/meters/meter_readout_row.hpp"

namespace qel::ui {

namespace {

namespace PM = ProAudioMetersMetrics;

// Rounds to the nearest pixel after clamping, so a negative length gives 0 and a huge one still
// fits an int: 12.5 gives 13, -3 gives 0.
int wholeLength(double length) { return static_cast<int>(std::lround(std::clamp(length, 0.0, 1e6))); }

MeterReadout proWaitingReadout(const KitFont& font) {
  return {"Waiting for audio", srgbWhite(0.75), font, "", {}, font, "Waiting for audio", ""};
}

}  // namespace

ProAudioMetersView::ProAudioMetersView(int channelCount, std::vector<float> levels, std::vector<float> truePeaks,
                                       float lufsM, float lufsS, float phaseCorrelation, MeterDisplayMode displayMode,
                                       ResetPeaksHandler onResetPeaks, AudioMeterContent meterContent, QWidget* parent)
    : QWidget(parent),
      onResetPeaks_(std::move(onResetPeaks)),
      waiting_(new MeterReadoutRow(0, this)),
      row_(new MeterChannelRow(this)),
      readouts_(new MeterReadoutRow(PM::readoutSpacing, this)),
      bars_(new LoudnessMeterBars(lufsM, lufsS, this)) {
  setObjectName("ProAudioMetersView");
  // Set before apply(), which does not take the mode but lays out at once with whatever the model
  // holds.
  model_.displayMode = displayMode;
  apply(channelCount, std::move(levels), std::move(truePeaks), lufsM, lufsS, phaseCorrelation, meterContent);
}

void ProAudioMetersView::apply(int channelCount, std::vector<float> levels, std::vector<float> truePeaks, float lufsM,
                               float lufsS, float phaseCorrelation, AudioMeterContent meterContent) {
  model_.channelCount = channelCount;
  model_.levels = std::move(levels);
  model_.truePeaks = std::move(truePeaks);
  model_.lufsM = lufsM;
  model_.lufsS = lufsS;
  model_.phaseCorrelation = phaseCorrelation;
  model_.meterContent = meterContent;
  relayout();
}

void ProAudioMetersView::setDisplayMode(MeterDisplayMode mode) {
  model_.displayMode = mode;
  relayout();
}

QSize ProAudioMetersView::sizeHint() const { return content_; }

void ProAudioMetersView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void ProAudioMetersView::relayout() {
  // Every part is centred across the widget, stacked from its top.
  const auto centred = [this](QWidget& part, int top, int partWidth, int partHeight) {
    // A part wider than the widget gets a negative x and is cut equally at both sides: 140 in a
    // width of 100 starts at -20.
    part.setGeometry((width() - partWidth) / 2, top, partWidth, partHeight);
  };
  // `y` is the bottom of what has been placed so far and `contentWidth` the widest part; hidden
  // parts add to neither.
  int y = 0;
  int contentWidth = 0;
  const bool waiting = model_.showsWaiting();
  waiting_->setVisible(waiting);
  if (waiting) {
    waiting_->setReadouts({proWaitingReadout(model_.waitingFont())});
    const QSize size = waiting_->sizeHint();
    centred(*waiting_, 0, size.width(), size.height());
    y = size.height();
    contentWidth = size.width();
  }

  const bool channels = model_.showsChannels();
  row_->setVisible(channels);
  std::vector<MeterReadout> readouts;
  if (channels) {
    std::vector<MeterChannelColumn> columns;
    // A thin pill still gets a column 9 wide: a pill of 6 stands in 9, one of 14 in 14.
    const double columnWidth = std::max(model_.pillWidth(), 9.0);
    for (PillMeterChannelModel& channel : model_.columns()) columns.push_back({std::move(channel), columnWidth, "", ""});
    const bool scrolls = model_.scrolls();
    row_->setColumns(columns, model_.spacing(), 0, scrolls);
    // A scrolling row takes the model's limit as its width, since its content is wider than what
    // is shown, and needs extra height besides the column's.
    const int rowWidth = wholeLength(scrolls ? model_.scrollLimit() : row_->contentWidth());
    const int rowHeight = wholeLength(scrolls ? model_.columnHeight() + PM::scrollExtraHeight : row_->contentHeight());
    row_->setAccessibleName(scrolls ? PM::scrollAccessibilityLabel : "");
    centred(*row_, y, rowWidth, rowHeight);
    y += rowHeight;
    contentWidth = std::max(contentWidth, rowWidth);
    readouts = model_.readouts();
  }
  readouts_->setVisible(!readouts.empty());
  readouts_->setReadouts(readouts);
  if (!readouts.empty()) {
    // Readouts are filled only in the channels branch, so the row has already been placed above
    // and the gap needs no test.
    y += static_cast<int>(PM::stackSpacing);
    const QSize size = readouts_->sizeHint();
    centred(*readouts_, y, size.width(), size.height());
    y += size.height();
    contentWidth = std::max(contentWidth, size.width());
  }

  const bool bars = model_.showsLoudnessBars();
  bars_->setVisible(bars);
  if (bars) {
    // No gap when the bars are the first part shown: they then start at 0.
    if (y > 0) y += static_cast<int>(PM::stackSpacing);
    bars_->setValues(model_.lufsM, model_.lufsS);
    const int barsWidth = wholeLength(model_.loudnessBarsWidth());
    centred(*bars_, y, barsWidth, wholeLength(LoudnessBarsMetrics::height));
    y += wholeLength(LoudnessBarsMetrics::height);
    contentWidth = std::max(contentWidth, barsWidth);
  }
  const QSize content(contentWidth, y);
  // content_ is stored before updateGeometry(), so the parent layout asks for the new hint. The
  // comparison keeps a resize that follows from asking again for the same size. A default QSize is
  // (-1, -1), so the first pass counts as a change even with nothing shown.
  if (content != content_) {
    content_ = content;
    updateGeometry();
  }
}

}  // namespace qel::ui
