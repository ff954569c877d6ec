/*
 * Stacks a video area, an inspector panel, a menu bar and a header, and places and shows them as
 * rules_ decides. Pointer and key input reaches the rules through the layout's hover events and
 * through an application-wide filter that is installed while the layout is shown. The rules'
 * change callback and new values given to apply both lead to applyChrome, which fills the parts
 * with text, has relayout set geometry and visibility, and lets followSelection scroll the panel.
 */
#include "ui/session/qel_native_session_layout.hpp"

#include <QtGui/QCursor>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <algorithm>
#include <cmath>

#include "ui/core/kit/look_switches.hpp"
#include "ui/core/session/qel_native_window_state.hpp"
#include "ui/kit/look.hpp"
#include "ui/session/native_session_header.hpp"
#include "ui/session/qt_session_window.hpp"
#include "ui/session/session_inspector_panel.hpp"
#include "ui/session/session_menu_bar.hpp"
#include "ui/ui.hpp"

namespace qel::ui {
namespace {

constexpr int headerHeight = static_cast<int>(NativeVideoWindowGeometry::headerHeight);
constexpr int footerHeight = static_cast<int>(NativeVideoWindowGeometry::footerHeight);

std::optional<QString> qt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

QRect pixels(const PlaneRect& rect) {
  return QRect(static_cast<int>(std::lround(rect.x)), static_cast<int>(std::lround(rect.y)),
               static_cast<int>(std::lround(rect.width)), static_cast<int>(std::lround(rect.height)));
}

void useDarkPalette(QWidget& widget) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::Window, Qt::black);
  palette.setColor(QPalette::WindowText, Qt::white);
  palette.setColor(QPalette::Base, QColor(30, 30, 30));
  palette.setColor(QPalette::AlternateBase, QColor(40, 40, 40));
  palette.setColor(QPalette::Text, Qt::white);
  palette.setColor(QPalette::Button, QColor(45, 45, 45));
  palette.setColor(QPalette::ButtonText, Qt::white);
  palette.setColor(QPalette::ToolTipBase, QColor(30, 30, 30));
  palette.setColor(QPalette::ToolTipText, Qt::white);
  widget.setPalette(palette);
}

}  // namespace

// The application-wide filter; its life is the footerInputMonitor token.
class QELNativeSessionLayout::InputMonitor final : public QObject {
 public:
  explicit InputMonitor(QELNativeSessionLayout& layout) : layout_(layout) { qApp->installEventFilter(this); }
  ~InputMonitor() override {
    // qApp is null once the application object is gone, and a layout may be destroyed after that.
    if (qApp) qApp->removeEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    layout_.handleEvent(watched, event);
    return false;  // every event goes on as it came
  }

 private:
  QELNativeSessionLayout& layout_;
};

// A null video, tools, rail or content is replaced by an empty widget, so the other methods use
// these pointers unchecked. menuBar_ is built from tools_ and rail_, and panel_ from content_ and
// videoArea_, so those must be declared earlier in the class.
QELNativeSessionLayout::QELNativeSessionLayout(const SessionLayoutValues& values, QWidget* video, QWidget* tools,
                                               QWidget* rail, QWidget* content, QWidget* parent)
    : QWidget(parent),
      rules_(uiTimers()),
      fixedInspectorTitle_(false),
      videoArea_(new QWidget(this)),
      video_(video ? video : new QWidget),
      tools_(tools ? tools : new QWidget),
      rail_(rail ? rail : new QWidget),
      content_(content ? content : new QWidget),
      header_(new NativeSessionHeader(QString(), QString(), SrgbColor{}, SessionChromeRules::headerMinimumInset, this)),
      menuBar_(new SessionMenuBar(tools_, rail_, this)),
      panel_(new SessionInspectorPanel(content_, videoArea_)) {
  ensureKitInstalled();
  setMotionOff(*this, true);
  setLookValue<AngularControlsKey>(*this, true);
  useDarkPalette(*this);
  setAutoFillBackground(true);
  // Makes Qt send the hover events that event() turns into calls on the rules.
  setAttribute(Qt::WA_Hover);
  setMouseTracking(true);
  setFocusPolicy(Qt::ClickFocus);

  video_->setParent(videoArea_);
  // The panel is already a child of videoArea_, and a child added later lies on top, so the video
  // is sent to the back.
  video_->lower();
  panel_->hide();
  connect(panel_, &SessionInspectorPanel::doneClicked, this, &QELNativeSessionLayout::closeInspector);

  rules_.setOnChange([this] { applyChrome(); });
  SessionLayoutValues first = values;
  rules_.apply(first);
  if (first.windowState) reader_ = NativeSessionWindowReader::make(this, *first.windowState, rules_.windowGeometry());
  applyChrome();
}

QELNativeSessionLayout::QELNativeSessionLayout(WithoutTools, const SessionLayoutValues& values, QWidget* video,
                                               QWidget* rail, QWidget* content, QWidget* parent)
    : QELNativeSessionLayout(values, video, new QWidget, rail, content, parent) {
  // The delegated constructor has already run applyChrome with the title from the values, so a
  // second pass is needed to show the fixed one.
  fixedInspectorTitle_ = true;
  applyChrome();
}

QELNativeSessionLayout::~QELNativeSessionLayout() {
  removeMonitor();
  // The callback captures this layout, so it is cleared before the members it would touch are
  // destroyed.
  rules_.setOnChange(nullptr);
}

void QELNativeSessionLayout::apply(const SessionLayoutValues& values) {
  // The sections in the content read the same selection: they open or
  // close before the panel scrolls to one of them.
  notifySelectionFollowersBelow(*videoArea_);
  rules_.apply(values);
  // The window state may be absent at construction; the reader is made once, from the first values
  // that carry one.
  if (values.windowState && !reader_)
    reader_ = NativeSessionWindowReader::make(this, *values.windowState, rules_.windowGeometry());
  applyChrome();
}

void QELNativeSessionLayout::selectionMayHaveChanged() { followSelection(); }

void QELNativeSessionLayout::applyChrome() {
  const SessionLayoutValues& values = rules_.values();
  const QELNativeLiveSignal signal = rules_.liveSignal();
  header_->apply(QString::fromStdString(rules_.headerTitle()), QString::fromStdString(values.status),
                 values.statusColor, rules_.headerLeadingInset());
  menuBar_->apply(qt(values.timecode), qt(values.timecodeUnit), signal.showsTimecodeDot);
  panel_->apply(fixedInspectorTitle_ ? QStringLiteral("Session") : QString::fromStdString(values.inspectorTitle));
  if (reader_ && values.windowState) reader_->update(*values.windowState, rules_.windowGeometry());
  relayout();
  followSelection();
}

void QELNativeSessionLayout::relayout() {
  const bool fills = rules_.fillsScreen();
  const int w = width();
  const int h = height();
  // Leaves a strip for the menu bar under the video unless the video fills the screen, where the
  // bar lies over it. A layout lower than the footer gives the video height 0, not a negative one.
  const QRect videoRect(0, 0, w, fills ? h : std::max(0, h - footerHeight));
  videoArea_->setGeometry(videoRect);
  video_->setGeometry(0, 0, videoRect.width(), videoRect.height());

  const bool presented = rules_.values().presented.get();
  if (presented) {
    const PlaneSize area{static_cast<double>(videoRect.width()), static_cast<double>(videoRect.height())};
    // The frame is in coordinates of videoArea_, the panel's parent. While not presented, the
    // panel keeps its last geometry.
    panel_->setGeometry(pixels(SessionChromeRules::panelFrame(area, rules_.panelInsets())));
    panel_->raise();
  }
  panel_->setVisible(presented);

  menuBar_->setGeometry(0, h - footerHeight, w, footerHeight);
  menuBar_->setVisible(rules_.showsMenuBarBelow() || rules_.showsOverlayFooter());
  menuBar_->raise();

  header_->setGeometry(0, 0, w, headerHeight);
  header_->setVisible(rules_.liveSignal().showsHeader);
  // Raised last, so the header wins where a very low window makes it overlap the menu bar.
  header_->raise();
}

// Scrolls once for each new selection, so repeated applyChrome calls do not undo the user's own
// scrolling. Closing or hiding forgets the remembered value: with "A" selected, closing and
// reopening the panel scrolls to A again.
void QELNativeSessionLayout::followSelection() {
  if (!rules_.values().presented.get() || !isVisible()) {
    scrolledSelection_.reset();
    return;
  }
  const std::string selection = rules_.values().selection.get();
  if (scrolledSelection_ == selection) return;
  scrolledSelection_ = selection;
  panel_->scrollTo(QString::fromStdString(selection));
}

void QELNativeSessionLayout::closeInspector() {
  // Written first, because relayout reads the value back through the binding to decide whether the
  // panel shows.
  rules_.values().presented.set(false);
  rules_.refresh();
  applyChrome();
}

void QELNativeSessionLayout::handleEvent(QObject* watched, QEvent* event) {
  // The filter also sees events sent to objects that are not widgets, such as the QWindow that
  // receives the input first. Dropping them avoids counting that input twice and makes the cast to
  // QWidget below valid.
  if (!watched->isWidgetType()) return;
  SessionInputEvent kind;
  switch (event->type()) {
    case QEvent::MouseMove: {
      const QPoint global = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
      if (lastMove_ == global) return;  // our own chrome changed under a resting pointer
      lastMove_ = global;
      kind = SessionInputEvent::mouseMoved;
      break;
    }
    case QEvent::KeyPress: {
      const int key = static_cast<QKeyEvent*>(event)->key();
      // Shift-Tab arrives as its own key.
      kind = key == Qt::Key_Tab || key == Qt::Key_Backtab ? SessionInputEvent::tabKeyDown
                                                          : SessionInputEvent::otherKeyDown;
      break;
    }
    default: return;
  }
  // Input in other windows is passed on too, with a null port in place of this session's window.
  rules_.handleEvent(hostPort(static_cast<QWidget*>(watched)->window()), kind);
}

// Gives the port only if `topLevel` is the very widget of this session's window. The cast yields
// null for a missing port or one of another kind, so both end in nullptr. The result is for use at
// once, not for keeping.
const SessionWindowPort* QELNativeSessionLayout::hostPort(QWidget* topLevel) const {
  const QELNativeWindowState* state = rules_.values().windowState;
  if (!state || !topLevel) return nullptr;
  const auto port = state->window();
  const auto* qtPort = dynamic_cast<const QtSessionWindow*>(port.get());
  return qtPort && qtPort->widget() == topLevel ? port.get() : nullptr;
}

bool QELNativeSessionLayout::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove: {
      const auto* hover = static_cast<QHoverEvent*>(event);
      // Qt's own enter events carry no global position: mapped from the local one.
      pointerHovers(mapToGlobal(hover->position().toPoint()), hover->position().y());
      break;
    }
    case QEvent::HoverLeave: pointerLeaves(); break;
    default: break;
  }
  return QWidget::event(event);
}

void QELNativeSessionLayout::pointerHovers(QPoint global, double y) {
  // True for the first hover after the pointer left, since lastHover_ is empty then; a second
  // event at the same global point gives false.
  const bool moved = lastHover_ != global;
  lastHover_ = global;
  rules_.hover(y, moved);
}

void QELNativeSessionLayout::pointerLeaves() {
  // The window buttons and the menu button after them are the window's
  // children over the layout: a pointer on them has not left it.
  const QPoint global = QCursor::pos();
  const QPoint local = mapFromGlobal(global);
  if (rect().contains(local) && QApplication::topLevelAt(global) == window()) {
    pointerHovers(global, local.y());
    return;
  }
  lastHover_.reset();
  rules_.hoverEnded();
}

void QELNativeSessionLayout::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The rules learn the new height first, so relayout places the parts by their current answers.
  rules_.heightChanged(height());
  relayout();
}

void QELNativeSessionLayout::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  installMonitor();
  rules_.appear();
  // The widget already counts as visible in its show event, so this pass can make the scroll that
  // followSelection held back while it was hidden.
  applyChrome();
}

void QELNativeSessionLayout::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Without the filter, a hidden layout no longer follows the application's input.
  removeMonitor();
  rules_.disappear();
  scrolledSelection_.reset();
}

// Escape arrives here only if the focused widget is the layout or left the key unhandled. Other
// keys go to QWidget, which lets them travel on to the parent.
void QELNativeSessionLayout::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    closeInspector();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void QELNativeSessionLayout::installMonitor() {
  // The check keeps a repeated call from replacing a filter that is already installed.
  if (!footerInputMonitor_ && qApp) footerInputMonitor_ = std::make_unique<InputMonitor>(*this);
}

void QELNativeSessionLayout::removeMonitor() { footerInputMonitor_.reset(); }

}  // namespace qel::ui
