/*
 * Stacks a title over an optional content widget and takes the spacing, top padding and title
 * style from the look.
 */
#include "ui/kit/setting_group.hpp"

#include <QtWidgets/QBoxLayout>

#include "ui/core/kit/setting_views.hpp"

namespace qel::ui {

// The builder runs among the initialisers, before the look is applied. An empty builder or a null
// result leaves a group with just its title.
SettingGroup::SettingGroup(const QString& title, const std::function<QWidget*()>& content, QWidget* parent)
    : QWidget(parent),
      layout_(new QVBoxLayout(this)),
      title_(new KitLabel(title)),
      content_(content ? content() : nullptr) {
  ensureKitInstalled();
  layout_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout_->addWidget(title_, 0, Qt::AlignLeft);
  if (content_) layout_->addWidget(content_);
  lookChanged();
}

void SettingGroup::apply(const QString& title) { title_->apply(title); }

void SettingGroup::lookChanged() {
  const SettingGroupAppearance a = settingGroupAppearance(lookContext(*this));
  layout_->setSpacing(a.spacing);
  layout_->setContentsMargins(0, a.topPadding, 0, 0);
  title_->setFixedStyle({a.titleFont, a.titleTracking, TextCase::none}, a.titleColor);
  title_->setHeader(a.titleIsHeader);
}

}  // namespace qel::ui
