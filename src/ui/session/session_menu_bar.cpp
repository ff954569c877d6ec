/*
 * Arranges one set of tools, readout and rail in three alternative containers and lets a
 * ViewThatFits pick between them by width. The two rows exist once and are moved into a container
 * just before it is shown, so each container's layout is emptied and refilled at every switch.
 * Because the rows may be elsewhere, the first two forms measure the rows themselves and not their
 * container. New readout values go through apply, which also makes the choice again.
 */
#include "ui/session/session_menu_bar.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QScrollArea>
#include <array>
#include <cmath>

#include "ui/core/session/centred_readout_sizing.hpp"
#include "ui/session/centred_readout_layout.hpp"
#include "ui/session/native_timecode_readout.hpp"
#include "ui/session/view_that_fits.hpp"

namespace qel::ui {
namespace {

// The fixed horizontal policy holds the row at its hinted width, so spare room goes to the spacers
// around it and the rows keep the width they were measured at.
QWidget* row(QWidget* slot, int spacing) {
  auto* owner = new QWidget;
  auto* layout = new QHBoxLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  layout->addWidget(slot, 0, Qt::AlignVCenter);
  owner->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  return owner;
}

// Takes every item out of `layout`, leaving the widgets to their next place.
void empty(QLayout& layout) {
  while (QLayoutItem* item = layout.takeAt(0)) delete item;
}

FloatingSize ideal(const QWidget& widget) {
  const QSize hint = widget.sizeHint();
  return {static_cast<double>(hint.width()), static_cast<double>(hint.height())};
}

}  // namespace

SessionMenuBar::SessionMenuBar(QWidget* tools, QWidget* rail, QWidget* parent)
    : QWidget(parent),
      toolsRow_(row(tools, toolsSpacing)),
      railRow_(row(rail, railSpacing)),
      readout_(new NativeTimecodeReadout(std::nullopt, std::nullopt, false)),
      centred_(new QWidget),
      centredLayout_(new CentredReadoutLayout(gap, centred_)),
      apart_(new QWidget),
      apartLayout_(new QHBoxLayout(apart_)),
      scrollArea_(new QScrollArea),
      scrollLayout_(nullptr),
      chooser_(new ViewThatFits) {
  setFixedHeight(barHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* frame = new QHBoxLayout(this);
  frame->setContentsMargins(inset, 0, inset, 0);
  frame->setSpacing(0);
  frame->addWidget(chooser_);

  apartLayout_->setContentsMargins(0, 0, 0, 0);
  apartLayout_->setSpacing(0);

  auto* strip = new QWidget;
  strip->setAttribute(Qt::WA_NoSystemBackground);
  scrollLayout_ = new QHBoxLayout(strip);
  scrollLayout_->setContentsMargins(0, 0, 0, 0);
  scrollLayout_->setSpacing(toolsSpacing);
  scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollArea_->setFrameShape(QFrame::NoFrame);
  scrollArea_->setWidgetResizable(true);
  scrollArea_->setWidget(strip);
  scrollArea_->viewport()->setAutoFillBackground(false);
  strip->setAutoFillBackground(false);

  // Each form takes the two rows in as it is shown; the readout lives in the
  // first only. A widget given a new parent is hidden until shown again.
  const auto showRows = [this] {
    toolsRow_->show();
    railRow_->show();
  };
  // The order of the three additions has to match the Form values, because form() casts the chosen
  // index. This first one is shown as soon as it is added, being the only choice, so the rows and
  // the readout have a parent from here on.
  chooser_->addAlternative(
      {centred_,
       [this] {
         // Rounded up, so that a fractional need never passes as fitting: 612.4 asks for 613
         // pixels, not 612.
         const std::array<FloatingSize, 3> sizes{ideal(*toolsRow_), ideal(*readout_), ideal(*railRow_)};
         return static_cast<int>(std::ceil(centredReadoutSize(gap, sizes, std::nullopt, std::nullopt).width));
       },
       [this, showRows] {
         empty(*centredLayout_);
         centredLayout_->addWidget(toolsRow_);
         centredLayout_->addWidget(readout_);
         centredLayout_->addWidget(railRow_);
         readout_->show();
         showRows();
       }});
  // With tools 300 wide and a rail of 200 this form needs 528. A bar 600 wide leaves 568 between
  // its insets, so the form is taken there if the centred one needs more than 568.
  chooser_->addAlternative({apart_, [this] { return ideal(*toolsRow_).width + gap + ideal(*railRow_).width; },
                            [this, showRows] {
                              // Emptying also deletes the spacer of the previous showing; without
                              // it each return to this form would add one more.
                              empty(*apartLayout_);
                              apartLayout_->addWidget(toolsRow_, 0, Qt::AlignVCenter);
                              apartLayout_->addSpacerItem(
                                  new QSpacerItem(gap, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
                              apartLayout_->addWidget(railRow_, 0, Qt::AlignVCenter);
                              showRows();
                            }});
  // A need of 0 fits whatever is left, and as the last alternative's need it is also the width the
  // chooser gives as its size hint. The bar can therefore become narrower than its rows, which
  // then scroll.
  chooser_->addAlternative({scrollArea_, [] { return 0; },
                            [this, showRows] {
                              empty(*scrollLayout_);
                              scrollLayout_->addWidget(toolsRow_, 0, Qt::AlignVCenter);
                              scrollLayout_->addWidget(railRow_, 0, Qt::AlignVCenter);
                              scrollLayout_->addStretch(1);
                              showRows();
                            }});
}

void SessionMenuBar::apply(const std::optional<QString>& timecode, const std::optional<QString>& unit,
                           bool showsLiveDot) {
  // The readout takes its new text first, since the centred form's needed width is measured from
  // it. Longer text can push the bar into another form, and shorter text can bring the readout
  // back.
  readout_->apply(timecode, unit, showsLiveDot);
  chooser_->refit();
}

SessionMenuBar::Form SessionMenuBar::form() const { return static_cast<Form>(chooser_->chosen()); }

KitAccessibility SessionMenuBar::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Grouping;
  a.name = "Session menu bar";
  return a;
}

void SessionMenuBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
}

}  // namespace qel::ui
