/*
 * Shows one scope tile on a card that the user can move, resize and dock. Mouse events from the
 * card and its corner handle meet in press(), drag() and release(), which feed one drag object in
 * global coordinates. The card's rectangle is derived anew from the store's placement, or the last
 * committed rectangle, plus the current drag, and apply() lays out the children from it. A
 * finished gesture goes through commit() to the store, whose next changed snapshot takes over
 * again.
 */
#include "app/widgets/scopes/player_floating_scope.hpp"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <cmath>

#include "app/widgets/scopes/player_scope_readout.hpp"
#include "app/widgets/scopes/player_scope_tile.hpp"

namespace qel::app {

namespace {

using Model = PlayerFloatingScopeModel;

ScopeRect scopeRect(const QRectF& rect) { return {rect.x(), rect.y(), rect.width(), rect.height()}; }
QRectF qtRect(const ScopeRect& rect) { return {rect.x, rect.y, rect.width, rect.height}; }
ScopePoint scopePoint(QPointF point) { return {point.x(), point.y()}; }

}  // namespace

// The 40 × 40 corner that resizes: it takes every press over it before the
// card or the tile can, and draws the 10 × 10 mark 6 in from its corner.
class FloatingScopeHandle final : public QWidget {
 public:
  explicit FloatingScopeHandle(PlayerFloatingScope& card) : QWidget(&card), card_(card) {
    setObjectName("player.scopes.floating.handle");
    setAttribute(Qt::WA_NoSystemBackground);
    setCursor(Qt::SizeFDiagCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const double side = Model::kHandleSize;
    const double inset = Model::kHandleInset;
    // Measured from the bottom right: in a handle 40 wide, a mark of 10 with an inset of 6 starts
    // at 24 and ends at 34.
    painter.fillRect(QRectF(width() - inset - side, height() - inset - side, side, side),
                     QColor::fromRgbF(1, 1, 1, Model::kHandleOpacity));
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return event->ignore();
    // Global positions are needed because the widget moves with the drag; local ones would shift
    // under a resting pointer.
    card_.press(FloatingScopeDrag::Grip::handle, event->globalPosition());
  }
  void mouseMoveEvent(QMouseEvent* event) override { card_.drag(event->globalPosition()); }
  void mouseReleaseEvent(QMouseEvent* event) override { card_.release(event->globalPosition()); }
  // Replaces QWidget's default, which treats a double click as another press and would start a new
  // drag.
  void mouseDoubleClickEvent(QMouseEvent*) override { card_.dock(); }

 private:
  PlayerFloatingScope& card_;
};

PlayerFloatingScope::PlayerFloatingScope(std::shared_ptr<const ScopeStoreIntents> intents, int slot, QRectF bounds,
                                         QSizeF room, bool roomForSecond,
                                         std::optional<std::vector<int>> visibleSlots, std::function<void()> popOut,
                                         QWidget* parent)
    : QWidget(parent), intents_(std::move(intents)), slot_(slot) {
  (void)roomForSecond;  // the tile decides nothing on it
  setObjectName(QString("player.scopes.floating.%1").arg(slot));
  setAttribute(Qt::WA_NoSystemBackground);
  where_ = {.slot = slot, .bounds = scopeRect(bounds), .room = {room.width(), room.height()}};

  tile_ = new PlayerScopeTile(slot, intents_, this);
  tile_->setPlotCap();
  tile_->setTitleInsets({});
  tile_->setVisibleSlots(std::move(visibleSlots));

  std::function<void()> resetLight;
  if (intents_ && intents_->resetLight) resetLight = intents_->resetLight;
  readout_ = new PlayerScopeReadout(std::move(resetLight), this);
  readout_->setObjectName("player.scopes.compact-readout");
  // Presses over the readout fall through to the card, so it can be dragged from there too.
  readout_->setAttribute(Qt::WA_TransparentForMouseEvents);
  readout_->hide();

  PlayerScopeTileHost host;
  host.popOut = std::move(popOut);
  host.dock = [this] { dock(); };
  for (const std::string name : {"Move to next corner", "Make larger", "Make smaller"}) {
    host.actions.push_back({name, [this, name] {
                              // The targets are worked out when the action is chosen, from where
                              // the card stands then. A name that the model does not offer at that
                              // moment does nothing.
                              for (const auto& action : Model::actions(placedRect(), where_.bounds))
                                if (action.name == name) commit(action.target);
                            }});
  }
  tile_->setHost(std::move(host));
  handle_ = new FloatingScopeHandle(*this);
  apply();
}

PlayerFloatingScope::~PlayerFloatingScope() = default;

void PlayerFloatingScope::setStore(const PlayerScopeStore::Snapshot& store) {
  // Another notice (the feed, an unrelated change) keeps the committed
  // rectangle until the store's placements answer it.
  if (store.floatFrames != store_.floatFrames || store.slots != store_.slots) committed_.reset();
  // Replaced only after the comparison above, which needs the previous placements.
  store_ = store;
  tile_->setStore(store);
  apply();
}

void PlayerFloatingScope::setFeed(const PlayerScopeFeed::Snapshot& feed) {
  // Kept even while the readout is hidden, so that apply() can fill it as soon as a larger card
  // brings it back.
  feed_ = feed;
  tile_->setFeed(feed);
  if (readout_->isVisibleTo(this)) readout_->setFeed(feed);
}

void PlayerFloatingScope::setArea(QRectF bounds, QSizeF room) {
  where_.bounds = scopeRect(bounds);
  where_.room = {room.width(), room.height()};
  apply();
}

QRectF PlayerFloatingScope::bounds() const { return qtRect(where_.bounds); }

PlayerScopeReadout* PlayerFloatingScope::readout() const {
  // isVisibleTo() asks whether the readout would show along with the card, so the answer holds
  // even while the card itself is not on screen.
  return readout_->isVisibleTo(this) ? readout_ : nullptr;
}

ScopeRect PlayerFloatingScope::placedRect() const {
  // Clamped again on each call, because setArea() may have changed the bounds since the commit.
  if (committed_) return Model::clampFrame(*committed_, where_.bounds, where_.room.width);
  return Model::placedRect(store_, where_);
}

ScopeRect PlayerFloatingScope::liveRect() const {
  return Model::liveRect(placedRect(), drag_.move(), drag_.grow(), where_);
}

// Lays everything out from the live rectangle and runs on each drag step. With x at 10.4 and a
// width of 100, rounding gives 10 and 100, where aligning outwards would give a width of 101.
void PlayerFloatingScope::apply() {
  const ScopeRect live = liveRect();
  // Rounded rather than aligned outwards, so a card keeps its size wherever
  // it stands.
  setGeometry(qRound(live.x), qRound(live.y), qRound(live.width), qRound(live.height));
  // Chosen from the live size, so the readout can change tier or vanish while the card is being
  // resized.
  const PlayerScopeReadoutLayout layout = Model::readoutLayout({live.width, live.height});
  const double readoutHeight = layout.height();
  const double side = Model::kSidePadding;
  const double tileHeight =
      std::max(live.height - Model::kTopPadding - Model::kBottomPadding - readoutHeight, 0.0);
  tile_->setGeometry(QRectF(side, Model::kTopPadding, std::max(live.width - 2 * side, 0.0), tileHeight)
                         .toAlignedRect());
  const bool shown = layout.tier != PlayerScopeReadoutLayout::Tier::hidden;
  if (shown) {
    readout_->setReadoutLayout(layout);
    // The index is checked because store_ holds no answer from the store until the first
    // setStore(); a slot outside the list counts as not CIE.
    readout_->setShowsGamut(slot_ >= 0 && slot_ < int(store_.slots.size()) &&
                            store_.slots[std::size_t(slot_)] == color::VideoScopeKind::cie);
    readout_->setFeed(feed_);
    readout_->setGeometry(
        QRectF(side, live.height - Model::kBottomPadding - readoutHeight, layout.width, readoutHeight)
            .toAlignedRect());
  }
  readout_->setVisible(shown);
  const int hit = int(Model::kHandleHitSize);
  handle_->setGeometry(width() - hit, height() - hit, hit, hit);
  // The handle overlaps its siblings and has to lie on top to receive the presses in its corner.
  handle_->raise();
  update();
}

void PlayerFloatingScope::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), QColor::fromRgbF(0, 0, 0, Model::kCardOpacity));
}

void PlayerFloatingScope::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return event->ignore();
  press(FloatingScopeDrag::Grip::card, event->globalPosition());
}

void PlayerFloatingScope::mouseMoveEvent(QMouseEvent* event) { drag(event->globalPosition()); }

void PlayerFloatingScope::mouseReleaseEvent(QMouseEvent* event) { release(event->globalPosition()); }

void PlayerFloatingScope::mouseDoubleClickEvent(QMouseEvent*) { dock(); }

void PlayerFloatingScope::press(FloatingScopeDrag::Grip grip, QPointF global) {
  drag_.press(grip, scopePoint(global));
}

void PlayerFloatingScope::drag(QPointF global) {
  if (!drag_.active()) return;
  drag_.drag(scopePoint(global));
  apply();
}

void PlayerFloatingScope::release(QPointF global) {
  if (!drag_.active()) return;
  // The target is worked out from the placed rectangle, not the live one, which already contains
  // the drag.
  const auto released = drag_.release(scopePoint(global), placedRect());
  if (released) commit(released->target);
  // Also needed when nothing was committed, so that the card is laid out without the ended
  // gesture.
  apply();
}

void PlayerFloatingScope::commit(const ScopeRect& rect) {
  const FloatingScopePlacement placement = Model::commit(rect, where_);
  // Set before the intent is called: should the store answer within that call, setStore() clears
  // it, whereas setting it afterwards would leave an outdated rectangle in force.
  committed_ = Model::clampFrame(rect, where_.bounds, where_.room.width);
  if (intents_ && intents_->setFloatPlacement) intents_->setFloatPlacement(placement, slot_);
  apply();
}

void PlayerFloatingScope::dock() {
  drag_.cancel();
  // Only asks the store; nothing here hides or deletes the card.
  if (intents_ && intents_->setFloating) intents_->setFloating(false, slot_);
}

}  // namespace qel::app
