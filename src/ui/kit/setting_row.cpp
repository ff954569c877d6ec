#include "ui/kit/setting_row.hpp"

#include <QtWidgets/QBoxLayout>

#include "ui/core/kit/setting_views.hpp"

namespace qel::ui {

SettingRow::SettingRow(const QString& label, const std::function<QWidget*()>& content, QWidget* parent)
    : QWidget(parent),
      layout_(new QHBoxLayout(this)),
      label_(new KitLabel(label)),
      content_(content ? content() : nullptr) {
  ensureKitInstalled();
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->addWidget(label_);
  layout_->addStretch(1);
  if (content_) layout_->addWidget(content_);
  lookChanged();
}

void SettingRow::apply(const QString& label) { label_->apply(label); }

void SettingRow::lookChanged() {
  const SettingRowAppearance a = settingRowAppearance(lookContext(*this));
  label_->setFixedStyle({a.labelFont, 0, TextCase::none}, a.labelColor);
  setMinimumHeight(a.minimumHeight);
  // Box layouts have no first-baseline alignment: with touch metrics label
  // and content share their top edge instead (their first lines then sit
  // together when their fonts match).
  const Qt::Alignment alignment = a.alignFirstBaseline ? Qt::AlignTop : Qt::AlignVCenter;
  layout_->setAlignment(label_, alignment);
  if (content_) layout_->setAlignment(content_, alignment);
}

}  // namespace qel::ui
