/*
 * Builds two horizontal rows that differ only in spacing; both have no margins and a fixed
 * horizontal size policy, so a row keeps the width its items ask for.
 */
#include "ui/session/qel_native_groups.hpp"

namespace qel::ui {
namespace {

QHBoxLayout* centredRow(QWidget& owner, int spacing) {
  auto* row = new QHBoxLayout(&owner);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  owner.setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  return row;
}

}  // namespace

QELNativeToolbarGroup::QELNativeToolbarGroup(QWidget* parent)
    : QWidget(parent), row_(centredRow(*this, kNativeToolbarGroupSpacing)) {}

QELNativeEndControls::QELNativeEndControls(QWidget* parent)
    : QWidget(parent), row_(centredRow(*this, kNativeEndControlsSpacing)) {}

}  // namespace qel::ui
