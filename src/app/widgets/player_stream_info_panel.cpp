/*
 * Makes its rows once and afterwards changes only their visibility and contents: without a report
 * the placeholder stands alone, with one the rows replace it. The constructor ends by applying an
 * empty state, so a new panel starts with the placeholder.
 */
#include "app/widgets/player_stream_info_panel.hpp"

#include <QtWidgets/QVBoxLayout>

#include "app/window/stream_info_rows.hpp"
#include "core/diagnostic_report.hpp"
#include "ui/kit/kit_label.hpp"
#include "ui/kit/setting_row.hpp"

namespace qel::app {

PlayerStreamInfoPanel::PlayerStreamInfoPanel(QWidget* parent) : QWidget(parent) {
  setObjectName("player.stream-info-panel");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kRowSpacing);
  placeholder_ = new ui::KitLabel(
      QString::fromUtf8(kNoActiveStreamText.data(), static_cast<qsizetype>(kNoActiveStreamText.size())));
  placeholder_->setTextRole(streamInfoPlaceholderRole());
  placeholder_->setInspectorColor({streamInfoPlaceholderColor(), streamInfoPlaceholderColor()});
  column->addWidget(placeholder_);
  // The labels come with the first report; the rows are made once.
  const auto labels = streamInfoRows(core::DiagnosticReport{});
  // This loop counts by rows_ and apply() by the returned rows, so streamInfoRows() must give
  // exactly eight.
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    // The row gets its value label from this function, which also keeps the pointer so that
    // apply() can fill it.
    rows_[index] = new ui::SettingRow(QString::fromStdString(labels[index].label), [this, index] {
      values_[index] = new ui::KitLabel;
      values_[index]->setTextRole(streamInfoValueRole());
      return values_[index];
    });
    column->addWidget(rows_[index]);
  }
  apply({});
}

void PlayerStreamInfoPanel::apply(const PlayerUiState& state) {
  const core::DiagnosticReport* report = state.diagnosticReport.get();
  placeholder_->setVisible(report == nullptr);
  for (ui::SettingRow* row : rows_) row->setVisible(report != nullptr);
  // Hidden rows keep their old text; the next report overwrites it.
  if (!report) return;
  const auto rows = streamInfoRows(*report);
  for (std::size_t index = 0; index < rows.size(); ++index) {
    rows_[index]->apply(QString::fromStdString(rows[index].label));
    values_[index]->apply(QString::fromStdString(rows[index].value));
    values_[index]->setInspectorColor(rows[index].color);
  }
}

}  // namespace qel::app
