// A titled group of settings: the title, then the content the builder made.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>

#include "ui/kit/kit_label.hpp"
#include "ui/kit/look.hpp"

class QVBoxLayout;

namespace qel::ui {

class SettingGroup : public QWidget, public LookAware {
  Q_OBJECT

 public:
  // `content` is called once, now; the group owns what it returns (may be null).
  SettingGroup(const QString& title, const std::function<QWidget*()>& content, QWidget* parent = nullptr);

  void apply(const QString& title);
  KitLabel& title() { return *title_; }
  QWidget* content() const { return content_; }

  void lookChanged() override;

 private:
  QVBoxLayout* layout_;
  KitLabel* title_;
  QWidget* content_;
};

}  // namespace qel::ui
