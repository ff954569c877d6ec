/*
 * Measures and places layout items by passing their size hints to shared sizing functions and
 * turning the results into whole pixels. Size queries and placement each read fresh hints, so no
 * size is kept between them. The layout owns an item from addItem until takeAt hands it back or
 * the destructor deletes it.
 */
#include "ui/session/centred_readout_layout.hpp"

#include <QtWidgets/QWidget>
#include <cmath>
#include <vector>

#include "ui/core/session/centred_readout_sizing.hpp"

namespace qel::ui {
namespace {

std::vector<FloatingSize> readoutIdealSizes(const QList<QLayoutItem*>& items) {
  std::vector<FloatingSize> sizes;
  for (const QLayoutItem* item : items) {
    const QSize hint = item->sizeHint();
    sizes.push_back({static_cast<double>(hint.width()), static_cast<double>(hint.height())});
  }
  return sizes;
}

}  // namespace

CentredReadoutLayout::CentredReadoutLayout(double gap, QWidget* parent)
    : QLayout(parent), gap_(std::isfinite(gap) ? gap : 0) {
  setContentsMargins(0, 0, 0, 0);
}

CentredReadoutLayout::~CentredReadoutLayout() {
  while (!items_.isEmpty()) delete items_.takeFirst();
}

QSize CentredReadoutLayout::sizeThatFits(std::optional<int> width, std::optional<int> height) const {
  const auto sizes = readoutIdealSizes(items_);
  const FloatingSize size = centredReadoutSize(gap_, sizes, width, height);
  // Rounded up so that a fraction never takes room from the content: 120.2 becomes 121.
  return {static_cast<int>(std::ceil(size.width)), static_cast<int>(std::ceil(size.height))};
}

void CentredReadoutLayout::addItem(QLayoutItem* item) {
  items_.append(item);
  invalidate();
}

QLayoutItem* CentredReadoutLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* CentredReadoutLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  QLayoutItem* item = items_.takeAt(index);
  // Asks for a new layout pass without the item, which now belongs to the caller.
  invalidate();
  return item;
}

int CentredReadoutLayout::count() const { return static_cast<int>(items_.size()); }

QSize CentredReadoutLayout::sizeHint() const { return sizeThatFits(std::nullopt, std::nullopt); }

QSize CentredReadoutLayout::minimumSize() const { return sizeHint(); }

void CentredReadoutLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const auto sizes = readoutIdealSizes(items_);
  const FloatingRect bounds{static_cast<double>(rect.x()), static_cast<double>(rect.y()),
                            static_cast<double>(rect.width()), static_cast<double>(rect.height())};
  const auto placed = centredReadoutPlacement(bounds, sizes);
  // The loop relies on a placement being given only for three items; without one the items keep
  // the geometry they had.
  if (!placed) return;
  for (int i = 0; i < 3; ++i) {
    const FloatingRect& r = (*placed)[static_cast<std::size_t>(i)];
    // Positions can fall between pixels and are rounded, 100.5 to 101; sizes are the whole-number
    // hints, so the cast loses nothing.
    items_.at(i)->setGeometry(QRect(static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
                                    static_cast<int>(r.width), static_cast<int>(r.height)));
  }
}

}  // namespace qel::ui
