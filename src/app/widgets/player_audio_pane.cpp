/*
 * Builds the audio controls once, then refreshes them from snapshots. apply() stores the snapshot
 * in state_, and the delay slider and monitoring toggle read it back through their getters. Their
 * setters only send intents and leave state_ alone, so a requested change reaches state_ with a
 * later snapshot. The meter choice takes another path: it is written to content_ and read back
 * from there.
 */
#include "app/widgets/player_audio_pane.hpp"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>

#include "app/widgets/player_content_view.hpp"
#include "app/window/audio_section_rules.hpp"
#include "app/window/player_content_state.hpp"
#include "ui/core/kit/qel_colors.hpp"
#include "ui/kit/kit_label.hpp"
#include "ui/kit/qel_slider.hpp"
#include "ui/kit/qel_toggle.hpp"
#include "ui/kit/selectable_button.hpp"
#include "ui/kit/setting_row.hpp"
#include "ui/meters/speaker_audition_controls.hpp"
#include "ui/kit/qt_text.hpp"

namespace qel::app {

namespace {

// Limits the 64-bit count to 0 through 65536 before narrowing, so the cast cannot overflow an int:
// -1 becomes 0 and 70000 becomes 65536.
int clampedChannels(std::int64_t count) { return static_cast<int>(std::clamp<std::int64_t>(count, 0, 1 << 16)); }

// The label is created without a parent; adding it to the pane's column gives it one.
ui::KitLabel* audioNote(std::string_view words, const ui::SrgbColor& color) {
  auto* label = new ui::KitLabel(ui::qtText(words));
  label->setTextRole(audioNoteRole());
  label->setInspectorColor({color, color});
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
  label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  return label;
}

}  // namespace

MeterContentPicker::MeterContentPicker(QWidget* parent) : QWidget(parent) { setToolTip(ui::qtText(kMetersHelp)); }

ui::KitAccessibility MeterContentPicker::accessibility() const {
  ui::KitAccessibility a;
  a.role = QAccessible::Grouping;
  a.name = ui::qtText(kMetersRowLabel);
  return a;
}

PlayerAudioPane::PlayerAudioPane(const PlayerContentIntents& intents, PlayerContentState& content,
                                 std::function<void()> viewStateChanged, QWidget* parent)
    : QWidget(parent), intents_(intents), content_(content), viewStateChanged_(std::move(viewStateChanged)) {
  setObjectName("player.audio-pane");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kAudioSectionSpacing);

  // The row's builder fills meterPicker_ and meterButtons_ as a side effect. Both must be set
  // before the constructor's closing apply(), which dereferences them.
  column->addWidget(new ui::SettingRow(ui::qtText(kMetersRowLabel), [this] {
    meterPicker_ = new MeterContentPicker;
    auto* row = new QHBoxLayout(meterPicker_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(kMeterContentButtonSpacing);
    // A button's position is also its index into kAllAudioMeterContents. applyMeterButtons() and
    // chooseMeterContent() rely on the same order, so the two arrays must stay in step.
    for (std::size_t index = 0; index < meterButtons_.size(); ++index) {
      const ui::AudioMeterContent choice = ui::kAllAudioMeterContents[index];
      meterButtons_[index] = new ui::SelectableButton(ui::qtText(meterContentTitle(choice)), false, true,
                                                      [this, index] { chooseMeterContent(index); });
      row->addWidget(meterButtons_[index]);
    }
    return meterPicker_;
  }));

  delay_ = new ui::QELSlider(
      {[this] { return state_.requestedAudioDelayMs; },
       [this](double milliseconds) { PlayerContentIntents::call(intents_.setRequestedAudioDelay, milliseconds); }},
      kAudioDelayLowerMs, kAudioDelayUpperMs, kAudioDelayStepMs, ui::qtText(kDelayLabel),
      [](double milliseconds) { return QString::fromStdString(audioDelayReadout(milliseconds)); });
  column->addWidget(delay_);

  // Starts with zero channels and empty callbacks; apply() supplies the counts, the route and the
  // route callback.
  speaker_ = new ui::SpeakerAuditionControls(0, {}, 0, true, true, {}, {});
  column->addWidget(speaker_);

  // On while the speakers play; a change asks for the opposite as the mute.
  monitoring_ =
      new ui::QELToggle({[this] { return !state_.isProgrammeAudioMuted; },
                         [this](bool on) { PlayerContentIntents::call(intents_.setProgrammeAudioMuted, !on); }},
                        ui::qtText(kSpeakerMonitoringLabel));
  column->addWidget(monitoring_);

  reviewNote_ = audioNote(kReviewMuteNote, ui::QELColors::statusIdle());
  reviewNote_->setObjectName("player.audio.review-note");
  column->addWidget(reviewNote_);
  closingNote_ = audioNote(kLocalSpeakersNote, ui::QELColors::textTertiary());
  column->addWidget(closingNote_);
  // Runs last because it touches every control built above, giving them the values of a default
  // snapshot until the owner applies a real one.
  apply(state_);
}

void PlayerAudioPane::apply(const PlayerUiState& state) {
  // Must come before the controls refresh: the slider and toggle getters read state_, and would
  // otherwise show the previous snapshot.
  state_ = state;
  applyMeterButtons();
  delay_->apply();
  const int channelCount = clampedChannels(state.audioChannelCount);
  // Both counts come from the snapshot and are clamped separately. The callback sends the chosen
  // route out as an intent and stores nothing here.
  speaker_->apply(
      channelCount, state.speakerAuditionRoute, clampedChannels(state.audioProgrammeChannelCount), true, true, {},
      [this](const audio::AudioChannelRoute& route) { PlayerContentIntents::call(intents_.setSpeakerRoute, route); });
  monitoring_->apply();
  reviewNote_->setVisible(state.isProgrammeAudioMutedForReview);
}

// Derives the selection from content_ on each call, so it can run after a snapshot or a click
// alike. Titles are set before the widths are measured, since the size hints depend on them.
void PlayerAudioPane::applyMeterButtons() {
  const ui::AudioMeterContent chosen = content_.meterContent();
  for (std::size_t index = 0; index < meterButtons_.size(); ++index) {
    const ui::AudioMeterContent choice = ui::kAllAudioMeterContents[index];
    meterButtons_[index]->apply(ui::qtText(meterContentTitle(choice)), choice == chosen, true);
  }
  // The buttons share the row equally: room for the longest title in each,
  // so none is cut while the inspector has the width.
  int widest = 0;
  for (const auto* button : meterButtons_) widest = std::max(widest, button->sizeHint().width());
  const auto count = static_cast<int>(meterButtons_.size());
  // Counts the gaps between buttons, one fewer than the buttons: with three buttons and a widest
  // hint of 60, the minimum is 180 plus two spacings.
  meterPicker_->setMinimumWidth(count * widest + (count - 1) * kMeterContentButtonSpacing);
}

// The choice is stored first because applyMeterButtons() reads it back from content_. The owner's
// callback comes last, so it finds both the stored choice and the buttons up to date; it also runs
// when the same choice is clicked again.
void PlayerAudioPane::chooseMeterContent(std::size_t index) {
  content_.setMeterContent(ui::kAllAudioMeterContents[index]);
  // Choosing a content shows the meters, also when it was already chosen.
  PlayerContentIntents::call(intents_.setShowAudioMeters, true);
  applyMeterButtons();
  if (viewStateChanged_) viewStateChanged_();
}

}  // namespace qel::app
