// The speaker channel strip: one column per output channel holding its
// one-based number and its solo and mute toggles, in a row that scrolls
// sideways without scroll bars when it is wider than its place.
#pragma once

#include <QtWidgets/QScrollArea>
#include <functional>
#include <vector>

#include "audio/audio_channel_route.hpp"
#include "ui/core/meters/speaker_audition_style.hpp"
#include "ui/kit/look.hpp"

class QLabel;

namespace qel::ui {

class SpeakerChannelToggle;

class SpeakerChannelStrip : public QScrollArea, public LookAware {
  Q_OBJECT

 public:
  // Called with the toggle's kind and zero-based channel when it is clicked.
  using ToggleHandler = std::function<void(SpeakerToggleKind, int)>;

  explicit SpeakerChannelStrip(QWidget* parent = nullptr);

  // Columns for channels 0...channelCount-1 (at most 16), each toggle on
  // when its bit is set in `route`.
  void apply(int channelCount, const audio::AudioChannelRoute& route, ToggleHandler onToggle);

  // The toggles, column by column: solo then mute.
  const std::vector<SpeakerChannelToggle*>& toggles() const { return toggles_; }

  void lookChanged() override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  void rebuildColumns(int channelCount);
  void fitToRow();

  QWidget* row_ = nullptr;
  std::vector<QLabel*> numbers_;
  std::vector<SpeakerChannelToggle*> toggles_;
  ToggleHandler onToggle_;
};

}  // namespace qel::ui
