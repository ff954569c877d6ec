#include "ui/kit/symbol_image.hpp"

#include <QtCore/QFile>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

// Q_INIT_RESOURCE must be used outside any namespace: the icons are compiled
// into this static library, and nothing else references them.
static void initSymbolResources() { Q_INIT_RESOURCE(icons); }

namespace qel::ui {

namespace {

QString resourcePath(std::string_view symbol) {
  static const bool initialised = (initSymbolResources(), true);
  (void)initialised;
  return QStringLiteral(":/icons/") + QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())) +
         QStringLiteral(".svg");
}

}  // namespace

bool SymbolImage::exists(std::string_view symbol) {
  // A name is a plain file name: nothing that walks out of the folder.
  if (symbol.empty() || symbol.find('/') != std::string_view::npos) return false;
  return QFile::exists(resourcePath(symbol));
}

QImage SymbolImage::render(std::string_view symbol, QSize size, const QColor& tint) {
  const QSize bounded = size.boundedTo(QSize(4096, 4096));
  QImage image(bounded.expandedTo(QSize(0, 0)), QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return image;
  image.fill(Qt::transparent);
  if (!exists(symbol)) return image;
  QSvgRenderer renderer(resourcePath(symbol));
  if (!renderer.isValid()) return image;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(bounded)));
  // Keep the drawn coverage, replace its colour.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), tint);
  return image;
}

}  // namespace qel::ui
