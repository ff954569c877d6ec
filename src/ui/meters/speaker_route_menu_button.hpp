// The speaker route menu: a label showing what the speakers play, opening a
// menu of routes at a press. Each menu item reports the route it stands for;
// the item in effect carries the check mark and an item that cannot play on
// this stream is disabled.
#pragma once

#include <QtWidgets/QToolButton>
#include <functional>

#include "audio/audio_channel_route.hpp"
#include "ui/core/meters/speaker_audition_options.hpp"
#include "ui/core/meters/speaker_audition_style.hpp"
#include "ui/kit/look.hpp"

class QMenu;

namespace qel::ui {

class SpeakerRouteMenuButton : public QToolButton, public LookAware {
  Q_OBJECT

 public:
  using ChoiceHandler = std::function<void(const audio::AudioChannelRoute&)>;
  using AutomaticHandler = std::function<void()>;

  explicit SpeakerRouteMenuButton(QWidget* parent = nullptr);

  // Rebuilds the menu: "Automatic" alone when `offersAutomatic`, else the
  // route-mode choices; then the stereo pairs after a separator.
  void apply(const SpeakerAuditionOptions& options, bool offersAutomatic, ChoiceHandler onChoice,
             AutomaticHandler onAutomatic);

  const QString& selectionTitle() const { return title_; }
  // The label's parts as drawn now.
  SpeakerMenuLabelStyle labelStyle() const;

  void lookChanged() override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void addChoice(const SpeakerAuditionOptions::Choice& choice);

  QMenu* menu_ = nullptr;
  QString title_;
  ChoiceHandler onChoice_;
  AutomaticHandler onAutomatic_;
};

}  // namespace qel::ui
