/*
 * Draws the measurement readout from a model that is rebuilt whole whenever the feed, the layout
 * or the gamut flag is set. Each of those setters stores its input and runs apply(), which makes
 * the model, fixes the widget's size, makes or deletes the reset button, places the accessible
 * children and asks for a repaint. Painting and the accessible children both take their rectangles
 * from itemRects(), so a text is read where it is drawn. The font has to be set before the first
 * apply(), because natural widths are measured with it.
 */
#include "app/widgets/scopes/player_scope_readout.hpp"

#include <QtGui/QAccessible>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <cmath>

#include "app/scopes/player_scope_store.hpp"
#include "app/widgets/scopes/scope_qt_palette.hpp"
#include "app/widgets/scopes/scope_reset_button.hpp"
#include "app/binding/player_intents.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/look.hpp"

namespace qel::app {

// What assistive technologies see of one line, or of one text of a line
// that is not read as a whole. Draws nothing and takes no clicks: the
// readout paints the texts.
class ScopeReadoutAccessible final : public QWidget, public ui::KitAccessible {
 public:
  explicit ScopeReadoutAccessible(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // A child made after its parent is already on screen stays hidden until it is shown
    // explicitly.
    show();
  }

  ui::KitAccessibility accessibility() const override { return accessibility_; }

  void set(const ui::KitAccessibility& accessibility) {
    // The names are compared before the old one is overwritten, and the event goes out after, so a
    // client that asks back on the notice gets the new name.
    const bool renamed = accessibility.name != accessibility_.name;
    accessibility_ = accessibility;
    if (renamed && QAccessible::isActive()) {
      QAccessibleEvent event(this, QAccessible::NameChanged);
      QAccessible::updateAccessibility(&event);
    }
  }

  // Children beyond `count` go; missing ones are made.
  std::vector<ScopeReadoutAccessible*>& items(std::size_t count) {
    // Deleting a child also takes it out of its Qt parent, so it is not deleted twice; the vector
    // must drop the pointer at once.
    while (items_.size() > count) {
      delete items_.back();
      items_.pop_back();
    }
    while (items_.size() < count) items_.push_back(new ScopeReadoutAccessible(this));
    return items_;
  }

 private:
  ui::KitAccessibility accessibility_;
  std::vector<ScopeReadoutAccessible*> items_;
};

namespace {

// Narrower than this a squeezed label no longer reads: it is cut instead.
constexpr double kLeastSqueeze = 0.8;

QColor colourOf(ScopeTextColour colour) {
  const ScopeQtPalette& palette = scopeQtPalette();
  switch (colour) {
    case ScopeTextColour::labelGrey: return palette.labelGrey;
    case ScopeTextColour::white: return Qt::white;
    case ScopeTextColour::labelGreyLight: break;
  }
  return palette.labelGreyLight;
}

ui::KitAccessibility readAs(QAccessible::Role role, const std::string& label, bool hidden) {
  ui::KitAccessibility accessibility;
  accessibility.role = role;
  accessibility.name = QString::fromStdString(label);
  accessibility.hidden = hidden;
  return accessibility;
}

// Smallest whole-pixel rectangle around `rect`. QRect's two-point constructor counts the bottom
// right pixel as inside, hence the -1: from 10.2 to 20.5 gives left 10 and right 20, 11 pixels
// wide.
QRect enclosing(const QRectF& rect) {
  const int left = static_cast<int>(std::floor(rect.left()));
  const int top = static_cast<int>(std::floor(rect.top()));
  return QRect(QPoint(left, top), QPoint(static_cast<int>(std::ceil(rect.right())) - 1,
                                         static_cast<int>(std::ceil(rect.bottom())) - 1));
}

}  // namespace

PlayerScopeReadout::PlayerScopeReadout(std::function<void()> resetLight, QWidget* parent)
    : QWidget(parent), resetLight_(std::move(resetLight)) {
  ui::ensureKitInstalled();
  setFont(scopeQtPalette().textFont);
  apply();
}

PlayerScopeReadout::~PlayerScopeReadout() = default;

void PlayerScopeReadout::setReadoutLayout(const PlayerScopeReadoutLayout& layout) {
  layout_ = layout;
  apply();
}

void PlayerScopeReadout::setShowsGamut(bool showsGamut) {
  showsGamut_ = showsGamut;
  apply();
}

void PlayerScopeReadout::setFeed(const PlayerScopeFeed::Snapshot& feed) {
  feed_ = feed;
  apply();
}

QAbstractButton* PlayerScopeReadout::resetButton() const { return resetButton_; }

void PlayerScopeReadout::apply() {
  model_ = PlayerScopeReadoutModel::make(feed_, layout_, showsGamut_);
  // The size comes before the children are placed, since the line views take their width from
  // width().
  setFixedSize(static_cast<int>(std::lround(model_.width)), static_cast<int>(std::lround(model_.height)));

  // The button exists only while the model shows it, and is made before placeAccessibleChildren(),
  // which gives it its geometry.
  if (model_.showsResetButton() && !resetButton_) {
    resetButton_ = new ScopeResetButton(QString::fromUtf8(PlayerScopeReadoutModel::resetTitle), this);
    connect(resetButton_, &QAbstractButton::clicked, this, [this] {
      if (resetLight_) resetLight_();
    });
    resetButton_->show();
  } else if (!model_.showsResetButton() && resetButton_) {
    delete resetButton_;
    resetButton_ = nullptr;
  }
  placeAccessibleChildren();
  update();
}

// Line views are reused by index, so view i always stands for line i of the current model; surplus
// ones go from the end.
void PlayerScopeReadout::placeAccessibleChildren() {
  const auto& lines = model_.lines;
  while (lineViews_.size() > lines.size()) {
    delete lineViews_.back();
    lineViews_.pop_back();
  }
  while (lineViews_.size() < lines.size()) lineViews_.push_back(new ScopeReadoutAccessible(this));

  for (std::size_t index = 0; index < lines.size(); ++index) {
    const PlayerScopeReadoutLine& line = lines[index];
    ScopeReadoutAccessible& view = *lineViews_[index];
    const int top = static_cast<int>(std::floor(lineTop(int(index))));
    view.setGeometry(0, top, width(), static_cast<int>(std::ceil(line.height)));
    // A merged line, or one with a single text, is read by its own label. Otherwise the line
    // becomes an unnamed group and each text gets a child.
    const bool itemsApart = !line.merged && line.items.size() > 1;
    view.set(readAs(itemsApart ? QAccessible::Grouping : QAccessible::StaticText,
                    itemsApart ? std::string() : line.accessibilityLabel, line.accessibilityHidden));
    // Asking for 0 also deletes the children left from an earlier model in which this line was
    // read in parts.
    auto& items = view.items(itemsApart ? line.items.size() : 0);
    const std::vector<QRectF> rects = itemRects(int(index));
    for (std::size_t i = 0; i < items.size(); ++i) {
      const PlayerScopeReadoutItem& item = line.items[i];
      // The rectangles are in the readout's coordinates but the item is a child of its line view:
      // with a line starting at 34, an item at y 34 moves to 0.
      items[i]->setGeometry(enclosing(rects[i]).translated(0, -top));
      items[i]->set(readAs(QAccessible::StaticText, item.accessibilityLabel, item.accessibilityHidden));
    }
    if (line.resetButton && resetButton_) {
      const QSize size = resetButton_->sizeHint();
      // Centred in its line: a line at 40 that is 22 high puts an 18 high button at 42.
      resetButton_->setGeometry(0, static_cast<int>(std::lround(lineTop(int(index)) + (line.height - size.height()) / 2)),
                                size.width(), size.height());
    }
  }
  // Line views made after the button would otherwise be stacked above it.
  if (resetButton_) resetButton_->raise();
}

double PlayerScopeReadout::lineTop(int line) const {
  double top = 0;
  for (int i = 0; i < line; ++i) top += model_.lines[i].height;
  return top;
}

// Walks the line from the left. In a width of 200, a fixed 60, then a natural text measuring 30
// after a gap of 8, then a filling one after another 8, give 0 to 60, 68 to 98 and 106 to 200. A
// filling item past the right edge gets width 0.
std::vector<QRectF> PlayerScopeReadout::itemRects(int line) const {
  const PlayerScopeReadoutLine& modelLine = model_.lines[line];
  const QFontMetricsF metrics(font());
  const double top = lineTop(line);
  std::vector<QRectF> rects;
  double x = 0;
  for (const PlayerScopeReadoutItem& item : modelLine.items) {
    x += item.gapBefore;
    double itemWidth = item.width;
    if (item.sizing == PlayerScopeReadoutItem::Width::natural) {
      itemWidth = metrics.horizontalAdvance(QString::fromStdString(item.text));
    } else if (item.sizing == PlayerScopeReadoutItem::Width::fills) {
      itemWidth = std::max(0.0, model_.width - x);
    }
    rects.emplace_back(x, top, itemWidth, modelLine.height);
    x += itemWidth;
  }
  return rects;
}

// `line` must index the model's lines; an `item` out of range throws std::out_of_range.
QRectF PlayerScopeReadout::itemRect(int line, int item) const { return itemRects(line).at(item); }

void PlayerScopeReadout::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  const QFontMetricsF metrics(font());
  for (int index = 0; index < int(model_.lines.size()); ++index) {
    const PlayerScopeReadoutLine& line = model_.lines[index];
    const std::vector<QRectF> rects = itemRects(index);
    for (std::size_t i = 0; i < rects.size(); ++i) {
      const PlayerScopeReadoutItem& item = line.items[i];
      // An empty text has no natural width, which is the divisor below.
      if (item.text.empty() || rects[i].width() <= 0) continue;
      const QString whole = QString::fromStdString(item.text);
      const Qt::Alignment horizontal = item.alignment == ScopeTextAlignment::trailing ? Qt::AlignRight : Qt::AlignLeft;
      painter.setPen(colourOf(item.colour));
      // The columns are measured for a narrower face than most desktops
      // have: a label a little too wide is drawn narrower to fit whole
      // ("Gamma 2.4", not "Gamma …"); only a much longer one is cut.
      const double natural = metrics.horizontalAdvance(whole);
      const double squeeze = rects[i].width() / natural;
      // In a column of 60, a text of 70 gives 0.86 and is squeezed; one of 80 gives 0.75 and is
      // cut.
      if (squeeze < 1 && squeeze >= kLeastSqueeze) {
        painter.save();
        const QRectF& r = rects[i];
        painter.translate(horizontal == Qt::AlignRight ? r.right() - natural * squeeze : r.left(), r.top());
        // Only the x axis shrinks, so a rectangle of the natural width lands exactly on the column
        // and the letters keep their height.
        painter.scale(squeeze, 1);
        painter.drawText(QRectF(0, 0, natural, r.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, whole);
        painter.restore();
        continue;
      }
      const QString text = metrics.elidedText(whole, Qt::ElideRight, rects[i].width());
      painter.drawText(rects[i], horizontal | Qt::AlignVCenter | Qt::TextSingleLine, text);
    }
  }
}

// The function holds its own copy of `intents`, so it does not depend on the caller's reference.
std::function<void()> scopeResetLightIntent(const PlayerIntents& intents) {
  return [intents] {
    intents.performOnScopes([](PlayerScopeStore& scopes) {
      if (scopes.resetLight) scopes.resetLight();
    });
  };
}

}  // namespace qel::app
