/*
 * Shows a column per channel, its number above a solo and a mute toggle, in a scroll area without
 * visible bars. apply() rebuilds the columns only when their count changes and then sets each
 * toggle from the route. A click passes its kind and channel to the stored handler. Both a rebuild
 * and a new look end in fitToRow(), which fixes the strip's height to that of its row.
 */
#include "ui/meters/speaker_channel_strip.hpp"

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>

#include "ui/kit/kit_paint.hpp"
#include "ui/meters/speaker_channel_toggle.hpp"

namespace qel::ui {

SpeakerChannelStrip::SpeakerChannelStrip(QWidget* parent) : QScrollArea(parent) {
  ensureKitInstalled();
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // The panel behind shows through: the strip draws only its columns.
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
}

void SpeakerChannelStrip::apply(int channelCount, const audio::AudioChannelRoute& route, ToggleHandler onToggle) {
  onToggle_ = std::move(onToggle);
  // A negative count gives no columns and one above the limit is cut to it.
  const int count = std::clamp(channelCount, 0, audio::AudioChannelRoute::kChannelLimit);
  // numbers_ has one label per column, so its size is the present count. With an equal count the
  // toggles stay, including one whose click led here.
  if (static_cast<int>(numbers_.size()) != count) rebuildColumns(count);
  for (SpeakerChannelToggle* toggle : toggles_)
    toggle->apply(toggle->kind() == SpeakerToggleKind::solo ? route.isSoloed(toggle->channel())
                                                            : route.isMuted(toggle->channel()));
}

void SpeakerChannelStrip::rebuildColumns(int channelCount) {
  // A click may be what led here: the old row goes once its event is done.
  if (row_) {
    row_->hide();
    // takeWidget() is needed because setWidget() below would otherwise delete the old row at once.
    takeWidget()->deleteLater();
  }
  // These point into the old row, so they are emptied before lookChanged() walks them.
  numbers_.clear();
  toggles_.clear();
  row_ = new QWidget;
  row_->setAutoFillBackground(false);
  auto* rowLayout = new QHBoxLayout(row_);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(SpeakerStripStyle::rowSpacing);
  for (int channel = 0; channel < channelCount; ++channel) {
    auto* column = new QVBoxLayout;
    column->setSpacing(SpeakerStripStyle::columnSpacing);
    // Channels count from 0 inside and from 1 on screen: channel 0 reads "1".
    auto* number = new QLabel(QString::number(channel + 1));
    number->setAlignment(Qt::AlignCenter);
    column->addWidget(number, 0, Qt::AlignHCenter);
    numbers_.push_back(number);
    for (SpeakerToggleKind kind : {SpeakerToggleKind::solo, SpeakerToggleKind::mute}) {
      auto* toggle = new SpeakerChannelToggle(kind, channel);
      connect(toggle, &QAbstractButton::clicked, this, [this, kind, channel] {
        // Copied: the handler may re-apply the strip and replace it.
        const ToggleHandler handler = onToggle_;
        if (handler) handler(kind, channel);
      });
      column->addWidget(toggle, 0, Qt::AlignHCenter);
      toggles_.push_back(toggle);
    }
    // Adding the column to the row's layout makes row_ the parent of its label and toggles, so
    // they are deleted with it.
    rowLayout->addLayout(column);
  }
  setWidget(row_);
  // The new labels have no font, colour or width until this call, which also fits the height.
  lookChanged();
}

void SpeakerChannelStrip::lookChanged() {
  const SpeakerStripStyle style = speakerStripStyle(lookContext(*this));
  QPalette palette;
  palette.setColor(QPalette::WindowText, toQColor(style.numberColor));
  for (QLabel* number : numbers_) {
    number->setFont(toQFont(style.numberFont));
    number->setPalette(palette);
    // One width for all numbers keeps the columns even, whether they read 9 or 10.
    number->setFixedWidth(style.numberWidth);
  }
  for (SpeakerChannelToggle* toggle : toggles_) toggle->lookChanged();
  fitToRow();
}

void SpeakerChannelStrip::fitToRow() {
  if (!row_) return;
  // The row must take its new size from the fonts just set before its height is read.
  row_->adjustSize();
  setFixedHeight(row_->sizeHint().height());
  updateGeometry();
}

QSize SpeakerChannelStrip::sizeHint() const { return row_ ? row_->sizeHint() : QSize(0, 0); }

// Narrower than its row is allowed: the row then scrolls.
QSize SpeakerChannelStrip::minimumSizeHint() const { return {0, sizeHint().height()}; }

}  // namespace qel::ui
