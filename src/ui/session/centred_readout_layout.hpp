// A layout of exactly three items (leading tools, a readout, trailing rail)
// that keeps the middle one at the exact centre: its size hint reserves the
// wider side item on both sides of the middle one (see
// ui/core/session/centred_readout_sizing.hpp). Each item is placed at its
// ideal size; with any other number of items nothing is placed and the size
// is 0 × 0.
#pragma once

#include <QtCore/QList>
#include <QtWidgets/QLayout>
#include <optional>

namespace qel::ui {

class CentredReadoutLayout : public QLayout {
  Q_OBJECT

 public:
  explicit CentredReadoutLayout(double gap, QWidget* parent = nullptr);
  ~CentredReadoutLayout() override;

  double gap() const { return gap_; }

  // The size for a proposal (an open side is nullopt): the needed width
  // even when offered less.
  QSize sizeThatFits(std::optional<int> width, std::optional<int> height) const;

  void addItem(QLayoutItem* item) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;
  Qt::Orientations expandingDirections() const override { return {}; }

 private:
  QList<QLayoutItem*> items_;
  double gap_;
};

}  // namespace qel::ui
