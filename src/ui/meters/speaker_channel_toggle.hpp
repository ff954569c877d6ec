// One channel's solo ("S") or mute ("M") toggle of the speaker channel strip.
// It shows the state its owner gives it and reports clicks only: the state
// changes when the owner passes a new route back.
#pragma once

#include <QtWidgets/QAbstractButton>

#include "ui/core/meters/speaker_audition_style.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/look.hpp"

namespace qel::ui {

class SpeakerChannelToggle : public QAbstractButton, public LookAware, public KitAccessible {
  Q_OBJECT

 public:
  // `channel` is zero-based.
  SpeakerChannelToggle(SpeakerToggleKind kind, int channel, QWidget* parent = nullptr);

  void apply(bool isOn);
  bool isOn() const { return isOn_; }
  SpeakerToggleKind kind() const { return kind_; }
  int channel() const { return channel_; }

  // What the toggle draws now.
  SpeakerToggleAppearance appearance() const;

  void lookChanged() override;
  KitAccessibility accessibility() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SpeakerToggleKind kind_;
  int channel_;
  bool isOn_ = false;
};

}  // namespace qel::ui
