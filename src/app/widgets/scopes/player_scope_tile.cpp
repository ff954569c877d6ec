/*
 * Shows one scope slot: a title menu and a units tag above a plot. The tile keeps copies of the
 * store, the feed, the visible slots and the host's functions, and a change to one of them
 * rebuilds the tile model, which is then handed to the menu, the tag and the plot. The plot shows
 * the graticule of the model's kind, with the trace layer over it. Input runs the other way: menu
 * choices, accessible actions and the wheel reach the tile, which calls the store's intents or the
 * host's functions. scopeStoreIntents() turns those intents into calls on PlayerScopeStore.
 */
#include "app/widgets/scopes/player_scope_tile.hpp"

#include <QtGui/QAccessible>
#include <QtGui/QPainter>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <cmath>

#include "app/scopes/player_scope_store.hpp"
#include "app/widgets/scopes/cie_graticule_view.hpp"
#include "app/widgets/scopes/scope_graticule_view.hpp"
#include "app/widgets/scopes/scope_qt_palette.hpp"
#include "app/widgets/scopes/scope_title_menu.hpp"
#include "app/binding/player_intents.hpp"
#include "platform/media/rgba8_image.hpp"
#include "ui/kit/borrowed_qimage.hpp"
#include "ui/kit/qt_text.hpp"

namespace qel::app {

namespace {

constexpr int kTitleSpacing = 10;
constexpr int kMinimumTitleGap = 8;
constexpr int kPlotSpacing = 6;
constexpr int kPlaceholderPadding = 12;

// Grows to whole pixels so that nothing is cut off: x 10.4 with width 20.2 ends at 30.6 and
// becomes 10 to 31.
QRect pixelRect(const ScopeRect& rect) { return QRectF(rect.x, rect.y, rect.width, rect.height).toAlignedRect(); }

// The trace image and the placeholder message, over the graticule. Draws
// only; every press and scroll goes to the tile.
class ScopeTraceLayer final : public QWidget {
 public:
  explicit ScopeTraceLayer(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Without a background of its own the layer lets the graticule beneath show through.
    setAttribute(Qt::WA_NoSystemBackground);
  }

  // Works out the image's place from the layer's present size, so the geometry must be set before
  // this is called. Holding the shared pointer keeps the image alive until the next model replaces
  // it.
  void set(const PlayerScopeTileModel& model) {
    image_ = model.traceImage;
    imageRect_ = PlayerScopeTileModel::traceRect(model.kind, {double(width()), double(height())});
    opacity_ = model.traceOpacity;
    placeholder_ = model.placeholder ? ui::qtText(*model.placeholder) : QString();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // An image can be there with nothing to draw: it may be empty, the kind may give no rectangle,
    // or the opacity may be 0.
    if (image_ && !image_->isEmpty() && imageRect_ && opacity_ > 0) {
      // The GPU plots come premultiplied.
      const QImage image = ui::borrowedQImage(*image_);
      painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
      painter.setOpacity(opacity_);
      painter.drawImage(QRectF(imageRect_->x, imageRect_->y, imageRect_->width, imageRect_->height), image);
      // Back to full, so that a dimmed trace does not dim the placeholder as well.
      painter.setOpacity(1);
    }
    if (!placeholder_.isEmpty()) {
      const ScopeQtPalette& palette = scopeQtPalette();
      painter.setFont(palette.textFont);
      painter.setPen(palette.labelGrey);
      // The padding comes off both sides: a layer 200 wide leaves 176 for the wrapped text.
      painter.drawText(rect().adjusted(kPlaceholderPadding, 0, -kPlaceholderPadding, 0),
                       Qt::AlignCenter | Qt::TextWordWrap, placeholder_);
    }
  }

 private:
  std::shared_ptr<const platform::Rgba8Image> image_;
  std::optional<ScopeRect> imageRect_;
  double opacity_ = 1;
  QString placeholder_;
};

}  // namespace

// The plot: the backing, the kind's graticule, the histogram's trace and
// the trace layer on top. Assistive technologies read it as one element.
class ScopeTilePlot final : public QWidget {
 public:
  ScopeTilePlot(PlayerScopeTile& tile, QWidget* parent)
      : QWidget(parent),
        tile_(tile),
        level_(new LevelGraticuleView({}, this)),
        histogram_(new HistogramGraticuleView({}, this)),
        histogramTrace_(new HistogramTraceView({}, this)),
        vector_(new VectorGraticuleView({}, this)),
        diamond_(new DiamondGraticuleView({}, this)),
        cie_(new CIEGraticuleView(this)),
        trace_(new ScopeTraceLayer(this)) {
    setAttribute(Qt::WA_NoSystemBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Children that are not hidden explicitly would appear together with the plot; place() shows
    // those the kind needs.
    for (QWidget* view : graticules()) view->hide();
  }

  void adjust(int direction) { tile_.accessibilityAdjust(direction); }
  void perform(const std::string& name) { tile_.performAccessibilityAction(name); }

  void apply(const PlayerScopeTileModel& model) {
    // Compared with the old model before it is replaced. The events go out last, once shown_ holds
    // the new texts, because a client may answer one by calling text().
    const bool renamed = model.title != shown_.title;
    const bool revalued = model.accessibilityValue != shown_.accessibilityValue;
    shown_ = model;
    setObjectName(ui::qtText(model.identifier()));
    place();
    update();
    if (!QAccessible::isActive()) return;
    if (renamed) {
      QAccessibleEvent event(this, QAccessible::NameChanged);
      QAccessible::updateAccessibility(&event);
    }
    if (revalued) {
      QAccessibleValueChangeEvent event(this, ui::qtText(model.accessibilityValue));
      QAccessible::updateAccessibility(&event);
    }
  }

  const PlayerScopeTileModel& shown() const { return shown_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    // Leaves the plot unpainted, so that what lies behind the tile is seen.
    if (shown_.clearBacking) return;
    QPainter(this).fillRect(rect(), Qt::black);
  }

  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // The graticule's and the trace's rectangles depend on the size, so the same model is laid out
    // again.
    place();
  }

 private:
  // The views whose visibility depends on the kind. The trace layer is not among them, since it is
  // shown for every kind.
  std::vector<QWidget*> graticules() const { return {level_, histogram_, histogramTrace_, vector_, diamond_, cie_}; }

  // Waveform and parade share the level graticule. The return after the switch covers a value
  // outside the enumeration.
  QWidget* graticuleOf(color::VideoScopeKind kind) const {
    switch (kind) {
      case color::VideoScopeKind::waveform:
      case color::VideoScopeKind::parade: return level_;
      case color::VideoScopeKind::vectorscope: return vector_;
      case color::VideoScopeKind::cie: return cie_;
      case color::VideoScopeKind::histogram: return histogram_;
      case color::VideoScopeKind::diamond: return diamond_;
    }
    return level_;
  }

  // Lays out shown_ for the current size: the kind's graticule first, then its content, then who
  // is visible, and the trace layer last. Runs on a new model and on a resize.
  void place() {
    const ScopeSize size{double(width()), double(height())};
    const color::VideoScopeKind kind = shown_.kind;
    QWidget* graticule = graticuleOf(kind);
    graticule->setGeometry(pixelRect(PlayerScopeTileModel::graticuleRect(kind, size)));
    switch (kind) {
      case color::VideoScopeKind::waveform:
      case color::VideoScopeKind::parade: level_->setGraticule(shown_.levelGraticule()); break;
      case color::VideoScopeKind::vectorscope: vector_->setGraticule(shown_.vectorGraticule()); break;
      case color::VideoScopeKind::cie: cie_->setGraticule(shown_.cieGraticule(size)); break;
      case color::VideoScopeKind::histogram: histogram_->setGraticule(shown_.histogramGraticule()); break;
      // This graticule takes no data from the model.
      case color::VideoScopeKind::diamond: break;
    }
    // A histogram without data shows its graticule alone; the trace view is hidden, so an earlier
    // curve does not linger.
    const bool histogramTrace = kind == color::VideoScopeKind::histogram && shown_.histogram.has_value();
    if (histogramTrace) {
      histogramTrace_->setGeometry(rect());
      histogramTrace_->setGraticule({*shown_.histogram});
    }
    for (QWidget* view : graticules())
      view->setVisible(view == graticule || (view == histogramTrace_ && histogramTrace));
    // Geometry before content: set() reads the layer's size to place the image.
    trace_->setGeometry(rect());
    trace_->raise();
    trace_->set(shown_);
  }

  PlayerScopeTile& tile_;
  LevelGraticuleView* level_;
  HistogramGraticuleView* histogram_;
  HistogramTraceView* histogramTrace_;
  VectorGraticuleView* vector_;
  DiamondGraticuleView* diamond_;
  CIEGraticuleView* cie_;
  ScopeTraceLayer* trace_;
  PlayerScopeTileModel shown_;
};

namespace {

// The plot as one adjustable element: the kind's title, the measurement
// summary, the hint, increase and decrease, then the named actions. Its
// graticules and trace are not read.
class ScopeTilePlotAccessible final : public QAccessibleWidget {
 public:
  explicit ScopeTilePlotAccessible(ScopeTilePlot* plot) : QAccessibleWidget(plot, QAccessible::Graphic), plot_(plot) {}

  QString text(QAccessible::Text kind) const override {
    const PlayerScopeTileModel& model = plot_->shown();
    switch (kind) {
      case QAccessible::Name: return ui::qtText(model.title);
      case QAccessible::Value: return ui::qtText(model.accessibilityValue);
      case QAccessible::Description: return QString::fromUtf8(PlayerScopeTileModel::accessibilityHint);
      default: return QAccessibleWidget::text(kind);
    }
  }

  // These four overrides must agree. With no children to list or to hit, a client pointing inside
  // the plot gets the plot itself.
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  // Read from the model at each call, so the named actions follow what the host offers at the
  // time.
  QStringList actionNames() const override {
    QStringList names{increaseAction(), decreaseAction()};
    for (const std::string& name : plot_->shown().accessibilityActions) names << ui::qtText(name);
    return names;
  }

  // Increase and decrease become steps of +1 and -1; any other name goes to the tile, which
  // ignores one it does not know.
  void doAction(const QString& action) override {
    if (action == increaseAction()) return plot_->adjust(+1);
    if (action == decreaseAction()) return plot_->adjust(-1);
    plot_->perform(action.toStdString());
  }

  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  ScopeTilePlot* plot_;
};

// Qt asks the factory about objects of many classes. The widget check makes the static cast valid,
// and the dynamic cast is needed because ScopeTilePlot has no Q_OBJECT and so no class name of its
// own to compare. Returning null lets Qt try its other factories.
QAccessibleInterface* scopeTilePlotAccessibleFactory(const QString&, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  if (auto* plot = dynamic_cast<ScopeTilePlot*>(static_cast<QWidget*>(object)))
    return new ScopeTilePlotAccessible(plot);
  return nullptr;
}

void installPlotAccessibility() {
  // A function's static is initialised once, so any number of tiles install the factory a single
  // time.
  static const bool installed = (QAccessible::installFactory(scopeTilePlotAccessibleFactory), true);
  (void)installed;
}

}  // namespace

PlayerScopeTile::PlayerScopeTile(int slot, std::shared_ptr<const ScopeStoreIntents> intents, QWidget* parent)
    : QWidget(parent), slot_(slot), intents_(std::move(intents)) {
  // Comes before the plot is made, so that the plot cannot be queried while its factory is
  // missing.
  installPlotAccessibility();
  const ScopeQtPalette& palette = scopeQtPalette();

  titleMenu_ = new ScopeTitleMenu([this](const ScopeTitleMenuItem& item) { choose(item); }, this);
  unitsTag_ = new QLabel(this);
  unitsTag_->setFont(palette.labelFont);
  // Changes one colour in a copy of the label's palette and leaves the other colours as they were.
  QPalette tagPalette = unitsTag_->palette();
  tagPalette.setColor(QPalette::WindowText, palette.labelGrey);
  unitsTag_->setPalette(tagPalette);
  unitsTag_->hide();
  plot_ = new ScopeTilePlot(*this, this);

  titleRow_ = new QHBoxLayout();
  titleRow_->setSpacing(kTitleSpacing);
  titleRow_->setContentsMargins(0, 0, 0, 0);
  titleRow_->addWidget(titleMenu_, 0, Qt::AlignVCenter);
  // Takes up the spare width, which pushes the units tag to the right edge, and never shrinks
  // below its minimum.
  titleRow_->addSpacerItem(new QSpacerItem(kMinimumTitleGap, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
  titleRow_->addWidget(unitsTag_, 0, Qt::AlignVCenter);

  auto* column = new QVBoxLayout(this);
  column->setSpacing(kPlotSpacing);
  column->setContentsMargins(0, 0, 0, 0);
  column->addLayout(titleRow_);
  // The only stretch in the column, so the plot gets the height the title row leaves.
  column->addWidget(plot_, 1);
  // Runs on empty snapshots, so the tile has a valid model before the first setter is called.
  apply();
}

PlayerScopeTile::~PlayerScopeTile() = default;

QWidget& PlayerScopeTile::plot() const { return *plot_; }

void PlayerScopeTile::setStore(const PlayerScopeStore::Snapshot& store) {
  store_ = store;
  apply();
}

void PlayerScopeTile::setFeed(const PlayerScopeFeed::Snapshot& feed) {
  feed_ = feed;
  apply();
}

void PlayerScopeTile::setVisibleSlots(std::optional<std::vector<int>> visibleSlots) {
  visibleSlots_ = std::move(visibleSlots);
  apply();
}

void PlayerScopeTile::setHost(PlayerScopeTileHost host) {
  host_ = std::move(host);
  apply();
}

// Limits the plot's height in whole pixels: 180.7 becomes 180, and 0 is a real cap. A negative,
// infinite or NaN value lifts the limit.
void PlayerScopeTile::setPlotCap(double cap) {
  plot_->setMaximumHeight(std::isfinite(cap) && cap >= 0 ? int(std::floor(cap)) : QWIDGETSIZE_MAX);
}

void PlayerScopeTile::setTitleInsets(const QMargins& insets) { titleRow_->setContentsMargins(insets); }

void PlayerScopeTile::apply() {
  // A slot the store does not have falls back to waveform instead of reading past the end: with 4
  // slots, 3 is the last valid index. It also covers the empty snapshot at construction.
  const bool inSlots = slot_ >= 0 && slot_ < int(store_.slots.size());
  const color::VideoScopeKind kind = inSlots ? store_.slots[std::size_t(slot_)] : color::VideoScopeKind::waveform;
  // The model learns only which functions the host has set and the names of its extra actions; the
  // functions themselves stay in the tile.
  PlayerScopeTileOffers offers;
  offers.floats = bool(host_.floatOver);
  offers.docks = bool(host_.dock);
  offers.popsOut = bool(host_.popOut);
  for (const PlayerScopeTileHost::Action& action : host_.actions) offers.actionNames.push_back(action.name);

  model_ = PlayerScopeTileModel::make(store_, feed_, intents_.get(), slot_, kind, visibleSlots_, offers);
  titleMenu_->setModel(model_.menu);
  unitsTag_->setText(model_.unitsTag ? ui::qtText(*model_.unitsTag) : QString());
  unitsTag_->setVisible(model_.unitsTag.has_value());
  plot_->apply(model_);
}

// Without intents the choice is dropped, host actions included, since the menu needs them to carry
// it out.
void PlayerScopeTile::choose(const ScopeTitleMenuItem& item) {
  if (!intents_) return;
  ScopeTitleMenuActions actions;
  // The menu's action takes no point while the host's function does, so it is wrapped to pass
  // none. The wrapper holds its own copy, and is left unset when the host cannot float, as are the
  // two below.
  if (host_.floatOver) actions.floatOverPicture = [floatOver = host_.floatOver] { floatOver(std::nullopt); };
  actions.dock = host_.dock;
  actions.popOut = host_.popOut;
  model_.menu.choose(item, store_.desktopCount, *intents_, actions);
}

// `direction` is the step, +1 or -1 from the plot's actions. The visible slots go along with it,
// while the wheel passes none.
void PlayerScopeTile::accessibilityAdjust(int direction) {
  if (intents_ && intents_->cycleKind) intents_->cycleKind(slot_, direction, visibleSlots_);
}

// The order decides when names clash. "Float" goes to floatOver when the host has one, then the
// first host action of that name runs and ends the search, and "Dock" reaches dock only if no host
// action is called that.
void PlayerScopeTile::performAccessibilityAction(const std::string& name) {
  if (name == "Float" && host_.floatOver) return host_.floatOver(std::nullopt);
  for (const PlayerScopeTileHost::Action& action : host_.actions) {
    if (action.name == name) {
      if (action.perform) action.perform();
      return;
    }
  }
  if (name == "Dock" && host_.dock) host_.dock();
}

void PlayerScopeTile::wheelEvent(QWheelEvent* event) {
  // Accepted even when no step results, so that a scroll over the tile does not also move a scroll
  // area around it.
  event->accept();
  // Every event is passed on, whether or not there are intents to act on the step; an event need
  // not complete one.
  const std::optional<int> step = scroll_.handle(scopeScrollInput(*event));
  if (step && intents_ && intents_->cycleKind) intents_->cycleKind(slot_, *step, std::nullopt);
}

ScopeScroll::Input scopeScrollInput(const QWheelEvent& event) {
  using Phase = ScopeScroll::Input::Phase;
  ScopeScroll::Input input;
  switch (event.phase()) {
    case Qt::ScrollBegin: input.phase = Phase::began; break;
    case Qt::ScrollUpdate: input.phase = Phase::changed; break;
    case Qt::ScrollEnd: input.phase = Phase::ended; break;
    // Momentum is a flag of its own here, and the phase keeps its default.
    case Qt::ScrollMomentum: input.momentum = true; break;
    case Qt::NoScrollPhase: input.phase = Phase::none; break;
  }
  // Qt's timestamps are in milliseconds, the input's in seconds: 2500 becomes 2.5.
  input.timestamp = double(event.timestamp()) / 1000.0;
  // A device that reports no pixel distance leaves pixelDelta null. `precise` therefore also tells
  // the unit of the deltas: pixels when set, wheel notches when not.
  input.precise = !event.pixelDelta().isNull();
  if (input.precise) {
    input.deltaX = event.pixelDelta().x();
    input.deltaY = event.pixelDelta().y();
  } else {
    // Angles come in eighths of a degree, so a usual notch of 15 degrees is 120 and becomes 1;
    // -240 becomes -2.
    input.deltaX = event.angleDelta().x() / 120.0;
    input.deltaY = event.angleDelta().y() / 120.0;
  }
  return input;
}

// Each function holds its own copy of `intents` and captures its arguments by value, so nothing
// refers to the caller's variables when the store call runs. The designated initialisers have to
// follow the order in which ScopeStoreIntents declares its members.
std::shared_ptr<const ScopeStoreIntents> scopeStoreIntents(const PlayerIntents& intents) {
  return std::make_shared<const ScopeStoreIntents>(ScopeStoreIntents{
      .setKind =
          [intents](color::VideoScopeKind kind, int slot) {
            intents.performOnScopes([kind, slot](PlayerScopeStore& scopes) { scopes.setKind(kind, slot); });
          },
      .cycleKind =
          [intents](int slot, int step, std::optional<std::vector<int>> visibleSlots) {
            // The list arrives by value, so it can be moved into the inner function rather than
            // copied again.
            intents.performOnScopes([slot, step, visibleSlots = std::move(visibleSlots)](PlayerScopeStore& scopes) {
              scopes.cycleKind(slot, step, visibleSlots);
            });
          },
      .setCount =
          [intents](int count) {
            intents.performOnScopes([count](PlayerScopeStore& scopes) { scopes.setCount(count); });
          },
      .removeSlot =
          [intents](int slot) {
            intents.performOnScopes([slot](PlayerScopeStore& scopes) { scopes.removeSlot(slot); });
          },
      .setEnabled =
          [intents](bool enabled) {
            intents.performOnScopes([enabled](PlayerScopeStore& scopes) { scopes.setEnabled(enabled); });
          },
      .setScale =
          [intents](color::VideoScopeScale scale) {
            intents.performOnScopes([scale](PlayerScopeStore& scopes) { scopes.setScale(scale); });
          },
      .setDetail =
          [intents](color::VideoScopeDetail detail) {
            intents.performOnScopes([detail](PlayerScopeStore& scopes) { scopes.setDetail(detail); });
          },
      .setTrace =
          [intents](color::VideoScopeTrace trace) {
            intents.performOnScopes([trace](PlayerScopeStore& scopes) { scopes.setTrace(trace); });
          },
      .toggleGuide =
          [intents](color::VideoScopeGamut gamut) {
            intents.performOnScopes([gamut](PlayerScopeStore& scopes) { scopes.toggleGuide(gamut); });
          },
      .setFloating =
          [intents](bool floating, int slot) {
            intents.performOnScopes([floating, slot](PlayerScopeStore& scopes) { scopes.setFloating(floating, slot); });
          },
      .setFloatPlacement =
          [intents](FloatingScopePlacement placement, int slot) {
            intents.performOnScopes(
                [placement, slot](PlayerScopeStore& scopes) { scopes.setFloatPlacement(placement, slot); });
          },
      .resetLight =
          [intents] {
            intents.performOnScopes([](PlayerScopeStore& scopes) {
              // resetLight may be unset on the store, and this is tested when the call runs, not
              // when it is requested.
              if (scopes.resetLight) scopes.resetLight();
            });
          },
  });
}

}  // namespace qel::app
