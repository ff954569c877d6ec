/*
 * Stacks the picture's layers and updates them from each snapshot. The constructor creates the
 * fixed layers from bottom to top; the video surface, review overlays and floating scopes come and
 * go later and are slotted in around them. apply() sets texts and visibility, replaces the stats
 * overlay or watermark when its input changed, stores the values the layout needs and ends in
 * layoutLayers(). A resize takes that same last step, so floating scopes are rebuilt from the
 * stored values without a new snapshot.
 */
#include "app/widgets/player_stage.hpp"

#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>
#include <cstdint>

#include "app/widgets/conference/session_review_drawing_overlay_view.hpp"
#include "app/widgets/conference/session_review_still_overlay_view.hpp"
#include "app/widgets/scopes/player_floating_scope.hpp"
#include "app/window/player_content_rules.hpp"
#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/kit/text_role.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/status_dot.hpp"
#include "ui/meters/qel_native_audio_meters_overlay.hpp"
#include "ui/overlays/review_guides_overlay.hpp"
#include "ui/overlays/stats_overlay_view.hpp"
#include "ui/overlays/viewer_watermark_overlay.hpp"

namespace qel::app {

namespace {

constexpr double kBadgeDotSize = 6;

void paintText(QLabel& label, const ui::SrgbColor& color) {
  QPalette palette = label.palette();
  palette.setColor(QPalette::WindowText, ui::toQColor(color));
  label.setPalette(palette);
}

void fillBlack(QWidget& widget) {
  // Qt paints a plain child widget's Window colour only with auto-fill on; the palette alone would
  // leave it transparent.
  widget.setAutoFillBackground(true);
  QPalette palette = widget.palette();
  palette.setColor(QPalette::Window, Qt::black);
  widget.setPalette(palette);
}

// A centred row of an inactive dot and a text.
QWidget* badge(const QString& text, QFont font, const ui::SrgbColor& color, QLabel** label, ui::StatusDot** dot,
               QWidget* parent) {
  // The stretches at both ends centre the dot and text. The label becomes a child of this row,
  // which apply() relies on when it hides the loading row through the label's parent.
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addStretch();
  *dot = new ui::StatusDot(false, ui::QELColors::statusLive(), kBadgeDotSize);
  layout->addWidget(*dot, 0, Qt::AlignVCenter);
  *label = new QLabel(text);
  (*label)->setFont(font);
  paintText(**label, color);
  layout->addWidget(*label, 0, Qt::AlignVCenter);
  layout->addStretch();
  return row;
}

}  // namespace

PlayerStage::PlayerStage(QWidget* parent) : QWidget(parent) {
  setObjectName("PlayerStage");
  fillBlack(*this);

  // Creation order is stacking order here, as Qt puts a new child above its siblings. Moving one
  // of these blocks changes which layer covers which.
  stillPlaceholder_ = new QWidget(this);
  fillBlack(*stillPlaceholder_);
  stillPlaceholder_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* stillLayout = new QVBoxLayout(stillPlaceholder_);
  QFont footnote = font();
  footnote.setPointSizeF(10);
  stillLayout->addWidget(
      badge("Loading frame", footnote, ui::QELColors::textSecondary(), &loadingText_, &loadingDot_, stillPlaceholder_),
      0, Qt::AlignCenter);

  guidesOverlay_ = new ui::ReviewGuidesOverlay(ui::ReviewGuidePreset::off, aspectRatio_, this);

  waitingMessage_ = new QLabel(this);
  waitingMessage_->setAlignment(Qt::AlignCenter);
  waitingMessage_->setWordWrap(true);
  waitingMessage_->setTextFormat(Qt::RichText);
  waitingMessage_->setContentsMargins(kNoticeInset, kNoticeInset, kNoticeInset, kNoticeInset);
  waitingMessage_->setObjectName("player.waiting-for-streamer");

  // The label role in the session shell's angular look: its own font, no
  // legacy tracking or upper case.
  QLabel* badgeText = nullptr;
  ui::StatusDot* badgeDot = nullptr;
  waitingBadge_ = badge("Waiting for stream", ui::toQFont(ui::QELAngular::labelFont()), ui::QELColors::textTertiary(),
                        &badgeText, &badgeDot, this);
  waitingBadge_->setObjectName("player.waiting-for-stream");

  undecodableNotice_ = new QLabel(this);
  undecodableNotice_->setObjectName("player.undecodable-stream");
  undecodableNotice_->setAlignment(Qt::AlignCenter);
  undecodableNotice_->setWordWrap(true);
  undecodableNotice_->setTextFormat(Qt::PlainText);
  QFont notice = font();
  notice.setPointSizeF(13);
  undecodableNotice_->setFont(notice);
  paintText(*undecodableNotice_, ui::QELColors::statusError());

  makeStatsOverlay(nullptr);
  metersOverlay_ = new ui::QELNativeAudioMetersOverlay(this);
  makeWatermark(watermarkPolicy_);
  // Comes last because layoutLayers() dereferences the fixed layers unchecked; just the video
  // surface and the two review overlays may be null.
  layoutLayers();
}

void PlayerStage::makeStatsOverlay(std::shared_ptr<const core::DiagnosticReport> report) {
  ui::StatsOverlayFields fields;
  // The replacement starts with the fields last shown, so swapping the report does not blank the
  // figures.
  if (statsOverlay_) fields = statsOverlay_->fields();
  auto* made = new ui::StatsOverlayView(ui::StatsRole::player, std::move(report), fields, this);
  // apply() casts this effect back to QGraphicsOpacityEffect without a check, so every stats
  // overlay made must carry one.
  made->setGraphicsEffect(new QGraphicsOpacityEffect(made));
  connect(made, &ui::StatsOverlayView::statsSizeChanged, this, [this](ui::StatsPanelSize size) {
    statsPanelSize_ = QSizeF(size.width, size.height);
    Q_EMIT statsPanelSizeChanged(statsPanelSize_);
  });
  // The old overlay must still exist while its place and geometry are taken over. Without
  // stackUnder() the new one would land on top of the meters and watermark. There is no old
  // overlay on the first call, from the constructor.
  if (statsOverlay_) {
    // In the old one's place among the layers.
    made->stackUnder(statsOverlay_);
    made->setGeometry(statsOverlay_->geometry());
    delete statsOverlay_;
  }
  statsOverlay_ = made;
  statsOverlay_->show();
}

// Replaces the overlay rather than updating it and records the policy, which apply() compares to
// decide whether a new one is needed.
void PlayerStage::makeWatermark(const core::ViewerWatermarkPolicy& policy) {
  watermarkPolicy_ = policy;
  auto* made = new ui::ViewerWatermarkOverlay(policy, this);
  if (watermark_) {
    made->stackUnder(watermark_);
    made->setGeometry(watermark_->geometry());
    delete watermark_;
  }
  watermark_ = made;
  watermark_->show();
}

void PlayerStage::setVideoSurface(QWidget* surface) {
  videoSurface_ = surface;
  // A null surface just ends the stage's resizing of the former one.
  if (!surface) return;
  surface->setParent(this);
  // Second from the bottom: above the stage's own black, below every layer.
  surface->lower();
  // setParent() hides a widget, even one that was visible before, so it has to be shown again.
  surface->show();
  layoutLayers();
}

void PlayerStage::apply(const PlayerUiState& state, const PlayerContentState& content) {
  const bool showSettings = content.showSettings;
  guidesOverlay_->apply(content.reviewGuidePreset, guidesAspectRatio(state));
  applyReviewOverlays(state);
  stillPlaceholder_->setVisible(showsReviewStillPlaceholder(state));
  // Hides the whole row, dot included: after a review error the placeholder, if shown, is plain
  // black and no longer claims to be loading.
  loadingText_->parentWidget()->setVisible(!state.review.errorMessage.has_value());

  const bool waiting = state.waitingForStreamerRoom.has_value();
  waitingMessage_->setVisible(waiting);
  if (waiting) {
    const QString secondary = ui::toQColor(ui::QELColors::textSecondary()).name(QColor::HexArgb);
    // The label renders rich text, so the room name is escaped to appear literally. Passing both
    // values to one arg() call fills them in a single pass; with chained calls a name containing
    // %2 would have the colour put into it.
    waitingMessage_->setText(
        QString("<div style='font-size:15pt;font-weight:600;color:white'>%1</div>"
                "<div style='color:%2'>Waiting for the stream to start</div>")
            .arg(QString::fromStdString(*state.waitingForStreamerRoom).toHtmlEscaped(), secondary));
  }
  // At most one of the three notices shows: the waiting message wins, then the undecodable text if
  // there is one, then the badge. With a room to wait for and an undecodable message both set,
  // only the waiting message appears.
  const bool notice = !waiting && showsPictureNotice(state);
  const bool undecodable = notice && state.undecodableStreamMessage.has_value();
  undecodableNotice_->setVisible(undecodable);
  if (undecodable) undecodableNotice_->setText(QString::fromStdString(*state.undecodableStreamMessage));
  waitingBadge_->setVisible(notice && !undecodable);

  // Compares addresses, not contents: an equal report in a new object still rebuilds the overlay,
  // while repeated snapshots sharing one report keep it.
  if (state.diagnosticReport.get() != statsOverlay_->report()) makeStatsOverlay(state.diagnosticReport);
  statsOverlay_->setFields(statsOverlayFields(state, now_ ? now_() : platform::ContinuousClock::now()));
  // Shown or not, the overlay only reads: a click or a double-click goes
  // through it to the picture.
  const bool opaque = statsOverlayOpaque(state, showSettings);
  // Hiding is done by opacity, so the overlay stays a shown widget and keeps receiving fields and
  // geometry.
  static_cast<QGraphicsOpacityEffect*>(statsOverlay_->graphicsEffect())->setOpacity(opaque ? 1 : 0);

  metersOverlay_->setVisible(showsMetersOverlay(state, showSettings));
  // Without a route-change action the overlay shows no speaker controls and
  // reserves nothing for them.
  const ui::StatsPanelSize statsSize = state.showDiagnostics
                                           ? ui::StatsPanelSize{statsPanelSize_.width(), statsPanelSize_.height()}
                                           : ui::StatsPanelSize{};
  std::optional<audio::AudioChannelRoute> speakerRoute;
  if (speakerRouteHandler_) speakerRoute = state.speakerAuditionRoute;
  // The 64-bit counts are clamped before the cast so that they fit an int: -1 becomes 0 and 100000
  // becomes 65536.
  static_cast<ui::QELNativeAudioMetersOverlay*>(metersOverlay_)
      ->apply(static_cast<int>(std::clamp<std::int64_t>(state.audioChannelCount, 0, 1 << 16)), state.audioLevels,
              state.audioTruePeaks, state.lufsM, state.lufsS, state.phaseCorrelation,
              metersOverlayLeading(state, content.showParticipants), statsSize, std::move(speakerRoute),
              static_cast<int>(std::clamp<std::int64_t>(state.audioProgrammeChannelCount, 0, 1 << 16)),
              speakerRouteHandler_, content.meterContent());
  if (!(state.viewerWatermarkPolicy == watermarkPolicy_)) makeWatermark(state.viewerWatermarkPolicy);

  // These members are what layoutLayers() and applyFloatingScopes() read, so they must be set
  // before the call below. A later resize uses them again.
  aspectRatio_ = stageAspectRatio(state);
  // When floating scopes are not to be shown the list stays empty, which makes
  // applyFloatingScopes() delete the open ones.
  floatingSlots_.clear();
  if (showsFloatingScopes(state)) floatingSlots_ = state.scopes.floatingSlotIndices;
  scopeStore_ = state.scopes;
  scopeFeed_ = state.scopeFeed;
  layoutLayers();
}

// The still and drawing overlays are made and deleted as a pair, so testing reviewStill_ answers
// for both. They exist only in an editorial room with a presented still. The pointers are nulled
// after deletion because layoutLayers() tests them.
void PlayerStage::applyReviewOverlays(const PlayerUiState& state) {
  const auto& still = state.review.presentedStill;
  if (!isEditorialRoom(state) || !still) {
    delete reviewDrawing_;
    delete reviewStill_;
    reviewDrawing_ = nullptr;
    reviewStill_ = nullptr;
    return;
  }
  const double aspect = stageAspectRatio(state);
  if (!reviewStill_) {
    // Right above the video surface, below every other layer.
    reviewStill_ = new SessionReviewStillOverlayView(*still, this);
    reviewStill_->stackUnder(stillPlaceholder_);
    reviewDrawing_ = new SessionReviewDrawingOverlayView(state.review.completedStrokes, state.review.transientStrokes,
                                                         aspect, state.review.clocks, this);
    // Stacking under the same placeholder a second time puts the drawing between it and the still.
    // From the bottom the order is video, still, strokes, placeholder.
    reviewDrawing_->stackUnder(stillPlaceholder_);
    reviewStill_->setGeometry(rect());
    reviewDrawing_->setGeometry(rect());
    reviewStill_->show();
    reviewDrawing_->show();
    return;
  }
  // Later snapshots update the existing pair in place instead of building it anew.
  reviewStill_->setVerifiedImage(*still);
  reviewDrawing_->apply(state.review.completedStrokes, state.review.transientStrokes, aspect, state.review.clocks);
}

void PlayerStage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutLayers();
}

void PlayerStage::layoutLayers() {
  const QRect all = rect();
  if (videoSurface_) videoSurface_->setGeometry(all);
  if (reviewStill_) reviewStill_->setGeometry(all);
  if (reviewDrawing_) reviewDrawing_->setGeometry(all);
  stillPlaceholder_->setGeometry(all);
  waitingMessage_->setGeometry(all);
  waitingBadge_->setGeometry(all);
  // The margins lie inside this width, so the text itself gets at most kNoticeMaxWidth. On a
  // narrower stage the notice takes the full width and its left offset is 0.
  const int noticeWidth = std::min(kNoticeMaxWidth + 2 * kNoticeInset, all.width());
  undecodableNotice_->setGeometry((all.width() - noticeWidth) / 2, 0, noticeWidth, all.height());
  undecodableNotice_->setContentsMargins(kNoticeInset, kNoticeInset, kNoticeInset, kNoticeInset);
  guidesOverlay_->setGeometry(all);
  statsOverlay_->setGeometry(all);
  metersOverlay_->setGeometry(all);
  watermark_->setGeometry(all);
  applyFloatingScopes();
}

// Matches the open scopes to the wanted slots. Reused ones move from floatingScopes_ to kept,
// missing ones are created, and whatever remains is deleted. With slots 0 and 2 open and 2 and 3
// wanted, 2 is kept, 3 is made and 0 goes. Without bounds nothing is kept, so all of them close.
void PlayerStage::applyFloatingScopes() {
  const auto bounds = floatingScopeBounds(aspectRatio_, {static_cast<double>(width()), static_cast<double>(height())});
  std::map<int, QWidget*> kept;
  if (bounds) {
    const QRectF area(bounds->x, bounds->y, bounds->width, bounds->height);
    const QSizeF room = size();
    for (const int slot : floatingSlots_) {
      auto found = floatingScopes_.find(slot);
      PlayerFloatingScope* scope = nullptr;
      if (found != floatingScopes_.end()) {
        scope = static_cast<PlayerFloatingScope*>(found->second);
        floatingScopes_.erase(found);
        scope->setArea(area, room);
      } else {
        scope = new PlayerFloatingScope(scopeIntents_, slot, area, room, false, std::nullopt, scopePopOut_, this);
        scope->show();
      }
      scope->setStore(scopeStore_);
      scope->setFeed(scopeFeed_);
      // Lifts the scope above the fixed layers. As this runs in list order on every layout, a slot
      // later in the list ends up over an earlier one.
      scope->raise();
      kept[slot] = scope;
    }
  }
  // Only scopes not moved to kept are left in the map at this point; deleting before the
  // assignment matters, since the map holds plain pointers and would drop them without destroying
  // the widgets.
  for (const auto& [slot, scope] : floatingScopes_) delete scope;
  floatingScopes_ = std::move(kept);
}

}  // namespace qel::app
