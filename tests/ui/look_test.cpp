// The look switches travel down the widget tree: defaults outside any
// container, a container's change reaching a grandchild at once, an override
// between them, and re-parenting.
#include <gtest/gtest.h>

#include "ui/kit/kit_label.hpp"
#include "ui/kit/look.hpp"
#include "ui/support/ui_test_application.hpp"

namespace qel::ui::look_test {
namespace {

using test::UiTest;

// Sets look switches on plain widgets and reads back what a label below them turned into: font
// pixel size, capitalization, letter spacing and palette alpha. The trees are built from parented
// widgets, and a switch is set or cleared on an ancestor, or a holder is moved. The label is read
// on the next line without processing events, so the restyle has to happen inside the call itself.
QELTextRoleModifier role(QELTextRole textRole) {
  QELTextRoleModifier modifier;
  modifier.role = textRole;
  return modifier;
}

class LookTest : public UiTest {};

TEST_F(LookTest, AViewOutsideAnyContainerIsLegacy) {
  KitLabel label("1.00");
  label.setTextRole(role(QELTextRole::value));
  EXPECT_EQ(lookContext(label), LookContext{});
  EXPECT_EQ(label.font().pixelSize(), 12);
  EXPECT_TRUE(label.font().fixedPitch());
}

TEST_F(LookTest, AContainersChangeRestylesAGrandchildAndAnOverrideBetweenWins) {
  QWidget container;
  auto* middle = new QWidget(&container);
  auto* label = new KitLabel("Device", middle);
  label->setTextRole(role(QELTextRole::label));
  EXPECT_EQ(label->font().pixelSize(), 13);

  setLookValue<AngularControlsKey>(container, true);
  EXPECT_EQ(label->font().pixelSize(), 12);
  setLookValue<TouchControlsKey>(container, true);
  EXPECT_EQ(label->font().pixelSize(), 17);

  // Each switch is inherited separately: the middle widget overrides only the angular one, so
  // touch still reaches the label from the container. The size returns to 13 because touch alone
  // does not enlarge this role.
  setLookValue<AngularControlsKey>(*middle, false);
  EXPECT_EQ(label->font().pixelSize(), 13);
  EXPECT_TRUE(lookValue<TouchControlsKey>(*label));

  // Clearing is not the same as setting false: the override goes away, the container's true shows
  // through again, and the size is 17 once more.
  clearLookValue<AngularControlsKey>(*middle);
  EXPECT_EQ(label->font().pixelSize(), 17);
  setLookValue<ExpandedSectionsKey>(container, true);
  EXPECT_EQ(lookContext(*label), (LookContext{true, true, true, false}));
}

TEST_F(LookTest, ReparentingRestylesTheMovedSubtree) {
  QWidget angular;
  setLookValue<AngularControlsKey>(angular, true);
  QWidget legacy;
  auto* holder = new QWidget(&legacy);
  auto* label = new KitLabel("Format", holder);
  label->setTextRole({QELTextRole::emphasis, std::nullopt, 1.5, true});
  EXPECT_EQ(label->font().pixelSize(), 13);
  EXPECT_EQ(label->font().capitalization(), QFont::AllUppercase);

  holder->setParent(&angular);
  EXPECT_EQ(label->font().pixelSize(), 12);
  EXPECT_EQ(label->font().capitalization(), QFont::MixedCase);
  EXPECT_EQ(label->font().letterSpacing(), 0);

  // The angular look ignored the spacing and uppercase but must not have discarded them, since
  // moving back brings the 1.5 back.
  holder->setParent(&legacy);
  EXPECT_EQ(label->font().pixelSize(), 13);
  EXPECT_EQ(label->font().letterSpacing(), 1.5);
}

TEST_F(LookTest, InspectorColourAndLegacyUppercaseFollowTheLook) {
  QWidget container;
  auto* label = new KitLabel("Source", &container);
  // The angular look takes the first colour and the legacy look the second, hence alpha 0.7 before
  // the switch and 1.0 after it.
  label->setInspectorColor({srgbWhite(1), srgbWhite(0.7)});
  label->setLegacyUppercase(true);
  EXPECT_NEAR(label->palette().color(QPalette::WindowText).alphaF(), 0.7, 0.01);
  EXPECT_EQ(label->font().capitalization(), QFont::AllUppercase);
  setLookValue<AngularControlsKey>(container, true);
  EXPECT_NEAR(label->palette().color(QPalette::WindowText).alphaF(), 1.0, 0.01);
  EXPECT_EQ(label->font().capitalization(), QFont::MixedCase);
}

}  // namespace
}  // namespace qel::ui::look_test
