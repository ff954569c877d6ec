// The inspector's sections, in order: "Connection" (the connection form),
// "Colour", "Audio", "Scopes" (scope settings and the "Frame guides" row),
// "Advanced", "People" (editorial rooms with conferencing only),
// "Outputs" (the DeckLink and NDI disclosures), the "Stream info" block
// while pictures play, and "Updates". Each section is bound to the
// inspector's one selection; its header carries the summary the rules give.
//
// The settings panes inside the sections (look-up tables, audio, colour,
// outputs, stream information) are made by the caller's PlayerInspectorPanes;
// a pane it does not make is left empty. Everything is built once and kept
// in step with each snapshot through apply(), so a field keeps its caret and
// focus across snapshots.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <array>
#include <functional>
#include <string>
#include <utility>

#include "app/widgets/player_content_view.hpp"
#include "app/widgets/player_inspector_panes.hpp"
#include "ui/core/binding.hpp"
#include "ui/kit/kit_button.hpp"

class QVBoxLayout;

namespace qel::ui {
class CollapsibleSection;
class QELNativeControlSection;
class QELToggle;
class SelectableButton;
}  // namespace qel::ui

namespace qel::app {

class OutputDisclosure;
class PlayerConnectionForm;
class PlayerScopeSettingsDesktop;

// The Scopes row's guides button: "selected" for assistive tools while a
// guide is chosen.
class GuidesRowButton : public ui::KitButton {
  Q_OBJECT

 public:
  using KitButton::KitButton;
  void setSelected(bool selected) { selected_ = selected; }
  ui::KitAccessibility accessibility() const override;

 private:
  bool selected_ = false;
};

class PlayerInspectorSections : public QWidget {
  Q_OBJECT

 public:
  // `intents`, `content` and `bridge` must outlive the sections;
  // `popOutScopes` claims the scopes for this window and opens their window.
  PlayerInspectorSections(const PlayerContentIntents& intents, PlayerContentState& content, UiStateBridge& bridge,
                          ui::Binding<std::string> selection, std::function<void()> popOutScopes,
                          PlayerInspectorPanes panes, QWidget* parent = nullptr);

  void apply(const PlayerUiState& state);

  ui::QELNativeControlSection* section(std::string_view title) const;
  PlayerConnectionForm& connectionForm() const { return *connectionForm_; }
  PlayerScopeSettingsDesktop& scopeSettings() const { return *scopeSettings_; }
  GuidesRowButton& guidesRowButton() const { return *guidesRowButton_; }
  ui::QELToggle& showPeopleToggle() const { return *showPeople_; }
  const std::array<ui::SelectableButton*, 4>& layoutButtons() const { return layoutButtons_; }
  OutputDisclosure& blackmagicDisclosure() const { return *blackmagic_; }
  OutputDisclosure& ndiDisclosure() const { return *ndi_; }
  ui::CollapsibleSection& streamInfo() const { return *streamInfo_; }
  QWidget& streamInfoBlock() const { return *streamInfoBlock_; }
  ui::QELToggle& betaUpdatesToggle() const { return *betaUpdates_; }

 Q_SIGNALS:
  // The window's own state changed here (guides, people): the window
  // re-evaluates what depends on it.
  void viewStateChanged();

 private:
  ui::QELNativeControlSection* addSection(std::string_view title, const std::function<QList<QWidget*>()>& content);
  QWidget* pane(const PlayerPaneFactory& make);
  void scopesPopOut();

  const PlayerContentIntents& intents_;
  PlayerContentState& content_;
  UiStateBridge& bridge_;
  ui::Binding<std::string> selection_;
  std::function<void()> popOutScopes_;
  PlayerInspectorPanes panes_;
  PlayerUiState state_;
  QVBoxLayout* list_;
  std::vector<ui::QELNativeControlSection*> sections_;
  PlayerConnectionForm* connectionForm_ = nullptr;
  ui::CollapsibleSection* connectionSection_ = nullptr;
  ui::CollapsibleSection* gradingSection_ = nullptr;
  ui::CollapsibleSection* audioSection_ = nullptr;
  PlayerScopeSettingsDesktop* scopeSettings_ = nullptr;
  GuidesRowButton* guidesRowButton_ = nullptr;
  ui::QELToggle* showPeople_ = nullptr;
  std::array<ui::SelectableButton*, 4> layoutButtons_{};
  OutputDisclosure* blackmagic_ = nullptr;
  OutputDisclosure* ndi_ = nullptr;
  QWidget* streamInfoBlock_ = nullptr;
  ui::CollapsibleSection* streamInfo_ = nullptr;
  ui::QELToggle* betaUpdates_ = nullptr;
};

}  // namespace qel::app
