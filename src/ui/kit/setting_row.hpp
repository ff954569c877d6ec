// One labelled settings row: the label, a flexible space, the content.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>

#include "ui/kit/kit_label.hpp"
#include "ui/kit/look.hpp"

class QHBoxLayout;

namespace qel::ui {

class SettingRow : public QWidget, public LookAware {
  Q_OBJECT

 public:
  // `content` is called once, now; the row owns what it returns (may be null).
  SettingRow(const QString& label, const std::function<QWidget*()>& content, QWidget* parent = nullptr);

  void apply(const QString& label);
  KitLabel& label() { return *label_; }
  QWidget* content() const { return content_; }

  void lookChanged() override;

 private:
  QHBoxLayout* layout_;
  KitLabel* label_;
  QWidget* content_;
};

}  // namespace qel::ui
