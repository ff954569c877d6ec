/*
 * Shows the participants of a snapshot as video tiles in one of four shapes: column, strip, grid
 * or spotlight. The constructor fixes the kind, its header and its margins; apply() then works out
 * columns and tile width, reuses the tiles of people still present, and drops the others.
 * arrange() lays the tiles out again only when the list, its order or the column count changed. A
 * tile width of zero means that tiles share the available width, and this convention runs through
 * both methods.
 */
#include "app/widgets/player_participant_panel.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "app/window/participant_panels.hpp"
#include "app/window/player_content_rules.hpp"
#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/kit/text_role.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/symbol_image.hpp"
#include "ui/overlays/participant_video_tile.hpp"
#include "ui/ui.hpp"

namespace qel::app {

namespace {

QColor panelWhite(double opacity) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity)); }

// Changes a copy of the palette and sets it back, so the label's other colours stay as they were.
void tintLabel(QLabel& label, const QColor& color) {
  QPalette palette = label.palette();
  palette.setColor(QPalette::WindowText, color);
  label.setPalette(palette);
}

// Plain text, cut at the end to its frame: names come from other people.
QLabel* panelLabel(const QString& text, const QFont& font, const QColor& color) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  tintLabel(*label, color);
  return label;
}

class PanelCloseButton final : public QAbstractButton {
 public:
  PanelCloseButton() {
    setObjectName("player.participants-close");
    setAccessibleName(QString::fromUtf8(kPanelCloseAccessibleName.data(), kPanelCloseAccessibleName.size()));
    setCursor(Qt::ArrowCursor);
    setFixedSize(16, 16);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const int side = static_cast<int>(kPanelCloseSymbolPointSize);
    const QImage symbol =
        ui::SymbolImage::render(kPanelCloseSymbol, QSize(side, side), ui::toQColor(ui::QELColors::textTertiary()));
    // Centres the symbol in the button: a symbol 10 pixels wide in the 16-pixel button starts at
    // (16 - 10) / 2 = 3.
    painter.drawImage(QPoint((width() - side) / 2, (height() - side) / 2), symbol);
  }
};

// A separator one pixel high in the layout. The painted line has its own height, drawn through
// QRectF so that a fraction of a pixel is not rounded away.
class PanelDivider final : public QWidget {
 public:
  PanelDivider() { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(QRectF(0, 0, width(), kPanelDividerHeight), panelWhite(kPanelDividerOpacity));
  }
};

}  // namespace

PlayerParticipantPanel::PlayerParticipantPanel(ParticipantPanelKind kind, const PlayerContentIntents& intents,
                                               PlayerContentState& content, QWidget* parent)
    : QWidget(parent), kind_(kind), intents_(intents), content_(content) {
  setObjectName("player.participant-panel");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The spotlight has no header, so it has no title, count or close button.
  if (kind_ != ParticipantPanelKind::spotlight) column->addWidget(makeHeader());
  if (kind_ == ParticipantPanelKind::vertical || kind_ == ParticipantPanelKind::grid) column->addWidget(new PanelDivider);

  body_ = new QWidget;
  body_->setObjectName("player.participant-tiles");
  grid_ = new QGridLayout(body_);
  scroll_ = new QScrollArea;
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidgetResizable(true);
  // The order matters on both sides. The layout is installed on body_ before setWidget(), as Qt
  // requires for the contents to show, and setWidget() turns on the body's background filling, so
  // the call that turns it off has to follow.
  scroll_->setWidget(body_);
  QPalette clear = scroll_->palette();
  clear.setColor(QPalette::Window, Qt::transparent);
  scroll_->setPalette(clear);
  scroll_->viewport()->setAutoFillBackground(false);
  body_->setAutoFillBackground(false);
  switch (kind_) {
    case ParticipantPanelKind::vertical:
      grid_->setContentsMargins(kVerticalPanelPadding, kVerticalPanelPadding, kVerticalPanelPadding,
                                kVerticalPanelPadding);
      grid_->setSpacing(kVerticalPanelSpacing);
      break;
    case ParticipantPanelKind::strip:
      grid_->setContentsMargins(kStripEdgePadding, 0, kStripEdgePadding, kStripBottomPadding);
      grid_->setSpacing(kStripSpacing);
      break;
    case ParticipantPanelKind::grid:
      grid_->setContentsMargins(kGridPadding, kGridPadding, kGridPadding, kGridPadding);
      grid_->setSpacing(kGridSpacing);
      break;
    case ParticipantPanelKind::spotlight: {
      const int padding = static_cast<int>(kSpotlightPadding);
      grid_->setContentsMargins(padding, padding, padding, padding);
      grid_->setSpacing(static_cast<int>(kArrangementSpacing));
      break;
    }
  }
  column->addWidget(scroll_, 1);
}

// Builds the header in one of two forms. The strip's title carries the number of people itself, so
// that branch returns before count_ is made; the vertical and grid forms have a fixed title and a
// separate count.
QWidget* PlayerParticipantPanel::makeHeader() {
  auto* header = new QWidget;
  header->setObjectName("player.participant-header");
  auto* row = new QHBoxLayout(header);
  auto* close = new PanelCloseButton;
  close_ = close;
  connect(close, &QAbstractButton::clicked, this, [this] {
    // The flag is cleared before the signal goes out, so whoever handles viewStateChanged()
    // already reads the panel as closed.
    content_.showParticipants = false;
    // The panel is not the session chrome: it animates even where the
    // layout turned motion off for its chrome.
    ui::motion().animate(
        {"participants panel", kPanelCloseSeconds, ui::MotionCurve::easeOut, 1, 0}, nullptr);
    Q_EMIT viewStateChanged();
  });
  if (kind_ == ParticipantPanelKind::strip) {
    row->setContentsMargins(kStripEdgePadding, 0, kStripEdgePadding, 0);
    title_ = panelLabel(QString::fromStdString(participantStripTitle(0)), ui::toQFont(ui::QELAngular::emphasisFont()),
                        panelWhite(kStripTitleOpacity));
    row->addWidget(title_);
    row->addStretch(1);
    row->addWidget(close_);
    return header;
  }
  row->setContentsMargins(kPanelHeaderPaddingX, kPanelHeaderPaddingY, kPanelHeaderPaddingX, kPanelHeaderPaddingY);
  row->setSpacing(kPanelHeaderSpacing);
  title_ = panelLabel("People", ui::toQFont(ui::systemFont(static_cast<int>(kPanelTitlePointSize))),
                      panelWhite(kPanelTitleOpacity));
  count_ = panelLabel("0", ui::toQFont(ui::monospacedFont(static_cast<int>(kPanelTitlePointSize))),
                      panelWhite(kPanelCountOpacity));
  row->addWidget(title_, 0, Qt::AlignBaseline);
  row->addWidget(count_, 0, Qt::AlignBaseline);
  row->addStretch(1);
  row->addSpacing(kPanelCloseLeadingPadding);
  row->addWidget(close_, 0, Qt::AlignVCenter);
  if (kind_ == ParticipantPanelKind::grid) header->setFixedHeight(kGridHeaderHeight);
  return header;
}

// Turns a snapshot into tiles in four steps: choose the shape for the number of people, match
// tiles to participants by id, retire what is left over, then lay out and size. Keeping a tile for
// a participant who stays avoids building its video view again with each snapshot.
void PlayerParticipantPanel::apply(const PlayerUiState& state) {
  std::vector<conference::TrackedParticipant> ordered = participantTiles(state.participants, state.pinnedIds);
  // Counted before the spotlight shortens the list, so the shape is chosen from the full number.
  const std::size_t n = ordered.size();

  int columns = 1;
  bool compact = true;
  int tileWidth = 0;
  switch (kind_) {
    // Leaves tileWidth at zero, so the tiles stretch with their columns. It is also the only kind
    // that may turn compact off.
    case ParticipantPanelKind::vertical: {
      const VerticalPanelShape shape = verticalPanelShape(n);
      columns = shape.columns;
      compact = shape.compact;
      break;
    }
    case ParticipantPanelKind::strip:
      // One column per person puts the whole strip in row 0; with nobody present it still has one
      // column.
      columns = static_cast<int>(std::max<std::size_t>(n, 1));
      tileWidth = static_cast<int>(participantStripShape(n).tileWidth);
      title_->setText(QString::fromStdString(participantStripTitle(n)));
      break;
    case ParticipantPanelKind::grid: {
      const GridShape shape = participantGridShape(n);
      columns = shape.columns;
      tileWidth = static_cast<int>(shape.tileWidth);
      break;
    }
    case ParticipantPanelKind::spotlight: {
      const SpotlightShape shape = spotlightShape(n);
      columns = shape.columns;
      tileWidth = static_cast<int>(kSpotlightColumnWidth);
      // Keeps only the leading tiles that the shape allows. shape.tiles must not exceed n, since
      // resize() would otherwise append empty participants. Anyone cut off here loses an existing
      // tile in the clean-up below.
      ordered.resize(shape.tiles);
      break;
    }
  }
  // Only the vertical and grid headers create this label.
  if (count_) count_->setText(QString::number(n));

  // The participants of this snapshot, for turning a tile's id into the
  // identity a mute request names.
  auto identities = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& p : ordered) identities->emplace(p.id, p.identity);
  // The actions capture the intents object itself and not the panel, so they need the intents to
  // outlive the tiles.
  const PlayerContentIntents& intents = intents_;
  ui::ParticipantVideoTile::Action onMute = [&intents, identities](const std::string& id) {
    // An id that is not in the map is passed on unchanged.
    const auto found = identities->find(id);
    PlayerContentIntents::call(intents.requestMute, found != identities->end() ? found->second : id);
  };
  ui::ParticipantVideoTile::Action onTogglePin = [&intents](const std::string& id) {
    PlayerContentIntents::call(intents.togglePin, id);
  };

  // Tiles still in use move from tilesById_ to `kept`. With tiles A, B and C and a snapshot of B
  // and D, B is moved and updated, D is created, and A and C stay behind in tilesById_ to be
  // removed. Matching relies on ids being unique within a snapshot.
  std::map<std::string, ui::ParticipantVideoTile*> kept;
  std::vector<ui::ParticipantVideoTile*> shown;
  for (const auto& participant : ordered) {
    const auto track = state.cameraTracks.find(participant.id);
    auto trackOf = track != state.cameraTracks.end() ? track->second : nullptr;
    const bool pinned = state.pinnedIds.contains(participant.id);
    ui::ParticipantVideoTile* tile = nullptr;
    if (auto found = tilesById_.find(participant.id); found != tilesById_.end()) {
      tile = found->second;
      tilesById_.erase(found);
      tile->apply(participant, std::move(trackOf), compact, pinned, state.isAdmin, onMute, onTogglePin);
    } else {
      tile = new ui::ParticipantVideoTile(participant, std::move(trackOf), compact, pinned, state.isAdmin, onMute,
                                          onTogglePin, body_);
    }
    kept.emplace(participant.id, tile);
    shown.push_back(tile);
  }
  for (auto& [id, gone] : tilesById_) {
    // Hidden at once because deleteLater() waits for the event loop, and the tile would otherwise
    // stay on screen until then.
    gone->hide();
    gone->deleteLater();
  }
  tilesById_ = std::move(kept);
  // Compares pointers in order, so a joining, leaving or reordered participant triggers a new
  // layout. A change of tile width alone does not; the loop below applies the width on each call.
  if (shown != shown_ || columns != columns_) arrange(shown, columns, tileWidth);
  for (auto* tile : shown) {
    if (kind_ == ParticipantPanelKind::spotlight) {
      // Its box is sized from these tiles (spotlightOverlayFrame).
      tile->setFixedSize(tileWidth, tile->heightForWidth(tileWidth));
    } else if (tileWidth > 0) {
      tile->setFixedWidth(tileWidth);
    }
  }
  shown_ = std::move(shown);
  columns_ = columns;
}

void PlayerParticipantPanel::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // The boxes over the picture are outlined; the column and the strip are
  // edged by the stage's own lines.
  if (kind_ != ParticipantPanelKind::spotlight && kind_ != ParticipantPanelKind::grid) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const double line = kArrangementLineWidth;
  painter.setPen(QPen(panelWhite(kArrangementOutlineOpacity), line));
  painter.setBrush(Qt::NoBrush);
  // A pen is centred on its path, so the rectangle is moved in by half the line. With a 1-pixel
  // line on a 200 × 100 panel the path runs from 0.5 to 199.5 and from 0.5 to 99.5, and the stroke
  // ends exactly at the edges.
  painter.drawRect(QRectF(rect()).adjusted(line / 2, line / 2, -line / 2, -line / 2));
}

// Removes all tiles without waiting for a snapshot. columns_ can stay as it is: shown_ is now
// empty, so the next apply() with at least one tile sees a difference and lays out again.
void PlayerParticipantPanel::clear() {
  if (tilesById_.empty()) return;
  while (grid_->count() > 0) delete grid_->takeAt(0);
  for (auto& [id, tile] : tilesById_) {
    tile->hide();
    tile->deleteLater();
  }
  tilesById_.clear();
  shown_.clear();
}

// Fills the grid row by row from the tile's index: with 3 columns, index 4 goes to row 1, column
// 1. Deleting what takeAt() returns frees only the layout item; the tile stays a child of body_
// and can be added again.
void PlayerParticipantPanel::arrange(const std::vector<ui::ParticipantVideoTile*>& tiles, int columns, int tileWidth) {
  while (grid_->count() > 0) delete grid_->takeAt(0);
  // QGridLayout keeps its columns and their stretch after the items are gone. Without this reset,
  // going from three columns to two would leave the third taking a share of the width.
  for (int c = 0; c < grid_->columnCount(); ++c) grid_->setColumnStretch(c, 0);
  // Tiles of a set width are centred in their cell; without an alignment a tile fills its cell,
  // which suits the stretched columns below.
  const Qt::Alignment align = tileWidth > 0 ? Qt::AlignCenter : Qt::Alignment{};
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    grid_->addWidget(tiles[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns, align);
  }
  if (tileWidth == 0) {
    for (int c = 0; c < columns; ++c) grid_->setColumnStretch(c, 1);
  }
  grid_->setRowStretch(grid_->rowCount(), 1);
}

}  // namespace qel::app
