/*
 * Lays out the meter block and the optional speaker controls as one panel in a bottom corner. Each
 * change of values or size goes through relayout(): the model computes a layout,
 * syncSpeakerControls() creates, updates or deletes the controls, layoutBlock() stacks the meters,
 * and the panel and its click mask are placed. The controls' height is known only once they are
 * laid out, so eventFilter() stores it and queues another pass. A route chosen by the user goes
 * straight to the owner's handler; the model's route changes only through apply().
 */
#include "ui/meters/qel_native_audio_meters_overlay.hpp"

#include <QtCore/QEvent>
#include <QtGui/QRegion>
#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/meters/hairline_outline_effect.hpp"
#include "ui/meters/loudness_meter_bars.hpp"
#include "ui/meters/meter_channel_row.hpp"
#include "ui/meters/meter_readout_row.hpp"
#include "ui/meters/speaker_audition_controls.hpp"

namespace qel::ui {

namespace {

namespace OM = AudioMetersOverlayMetrics;

// Minus infinity is the decibel value of a zero level, below any finite reading, so it stands for
// no loudness yet.
constexpr float kNoLoudness = -std::numeric_limits<float>::infinity();

// Nearest whole pixel, held between 0 and 1,000,000 so that the cast stays in range: 7.4 gives 7,
// -2 gives 0.
int whole(double length) { return static_cast<int>(std::lround(std::clamp(length, 0.0, 1e6))); }

MeterReadout waitingReadout() {
  return {OM::waitingText, audioMetersWaitingColor(), audioMetersOverlayFont(), "", {}, audioMetersOverlayFont(),
          OM::waitingText, ""};
}

}  // namespace

QELNativeAudioMetersOverlay::QELNativeAudioMetersOverlay(QWidget* parent)
    : QELNativeAudioMetersOverlay(std::nullopt, {}, {}, kNoLoudness, kNoLoudness, 1, false, {}, std::nullopt,
                                  std::nullopt, {}, AudioMeterContent::levels, parent) {}

// Members are initialised in the order the header declares them, so stack_ must stay declared
// before block_, and block_ before the four parts that take it as parent.
QELNativeAudioMetersOverlay::QELNativeAudioMetersOverlay(
    std::optional<int> channelCount, std::vector<float> levels, std::vector<float> truePeaks, float lufsM, float lufsS,
    float phaseCorrelation, bool leading, StatsPanelSize statsSize, std::optional<audio::AudioChannelRoute> speakerRoute,
    std::optional<int> programmeChannelCount, RouteHandler onSpeakerRouteChange, AudioMeterContent meterContent,
    QWidget* parent)
    : QWidget(parent),
      stack_(new QWidget(this)),
      block_(new QWidget(stack_)),
      waiting_(new MeterReadoutRow(0, block_)),
      row_(new MeterChannelRow(block_)),
      readouts_(new MeterReadoutRow(OM::readoutSpacing, block_)),
      bars_(new LoudnessMeterBars(kNoLoudness, kNoLoudness, block_)) {
  setObjectName("QELNativeAudioMetersOverlay");
  block_->setAccessibleName(OM::accessibilityLabel);
  row_->setAccessibleName("Audio channels");
  // Set once here: layoutBlock() only shows, hides and measures this line.
  waiting_->setReadouts({waitingReadout()});
  // The effect sits on stack_, so one outline covers the meters and the speaker controls together.
  // The widget takes ownership of the effect.
  stack_->setGraphicsEffect(new HairlineOutlineEffect(OM::outlineOffset, OM::outlineOpacity, stack_));
  apply(channelCount, std::move(levels), std::move(truePeaks), lufsM, lufsS, phaseCorrelation, leading, statsSize,
        std::move(speakerRoute), programmeChannelCount, std::move(onSpeakerRouteChange), meterContent);
}

void QELNativeAudioMetersOverlay::apply(std::optional<int> channelCount, std::vector<float> levels,
                                        std::vector<float> truePeaks, float lufsM, float lufsS, float phaseCorrelation,
                                        bool leading, StatsPanelSize statsSize,
                                        std::optional<audio::AudioChannelRoute> speakerRoute,
                                        std::optional<int> programmeChannelCount, RouteHandler onSpeakerRouteChange,
                                        AudioMeterContent meterContent) {
  model_.channelCount = channelCount;
  model_.levels = std::move(levels);
  model_.truePeaks = std::move(truePeaks);
  model_.lufsM = lufsM;
  model_.lufsS = lufsS;
  model_.phaseCorrelation = phaseCorrelation;
  model_.leading = leading;
  model_.statsSize = statsSize;
  model_.speakerRoute = std::move(speakerRoute);
  model_.programmeChannelCount = programmeChannelCount;
  // Tested before the move below, which leaves the parameter in an unspecified state.
  model_.hasSpeakerRouteHandler = static_cast<bool>(onSpeakerRouteChange);
  model_.meterContent = meterContent;
  onSpeakerRouteChange_ = std::move(onSpeakerRouteChange);
  relayout();
}

// The levels, the loudness, the route and its handler stay as the last full apply() left them.
void QELNativeAudioMetersOverlay::apply(bool leading, QSize statsSize) {
  model_.leading = leading;
  model_.statsSize = {static_cast<double>(statsSize.width()), static_cast<double>(statsSize.height())};
  relayout();
}

QSize QELNativeAudioMetersOverlay::statsSize() const {
  return QSize(whole(model_.statsSize.width), whole(model_.statsSize.height));
}

void QELNativeAudioMetersOverlay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

bool QELNativeAudioMetersOverlay::eventFilter(QObject* watched, QEvent* event) {
  // The speaker controls' laid-out height: the next pass reserves it.
  if (speaker_ && watched == speaker_ && event->type() == QEvent::Resize && speaker_->height() != speakerHeight_) {
    // The height is stored at once but the layout waits for the event loop, because this resize
    // may come from the setGeometry() of a relayout() still running.
    speakerHeight_ = speaker_->height();
    // Several resizes before the queued call runs share one pass.
    if (!relayoutQueued_) {
      relayoutQueued_ = true;
      // With the overlay as context, the queued call is dropped if the overlay is destroyed first.
      QMetaObject::invokeMethod(
          this,
          [this] {
            // Cleared before the pass, so that a height change raised during it can queue the next
            // one.
            relayoutQueued_ = false;
            relayout();
          },
          Qt::QueuedConnection);
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Keeps speaker_ non-null just while the model shows the controls. relayout() reads the pointer to
// decide whether to reserve room above the block.
void QELNativeAudioMetersOverlay::syncSpeakerControls() {
  if (!model_.showsSpeakerControls()) {
    delete speaker_;
    speaker_ = nullptr;
    return;
  }
  // Each report goes out whole; the owner applies the route back.
  auto report = [this](const audio::AudioChannelRoute& route) {
    // Reads the member when called, so the handler from the latest apply() gets the route.
    if (onSpeakerRouteChange_) onSpeakerRouteChange_(route);
  };
  if (!speaker_) {
    // Relies on showsSpeakerControls() being true only when a route is set, as the optional is
    // dereferenced without a test. The empty handler means that no automatic route is offered.
    speaker_ = new SpeakerAuditionControls(model_.channels(), *model_.speakerRoute,
                                           model_.speakerProgrammeChannelCount(), true, true, {}, report, stack_);
    // Installed before relayout() gives the controls their first geometry, so that their first
    // height also reaches eventFilter().
    speaker_->installEventFilter(this);
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    speaker_->show();
  } else {
    speaker_->apply(model_.channels(), *model_.speakerRoute, model_.speakerProgrammeChannelCount(), true, true, {},
                    report);
  }
}

// Places the block's visible parts from the top at the full panel width and returns their total
// height. It reads layout_, so relayout() must have refreshed that first. `y` may hold fractions
// from the spacings; they are rounded at each placement.
double QELNativeAudioMetersOverlay::layoutBlock() {
  const int width = whole(layout_.panelWidth);
  double y = 0;
  const bool waiting = model_.showsWaiting();
  waiting_->setVisible(waiting);
  if (waiting) {
    const int height = waiting_->sizeHint().height();
    waiting_->setGeometry(0, whole(OM::waitingPadding), width, height);
    // Padding counts above and below the text: a height of 14 with a padding of 6 gives 26.
    y = height + 2 * OM::waitingPadding;
  }

  const bool channels = model_.showsChannels();
  row_->setVisible(channels);
  std::vector<MeterReadout> readouts;
  if (channels) {
    std::vector<MeterChannelColumn> columns;
    for (AudioMetersColumn& column : model_.columns(layout_))
      columns.push_back({std::move(column.channel), column.width, std::move(column.accessibilityLabel),
                         std::move(column.accessibilityValue)});
    row_->setColumns(columns, layout_.columnGap, width, layout_.overflows);
    // An overflowing row takes the layout's meter height plus an extra for scrolling; otherwise
    // the row's own content decides.
    const double rowHeight =
        layout_.overflows ? layout_.meterHeight + OM::scrollExtraHeight : row_->contentHeight();
    row_->setGeometry(0, whole(y), width, whole(rowHeight));
    y += whole(rowHeight);
    readouts = model_.readouts(layout_);
  }
  readouts_->setVisible(!readouts.empty());
  // Also called with an empty list, so the hidden row does not keep old readouts.
  readouts_->setReadouts(readouts);
  if (!readouts.empty()) {
    y += OM::stackSpacing;
    const int height = readouts_->sizeHint().height();
    readouts_->setGeometry(0, whole(y), width, height);
    y += height;
  }

  const bool bars = model_.showsLoudnessBars();
  bars_->setVisible(bars);
  if (bars) {
    // The gap only separates parts: bars shown alone start at 0.
    if (y > 0) y += OM::stackSpacing;
    const auto values = model_.loudnessBars();
    bars_->setValues(values.momentary, values.shortTerm);
    bars_->setGeometry(0, whole(y), width, whole(LoudnessBarsMetrics::height));
    y += LoudnessBarsMetrics::height;
  }
  return y;
}

void QELNativeAudioMetersOverlay::relayout() {
  // speakerHeight_ is what the controls last measured, 0 before the first time, so this layout can
  // be provisional until the pass queued by eventFilter().
  layout_ = model_.layout(width(), height(), speakerHeight_);
  // Done before the test for room, so the controls follow the model even while the panel is
  // hidden.
  syncSpeakerControls();
  if (!layout_.fits) {
    stack_->hide();
    // Nothing drawn: the picture below keeps its clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    return;
  }
  setAttribute(Qt::WA_TransparentForMouseEvents, false);

  const int blockWidth = whole(layout_.panelWidth);
  const int blockHeight = whole(layoutBlock());
  int speakerWidth = 0;
  int speakerHeight = 0;
  if (speaker_) {
    // The width is settled first because the height may depend on it.
    speakerWidth = whole(std::min(layout_.panelWidth, OM::speakerMaxWidth));
    speakerHeight = speaker_->hasHeightForWidth() ? speaker_->heightForWidth(speakerWidth)
                                                  : speaker_->sizeHint().height();
  }
  const int stackWidth = std::max(blockWidth, speakerWidth);
  // Without controls the block starts at 0; with controls 60 high and a spacing of 8 it starts at
  // 68.
  const int blockTop = speaker_ ? speakerHeight + whole(OM::stackSpacing) : 0;
  const int stackHeight = blockTop + blockHeight;
  const bool leading = model_.leading;
  // The narrower of controls and block keeps to the panel's outer side: trailing, a block of 200
  // in a stack of 300 starts at 100.
  if (speaker_) speaker_->setGeometry(leading ? 0 : stackWidth - speakerWidth, 0, speakerWidth, speakerHeight);
  block_->setGeometry(leading ? 0 : stackWidth - blockWidth, blockTop, blockWidth, blockHeight);

  const int inset = whole(OM::inset);
  // Measured from the bottom corner: with an inset of 12, a trailing stack of 200 by 100 in an
  // overlay of 800 by 600 lies at (588, 488).
  const QRect panel(leading ? inset : width() - inset - stackWidth, height() - inset - stackHeight, stackWidth,
                    stackHeight);
  stack_->setGeometry(panel);
  stack_->show();
  // Only the panel takes clicks (the speaker controls, the scroll bar); the
  // rest of the picture keeps them. The outline reaches a point beyond it.
  const QRect masked = panel.adjusted(-1, -1, 1, 1);
  // The mask is set again only when the area changes. Hiding the panel leaves both the mask and
  // maskedArea_ alone, so the two stay in step when it returns.
  if (masked != maskedArea_) {
    maskedArea_ = masked;
    setMask(QRegion(masked));
  }
}

}  // namespace qel::ui
