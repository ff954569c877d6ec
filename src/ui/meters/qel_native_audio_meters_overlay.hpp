// The audio meters over the picture: one pill column per programme channel,
// a row of compact readouts, the loudness bars and, when the owner hands over
// a speaker route and takes the routes chosen, the speaker audition controls
// above them. It fills its container and stands in a bottom corner, 12
// points in, keeping clear of the statistics panel's extent.
//
// It keeps no model: apply() passes the owner's latest values (at the
// statistics cadence) and the meters repaint on the shared meter clock. The
// only state kept is the speaker controls' last laid-out height, which the
// next layout pass reserves.
//
// Threads: the GUI thread only; onSpeakerRouteChange runs on it.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "audio/audio_channel_route.hpp"
#include "ui/core/meters/audio_meters_overlay_model.hpp"

namespace qel::ui {

class LoudnessMeterBars;
class MeterChannelRow;
class MeterReadoutRow;
class SpeakerAuditionControls;

class QELNativeAudioMetersOverlay : public QWidget {
  Q_OBJECT

 public:
  using RouteHandler = std::function<void(const audio::AudioChannelRoute&)>;

  // No audio yet: "Waiting for audio" in the levels mode.
  explicit QELNativeAudioMetersOverlay(QWidget* parent = nullptr);
  // `channelCount` absent: one channel per entry of `levels`.
  QELNativeAudioMetersOverlay(std::optional<int> channelCount, std::vector<float> levels, std::vector<float> truePeaks,
                              float lufsM, float lufsS, float phaseCorrelation, bool leading, StatsPanelSize statsSize,
                              std::optional<audio::AudioChannelRoute> speakerRoute,
                              std::optional<int> programmeChannelCount, RouteHandler onSpeakerRouteChange,
                              AudioMeterContent meterContent, QWidget* parent = nullptr);

  void apply(std::optional<int> channelCount, std::vector<float> levels, std::vector<float> truePeaks, float lufsM,
             float lufsS, float phaseCorrelation, bool leading, StatsPanelSize statsSize,
             std::optional<audio::AudioChannelRoute> speakerRoute, std::optional<int> programmeChannelCount,
             RouteHandler onSpeakerRouteChange, AudioMeterContent meterContent);
  // Only the corner and the statistics panel's extent change.
  void apply(bool leading, QSize statsSize);

  const AudioMetersOverlayModel& model() const { return model_; }
  const NativeAudioMetersLayout& currentLayout() const { return layout_; }
  double speakerHeight() const { return speakerHeight_; }
  bool leading() const { return model_.leading; }
  QSize statsSize() const;

  // The parts, for the owner's tests (null where not shown).
  QWidget* panel() const { return stack_; }
  SpeakerAuditionControls* speakerControls() const { return speaker_; }
  MeterChannelRow& channelRow() const { return *row_; }
  MeterReadoutRow& readoutRow() const { return *readouts_; }
  MeterReadoutRow& waitingText() const { return *waiting_; }
  LoudnessMeterBars& loudnessBars() const { return *bars_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void relayout();
  void syncSpeakerControls();
  double layoutBlock();

  AudioMetersOverlayModel model_;
  RouteHandler onSpeakerRouteChange_;
  NativeAudioMetersLayout layout_;
  double speakerHeight_ = 0;
  bool relayoutQueued_ = false;
  QRect maskedArea_;

  QWidget* stack_;
  QWidget* block_;
  SpeakerAuditionControls* speaker_ = nullptr;
  MeterReadoutRow* waiting_;
  MeterChannelRow* row_;
  MeterReadoutRow* readouts_;
  LoudnessMeterBars* bars_;
};

}  // namespace qel::ui
