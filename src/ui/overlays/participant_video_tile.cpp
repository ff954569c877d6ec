/*
 * Shows one participant as a tile of fixed aspect: a picture or a painted placeholder, with a name
 * bar, badges, a border and two buttons above it. The inputs are stored, evaluate() turns them
 * into one model and hands its parts to the child widgets, and layoutChildren() places these by
 * the model's metrics. New data, a look change and hovering all pass through evaluate(), which
 * must follow any change to a stored input. The button row's opacity is kept apart: rebuilds set
 * it at once, hovering fades it, and rowAnimation_ makes older fades stop.
 */
#include "ui/overlays/participant_video_tile.hpp"

#include <QtCore/QPointer>
#include <QtGui/QEnterEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractButton>
#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/room/track_publication.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/status_dot.hpp"
#include "ui/kit/symbol_image.hpp"
#include "ui/ui.hpp"
#include "ui/video/room_video_view.hpp"

namespace qel::ui {

namespace {

// Peer text on one line: breaks of any kind become spaces.
QString oneLine(const std::string& text) {
  // Characters are replaced one for one, so a carriage return followed by a line feed leaves two
  // spaces.
  QString line = QString::fromStdString(text);
  for (QChar& c : line) {
    if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = u' ';
  }
  return line;
}

// Runs from the top left to the bottom right corner of `area`, so its slope follows the area's
// shape.
QLinearGradient diagonal(const QRectF& area, const SrgbColor& from, const SrgbColor& to) {
  QLinearGradient gradient(area.topLeft(), area.bottomRight());
  gradient.setColorAt(0, toQColor(from));
  gradient.setColorAt(1, toQColor(to));
  return gradient;
}

// The kit's status dot that stands for "Speaking" to assistive tools.
class SpeakingDot final : public StatusDot {
 public:
  using StatusDot::StatusDot;
  KitAccessibility accessibility() const override {
    KitAccessibility a;
    a.role = QAccessible::StaticText;
    a.name = QString::fromUtf8(kParticipantTileSpeaking);
    return a;
  }
};

}  // namespace

// The bottom bar: gradient, name, "YOU" and the speaking dot.
class ParticipantVideoTile::NameBar final : public QWidget, public KitAccessible {
 public:
  // The dot's size of 6 holds until the first apply() brings the metrics.
  explicit NameBar(QWidget* parent) : QWidget(parent), dot_(new SpeakingDot(true, QELColors::statusLive(), 6, this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

  // The model is stored first because layoutDot() reads its metrics. The dot is placed after its
  // own apply(), which may have changed the size that the placement depends on.
  void apply(const ParticipantTileModel& model) {
    model_ = model;
    const auto& m = model.metrics;
    dot_->apply(true, QELColors::statusLive(), m.speakingDotSize);
    dot_->setVisible(model.showsSpeakingDot);
    layoutDot();
    update();
  }

  int barHeight() const {
    const auto& m = model_.metrics;
    const QFontMetricsF name(toQFont(m.nameFont));
    const QFontMetricsF tag(toQFont(m.youTagFont));
    // The tag's box can be taller than the name. A name of 16 and a tag of 11 with padding 2 give
    // max(16, 15) = 16, and a bar padding of 4 makes the bar 24 high.
    const double content = std::max(name.height(), tag.height() + 2 * m.youTagVerticalPadding);
    return static_cast<int>(std::ceil(content + 2 * m.nameBarVerticalPadding));
  }

  // The name as drawn: one line, cut at the end to the room it has.
  QString shownName() const {
    const auto& m = model_.metrics;
    // With width 200, side padding 8, spacing 6 and minimum gap 8, 14 is reserved at first. A tag
    // of 30 adds 36 and a dot of 6 adds 12, making 62, so the name has 200 - 16 - 62 = 122 left.
    double reserved = m.nameBarSpacing + m.nameBarMinimumGap;
    if (model_.showsYouTag) reserved += youTagWidth() + m.nameBarSpacing;
    if (model_.showsSpeakingDot) reserved += m.nameBarSpacing + m.speakingDotSize;
    const double room = std::max(0.0, width() - 2 * m.nameBarHorizontalPadding - reserved);
    return QFontMetricsF(toQFont(m.nameFont)).elidedText(oneLine(model_.displayName), Qt::ElideRight, room);
  }

  KitAccessibility accessibility() const override {
    KitAccessibility a;
    a.role = QAccessible::StaticText;
    // The full name, even where the drawn one is cut.
    a.name = oneLine(model_.displayName);
    return a;
  }

 protected:
  void resizeEvent(QResizeEvent*) override { layoutDot(); }

  void paintEvent(QPaintEvent*) override {
    const auto& m = model_.metrics;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    QLinearGradient shade(0, 0, 0, height());
    shade.setColorAt(0, toQColor(kParticipantTileNameBarTop));
    shade.setColorAt(1, toQColor(kParticipantTileNameBarBottom));
    painter.fillRect(rect(), shade);

    const QFont nameFont = toQFont(m.nameFont);
    const QFontMetricsF nameMetrics(nameFont);
    // Measured up from the bottom edge. layoutDot() repeats this formula, so the two must change
    // together or the dot drifts away from the name.
    const double baseline = height() - m.nameBarVerticalPadding - nameMetrics.descent();
    const QString name = shownName();
    painter.setFont(nameFont);
    painter.setPen(toQColor(srgbWhite(1)));
    painter.drawText(QPointF(m.nameBarHorizontalPadding, baseline), name);
    if (!model_.showsYouTag) return;
    // The tag shares the name's baseline.
    const QFont tagFont = toQFont(m.youTagFont);
    const QFontMetricsF tagMetrics(tagFont);
    // Uses the width of the name as cut, so the tag follows the visible text.
    const double left = m.nameBarHorizontalPadding + nameMetrics.horizontalAdvance(name) + m.nameBarSpacing;
    // The box grows out from the tag's text: the ascent and the padding above the baseline, the
    // descent and the padding below it.
    const QRectF box(left, baseline - tagMetrics.ascent() - m.youTagVerticalPadding, youTagWidth(),
                     tagMetrics.height() + 2 * m.youTagVerticalPadding);
    painter.fillRect(box, toQColor(srgbWhite(1)));
    painter.setFont(tagFont);
    painter.setPen(toQColor(srgbBlack(1)));
    painter.drawText(QPointF(left + m.youTagHorizontalPadding, baseline), QString::fromUtf8(kParticipantTileYouTag));
  }

 private:
  double youTagWidth() const {
    const auto& m = model_.metrics;
    return QFontMetricsF(toQFont(m.youTagFont)).horizontalAdvance(QString::fromUtf8(kParticipantTileYouTag)) +
           2 * m.youTagHorizontalPadding;
  }

  // Runs on each apply() and resize, since the place depends on the bar's size, the font and the
  // dot's own size.
  void layoutDot() {
    const auto& m = model_.metrics;
    const QFontMetricsF nameMetrics(toQFont(m.nameFont));
    // Centred on the name's x-height, at the trailing padding.
    const double baseline = height() - m.nameBarVerticalPadding - nameMetrics.descent();
    // Half the x-height above the baseline is the middle of the small letters. With the baseline
    // at 20 and an x-height of 8 the centre is 16, so a dot 6 high starts at 13.
    const double centre = baseline - nameMetrics.xHeight() / 2;
    dot_->move(static_cast<int>(std::lround(width() - m.nameBarHorizontalPadding - dot_->width())),
               static_cast<int>(std::lround(centre - dot_->height() / 2.0)));
  }

  ParticipantTileModel model_;
  SpeakingDot* dot_;
};

// One status badge: a dot and a label with a soft black shadow, one
// element to assistive tools.
class ParticipantVideoTile::Badge final : public QWidget, public KitAccessible {
 public:
  // Text, font and size are fixed here for the badge's whole life. There is no apply(), so a
  // changed badge or metric calls for a new object.
  Badge(const ParticipantTileBadge& badge, const ParticipantTileMetrics& metrics, QWidget* parent)
      : QWidget(parent),
        label_(QString::fromStdString(badge.label)),
        font_(toQFont(metrics.badgeFont)),
        dotSpacing_(metrics.badgeDotSpacing),
        dot_(new StatusDot(badge.active, QELColors::statusLive(), metrics.badgeDotSize, this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    const QFontMetricsF text(font_);
    // A pixel each side for the shadow.
    const double width = dot_->width() + dotSpacing_ + text.horizontalAdvance(label_) + 2;
    const double height = std::max<double>(text.height(), dot_->height());
    setFixedSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
    // `this->height()` is the rounded widget height; plain `height` would name the local value
    // above.
    dot_->move(0, (this->height() - dot_->height()) / 2);
  }

  KitAccessibility accessibility() const override {
    KitAccessibility a;
    a.role = QAccessible::StaticText;
    a.name = label_;
    return a;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setFont(font_);
    const QFontMetricsF text(font_);
    // The 1 is the left one of the two pixels added to the width for the shadow. drawText() at a
    // point takes the baseline, hence the ascent on top of the centring offset.
    const QPointF origin(dot_->width() + dotSpacing_ + 1, (height() - text.height()) / 2 + text.ascent());
    // A blur of one point without offset, as four faint copies around the text.
    painter.setPen(toQColor(srgbBlack(0.35)));
    for (const QPointF step : {QPointF(1, 0), QPointF(-1, 0), QPointF(0, 1), QPointF(0, -1)}) {
      painter.drawText(origin + step, label_);
    }
    painter.setPen(toQColor(srgbWhite(1)));
    painter.drawText(origin, label_);
  }

 private:
  QString label_;
  QFont font_;
  double dotSpacing_;
  StatusDot* dot_;
};

// The stroke around the whole tile, over the picture.
class ParticipantVideoTile::Border final : public QWidget {
 public:
  explicit Border(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

  void apply(const ParticipantTileBorder& border) {
    border_ = border;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(toQColor(border_.color));
    pen.setWidthF(border_.width);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The whole stroke inside the tile: a widget cannot draw past its edge.
    const double half = border_.width / 2;
    // A pen paints half its width on either side of the rectangle. With width 2 the rectangle
    // moves in by 1, and the stroke covers 0 to 2 from the edge.
    painter.drawRect(QRectF(rect()).adjusted(half, half, -half, -half));
  }

 private:
  ParticipantTileBorder border_;
};

// A square face with a symbol, in the top leading corner of its hit area.
class ParticipantVideoTile::Button final : public QAbstractButton, public KitAccessible {
 public:
  explicit Button(QWidget* parent) : QAbstractButton(parent) {
    // A click on the button leaves the keyboard focus where it was, and Tab passes the button by.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
  }

  // The widget is sized to the hit side and not to the face, so a press beside the visible square
  // still counts. The opacity is passed along so that a rebuild in the middle of a fade keeps the
  // current value.
  void apply(const ParticipantTileButton& look, const ParticipantTileMetrics& metrics, double opacity) {
    look_ = look;
    faceSide_ = metrics.buttonFaceSide;
    symbolSize_ = metrics.buttonSymbolFont.pixelSize;
    opacity_ = opacity;
    const int hit = static_cast<int>(std::ceil(metrics.buttonHitSide));
    setFixedSize(hit, hit);
    update();
  }

  void setOpacity(double opacity) {
    opacity_ = opacity;
    update();
  }

  QRectF faceRect() const { return {0, 0, faceSide_, faceSide_}; }

  KitAccessibility accessibility() const override {
    KitAccessibility a;
    a.role = QAccessible::Button;
    a.name = oneLine(look_.accessibilityLabel);
    a.pressable = true;
    return a;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Applies to everything painted below, so the face and the symbol fade together.
    painter.setOpacity(opacity_);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.fillRect(faceRect(), toQColor(look_.face));
    const QImage symbol =
        SymbolImage::render(look_.symbol, QSize(symbolSize_, symbolSize_), toQColor(look_.symbolColor));
    // Centres the symbol in the face, not in the hit area: a face of 22 and a symbol of 11 put its
    // corner at (5.5, 5.5).
    const QPointF corner(faceRect().center().x() - symbolSize_ / 2.0, faceRect().center().y() - symbolSize_ / 2.0);
    painter.drawImage(corner, symbol);
  }

 private:
  ParticipantTileButton look_;
  // These values hold until the first apply(), which evaluate() skips for a button the model does
  // not offer.
  double faceSide_ = 22;
  int symbolSize_ = 11;
  double opacity_ = 1;
};

ParticipantVideoTile::ParticipantVideoTile(conference::TrackedParticipant participant,
                                           std::shared_ptr<platform::room::TrackPublication> track, bool compact,
                                           bool isPinned, bool isAdmin, Action onMute, Action onTogglePin,
                                           QWidget* parent, platform::RunLoop* converter)
    : QWidget(parent) {
  ensureKitInstalled();
  // Children bottom to top: picture, name bar, badges, border, buttons.
  video_ = new RoomVideoView(this, converter);
  nameBar_ = new NameBar(this);
  badgeColumn_ = new QWidget(this);
  badgeColumn_->setAttribute(Qt::WA_TransparentForMouseEvents);
  border_ = new Border(this);
  // Both buttons live in this row, so hiding the row hides them together whatever their own
  // visibility is.
  buttonRow_ = new QWidget(this);
  pin_ = new Button(buttonRow_);
  mute_ = new Button(buttonRow_);
  // The id is read at the time of the click, so the handler gets the participant from the latest
  // apply().
  connect(pin_, &QAbstractButton::clicked, this, [this] {
    if (onTogglePin_) onTogglePin_(participant_.id);
  });
  connect(mute_, &QAbstractButton::clicked, this, [this] {
    if (onMute_) onMute_(participant_.id);
  });
  // Comes last because evaluate() reaches into every child made above.
  apply(std::move(participant), std::move(track), compact, isPinned, isAdmin, std::move(onMute),
        std::move(onTogglePin));
}

ParticipantVideoTile::~ParticipantVideoTile() = default;

// Replaces all inputs together and rebuilds once, so the children are not updated from a mix of
// old and new values. The hover state is not among them and carries over.
void ParticipantVideoTile::apply(conference::TrackedParticipant participant,
                                 std::shared_ptr<platform::room::TrackPublication> track, bool compact, bool isPinned,
                                 bool isAdmin, Action onMute, Action onTogglePin) {
  participant_ = std::move(participant);
  track_ = std::move(track);
  compact_ = compact;
  isPinned_ = isPinned;
  isAdmin_ = isAdmin;
  onMute_ = std::move(onMute);
  onTogglePin_ = std::move(onTogglePin);
  ++rowAnimation_;  // a rebuild shows the row as it now stands, without fading
  evaluate();
  // Must follow evaluate(), since the new model decides whether the row shows.
  setRowOpacity(model_.showsButtonRow ? 1 : 0);
  updateGeometry();
}

// The button object exists all the time; null here means that the model does not offer it.
// layoutChildren() relies on this to leave no gap for it.
QAbstractButton* ParticipantVideoTile::pinButton() const { return model_.pinButton ? pin_ : nullptr; }
QAbstractButton* ParticipantVideoTile::muteButton() const { return model_.muteButton ? mute_ : nullptr; }

// Recomputes the model from the stored inputs and passes it to the children. It can run again at
// any time, but it does not decide the row's opacity: the callers do that afterwards, at once or
// by a fade.
void ParticipantVideoTile::evaluate() {
  model_ = participantTileModel({.participant = participant_,
                                 .hasTrack = track_ != nullptr,
                                 .compact = compact_,
                                 .isPinned = isPinned_,
                                 .isAdmin = isAdmin_,
                                 .hasOnMute = static_cast<bool>(onMute_),
                                 .hasOnTogglePin = static_cast<bool>(onTogglePin_),
                                 .touch = lookValue<TouchControlsKey>(*this),
                                 .isHovering = isHovering_});
  // Only a picture that is shown is received and converted.
  video_->setTrack(model_.showsPicture ? track_ : nullptr);
  video_->setMirrored(model_.mirrored);
  video_->setVisible(model_.showsPicture);
  nameBar_->apply(model_);
  border_->apply(model_.border);

  // Badges are rebuilt just when they or the metrics differ, so hovering does not normally
  // recreate them. The metrics count too, because a badge takes its font and size from them when
  // it is made. Creation order matters: layoutChildren() stacks the badges in the order in which
  // findChildren() returns them.
  if (model_.badges != shownBadges_ || model_.metrics != shownBadgeMetrics_) {
    qDeleteAll(badgeColumn_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    for (const auto& badge : model_.badges) new Badge(badge, model_.metrics, badgeColumn_);
    shownBadges_ = model_.badges;
    shownBadgeMetrics_ = model_.metrics;
  }
  // The buttons stay the same objects across rebuilds, so a press survives
  // a rebuild that lands between it and its release.
  if (model_.pinButton) pin_->apply(*model_.pinButton, model_.metrics, rowOpacity_);
  pin_->setVisible(model_.pinButton.has_value());
  if (model_.muteButton) mute_->apply(*model_.muteButton, model_.metrics, rowOpacity_);
  mute_->setVisible(model_.muteButton.has_value());
  // Comes after the badges and buttons are up to date, because it reads their sizes and which of
  // them are offered.
  layoutChildren();
  update();
}

void ParticipantVideoTile::lookChanged() {
  // Ends a running fade, whose next step would otherwise overwrite the opacity set below.
  ++rowAnimation_;
  evaluate();
  setRowOpacity(model_.showsButtonRow ? 1 : 0);
}

// The largest rectangle of the tile's aspect that fits, centred. At 16:9 a 400 by 300 widget gives
// min(400, 533) = 400 wide and 225 high, starting at 37.5. Rounding outward makes that 37 to 263,
// and the intersection keeps the rounded result within the widget.
QRect ParticipantVideoTile::tileRect() const {
  const double fittedWidth = std::min<double>(width(), height() * kParticipantTileAspect);
  const double fittedHeight = fittedWidth / kParticipantTileAspect;
  const QRectF area((width() - fittedWidth) / 2, (height() - fittedHeight) / 2, fittedWidth, fittedHeight);
  return area.toAlignedRect().intersected(rect());
}

int ParticipantVideoTile::heightForWidth(int width) const {
  return static_cast<int>(std::lround(width / kParticipantTileAspect));
}

QSize ParticipantVideoTile::sizeHint() const { return compact_ ? QSize(160, 90) : QSize(320, 180); }

void ParticipantVideoTile::resizeEvent(QResizeEvent*) { layoutChildren(); }

void ParticipantVideoTile::layoutChildren() {
  const QRect tile = tileRect();
  const auto& m = model_.metrics;
  video_->setGeometry(tile);
  border_->setGeometry(tile);
  // In a very low tile the bar shrinks to the tile's height and does not stick out above it.
  const int barHeight = std::min(nameBar_->barHeight(), tile.height());
  // QRect::bottom() is one less than the true edge. A tile from 0 and 180 high with a bar of 24
  // puts the bar at 179 + 1 - 24 = 156.
  nameBar_->setGeometry(tile.left(), tile.bottom() + 1 - barHeight, tile.width(), barHeight);

  const int padding = static_cast<int>(std::lround(m.cornerPadding));
  int y = 0, columnWidth = 0;
  // Direct children only, because a badge's dot is a widget too and would be stacked as if it were
  // a badge.
  const auto badges = badgeColumn_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  for (QWidget* badge : badges) columnWidth = std::max(columnWidth, badge->width());
  for (QWidget* badge : badges) {
    // Aligns the badges at their right edges: widths of 40 and 55 start at 15 and 0.
    badge->move(columnWidth - badge->width(), y);
    y += badge->height() + static_cast<int>(std::lround(m.badgeSpacing));
    // A child created after its parent became visible stays hidden until it is shown.
    badge->show();
  }
  // Takes off the gap added after the last badge. Two badges 14 high with spacing 4 leave y at 36,
  // and the column is 32 high.
  const int columnHeight = badges.isEmpty() ? 0 : y - static_cast<int>(std::lround(m.badgeSpacing));
  badgeColumn_->setGeometry(tile.right() + 1 - padding - columnWidth, tile.top() + padding, columnWidth, columnHeight);

  int x = 0, rowHeight = 0;
  // Buttons that are not offered are skipped, so the mute button moves to the left end when there
  // is no pin button.
  for (QAbstractButton* button : {pinButton(), muteButton()}) {
    if (!button) continue;
    button->move(x, 0);
    x += button->width() + static_cast<int>(std::lround(m.buttonSpacing));
    rowHeight = std::max(rowHeight, button->height());
  }
  const int rowWidth = x == 0 ? 0 : x - static_cast<int>(std::lround(m.buttonSpacing));
  buttonRow_->setGeometry(tile.left() + padding, tile.top() + padding, rowWidth, rowHeight);
  // Raised in this order, the buttons end up above the border and the border above the picture,
  // the name bar and the badges.
  border_->raise();
  buttonRow_->raise();
}

void ParticipantVideoTile::enterEvent(QEnterEvent*) { setHovering(true); }

void ParticipantVideoTile::leaveEvent(QEvent*) { setHovering(false); }

void ParticipantVideoTile::setHovering(bool hovering) {
  // A repeated report of the same state must not restart the fade.
  if (hovering == isHovering_) return;
  isHovering_ = hovering;
  evaluate();
  const double target = model_.showsButtonRow ? 1 : 0;
  // Gives this fade its own number. If entering takes 5 and leaving takes 6, the steps of fade 5
  // see the mismatch and stop, so two fades never pull at the opacity together.
  const int animation = ++rowAnimation_;
  // A faded-out row is hidden, so it has to be shown again before it can fade in.
  if (target > 0) buttonRow_->show();
  // Starts from the current opacity and not from 0 or 1: leaving when the row has reached 0.4
  // fades from 0.4 down to 0, without a jump.
  motionFor(*this).animate(
      {"participant tile buttons", kParticipantTileHoverSeconds, MotionCurve::easeOut, rowOpacity_, target},
      [self = QPointer<ParticipantVideoTile>(this), animation](double value) {
        // `self` turns null when the tile is destroyed, so a late step does not touch a dead
        // object.
        if (!self || self->rowAnimation_ != animation) return;
        self->setRowOpacity(value);
      });
}

// Stores the value as well as passing it on, because evaluate() hands it to the buttons again and
// the next fade starts from it.
void ParticipantVideoTile::setRowOpacity(double opacity) {
  rowOpacity_ = opacity;
  pin_->setOpacity(opacity);
  mute_->setOpacity(opacity);
  // Hidden once faded out, so it takes no clicks.
  buttonRow_->setVisible(opacity > 0);
}

void ParticipantVideoTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QRectF tile = tileRect();
  // Covers the tile area and leaves the margins around it unpainted. Child widgets draw on top, so
  // this shows wherever the picture does not cover it.
  painter.fillRect(tile, diagonal(tile, kParticipantTileBackgroundTop, kParticipantTileBackgroundBottom));
  if (!model_.showsPicture) paintPlaceholder(painter, tile);
}

void ParticipantVideoTile::paintPlaceholder(QPainter& painter, const QRectF& area) const {
  const auto& m = model_.metrics;
  painter.fillRect(area, diagonal(area, kParticipantTilePlaceholderTop, kParticipantTilePlaceholderBottom));
  const int symbolSide = static_cast<int>(std::lround(m.placeholderSymbolSize));
  const QImage symbol = SymbolImage::render(kParticipantTilePlaceholderSymbol, QSize(symbolSide, symbolSide),
                                            toQColor(kParticipantTilePlaceholderSymbolColor));
  const QFont textFont = toQFont(m.cameraOffFont, m.cameraOffTracking);
  const QFontMetricsF text(textFont);
  const QString label = QString::fromUtf8(kParticipantTileCameraOff);
  // The symbol and its caption are centred as one column. A symbol of 40, spacing 8 and text 14
  // high make 62; around a centre of 90 the top is 59, and with an ascent of 11 the caption's
  // baseline falls at 118.
  const double columnHeight = symbolSide + (m.showsCameraOffText ? m.placeholderSpacing + text.height() : 0);
  const double top = area.center().y() - columnHeight / 2;
  painter.drawImage(QPointF(area.center().x() - symbolSide / 2.0, top), symbol);
  // Without a caption its height was left out above, so the symbol is centred alone.
  if (!m.showsCameraOffText) return;
  painter.setFont(textFont);
  painter.setPen(toQColor(kParticipantTileCameraOffColor));
  const double baseline = top + symbolSide + m.placeholderSpacing + text.ascent();
  painter.drawText(QPointF(area.center().x() - text.horizontalAdvance(label) / 2, baseline), label);
}

}  // namespace qel::ui
