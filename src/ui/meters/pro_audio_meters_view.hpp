// The self-contained audio meter panel: 25-pill columns sized from fixed
// tables by display mode and channel count, compact readouts and the
// loudness bars, centred in the widget from its top. No window of the
// player embeds it; `onResetPeaks` is carried for an owner that offers the
// action elsewhere and never called here.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <vector>

#include "ui/core/meters/pro_audio_meters_model.hpp"

namespace qel::ui {

class LoudnessMeterBars;
class MeterChannelRow;
class MeterReadoutRow;

class ProAudioMetersView : public QWidget {
 public:
  using ResetPeaksHandler = std::function<void()>;

  ProAudioMetersView(int channelCount, std::vector<float> levels, std::vector<float> truePeaks, float lufsM,
                     float lufsS, float phaseCorrelation, MeterDisplayMode displayMode, ResetPeaksHandler onResetPeaks,
                     AudioMeterContent meterContent, QWidget* parent = nullptr);

  void apply(int channelCount, std::vector<float> levels, std::vector<float> truePeaks, float lufsM, float lufsS,
             float phaseCorrelation, AudioMeterContent meterContent);
  void setDisplayMode(MeterDisplayMode mode);
  void setOnResetPeaks(ResetPeaksHandler handler) { onResetPeaks_ = std::move(handler); }
  const ResetPeaksHandler& onResetPeaks() const { return onResetPeaks_; }

  const ProAudioMetersModel& model() const { return model_; }
  QSize sizeHint() const override;

  MeterReadoutRow& waitingText() const { return *waiting_; }
  MeterChannelRow& channelRow() const { return *row_; }
  MeterReadoutRow& readoutRow() const { return *readouts_; }
  LoudnessMeterBars& loudnessBars() const { return *bars_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relayout();

  ProAudioMetersModel model_;
  ResetPeaksHandler onResetPeaks_;
  QSize content_;
  MeterReadoutRow* waiting_;
  MeterChannelRow* row_;
  MeterReadoutRow* readouts_;
  LoudnessMeterBars* bars_;
};

}  // namespace qel::ui
