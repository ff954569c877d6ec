// Four hard black shadows half a point off each way under a widget and its
// children: together a hairline outline round every glyph and shape, so
// that white meters stay legible over a bright picture.
#pragma once

#include <QtWidgets/QGraphicsEffect>

namespace qel::ui {

class HairlineOutlineEffect : public QGraphicsEffect {
 public:
  HairlineOutlineEffect(double offset, double opacity, QObject* parent = nullptr);

  QRectF boundingRectFor(const QRectF& rect) const override;

 protected:
  void draw(QPainter* painter) override;

 private:
  double offset_;
  double opacity_;
};

}  // namespace qel::ui
