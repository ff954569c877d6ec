#include "app/widgets/player_inspector_sections.hpp"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "app/widgets/output_status_views.hpp"
#include "app/widgets/player_connection_form.hpp"
#include "app/widgets/player_connection_status_text.hpp"
#include "app/widgets/scopes/player_scope_settings_desktop.hpp"
#include "app/widgets/scopes/player_scopes_window.hpp"
#include "app/window/frame_guides_menu.hpp"
#include "app/window/inspector_sections.hpp"
#include "app/window/player_content_rules.hpp"
#include "ui/core/kit/look_switches.hpp"
#include "ui/kit/collapsible_section.hpp"
#include "ui/kit/look.hpp"
#include "ui/kit/qel_toggle.hpp"
#include "ui/kit/selectable_button.hpp"
#include "ui/kit/setting_group.hpp"
#include "ui/kit/setting_row.hpp"
#include "ui/session/qel_native_control_section.hpp"
#include "ui/kit/qt_text.hpp"

namespace qel::app {

namespace {

constexpr int kAudioPaneSpacing = 10;
constexpr int kLayoutButtonSpacing = 4;
constexpr int kStreamInfoTop = 24;
constexpr int kStreamInfoSpacing = 6;

// A centred vertical stack of what `widgets` holds.
QWidget* stack(int spacing, std::initializer_list<QWidget*> widgets) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  for (QWidget* widget : widgets)
    if (widget) column->addWidget(widget, 0, Qt::AlignHCenter);
  return box;
}

OutputHeaderStatus headerStatus(const std::function<OutputHeaderStatus(const PlayerUiState&)>& status,
                                const PlayerUiState& state) {
  return status ? status(state) : OutputHeaderStatus{};
}

}  // namespace

ui::KitAccessibility GuidesRowButton::accessibility() const {
  ui::KitAccessibility a = KitButton::accessibility();
  a.selectable = true;
  a.selected = selected_;
  return a;
}

PlayerInspectorSections::PlayerInspectorSections(const PlayerContentIntents& intents, PlayerContentState& content,
                                                 UiStateBridge& bridge, ui::Binding<std::string> selection,
                                                 std::function<void()> popOutScopes, PlayerInspectorPanes panes,
                                                 QWidget* parent)
    : QWidget(parent),
      intents_(intents),
      content_(content),
      bridge_(bridge),
      selection_(std::move(selection)),
      popOutScopes_(std::move(popOutScopes)),
      panes_(std::move(panes)),
      list_(new QVBoxLayout(this)) {
  setObjectName("player.inspector-sections");
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(0);
  auto& c = content_;

  addSection(InspectorSection::connection, [this, &c] {
    connectionForm_ = new PlayerConnectionForm(intents_, c);
    connectionSection_ = new ui::CollapsibleSection("Connection", ui::Binding<bool>::to(c.expandConnection),
                                                    [this] { return QList<QWidget*>{connectionForm_}; });
    return QList<QWidget*>{connectionSection_};
  });
  addSection(InspectorSection::colour, [this, &c] {
    auto* group = new ui::SettingGroup("Grading", [this, &c] {
      gradingSection_ = new ui::CollapsibleSection("Colour grading", ui::Binding<bool>::to(c.expandColorGrading),
                                                   [this] { return QList<QWidget*>{pane(panes_.lookUpTable)}; });
      return gradingSection_;
    });
    return QList<QWidget*>{group};
  });
  addSection(InspectorSection::audio, [this, &c] {
    audioSection_ = new ui::CollapsibleSection("Audio", ui::Binding<bool>::to(c.expandAudio), [this] {
      return QList<QWidget*>{stack(kAudioPaneSpacing, {pane(panes_.audio)})};
    });
    return QList<QWidget*>{audioSection_};
  });
  addSection(InspectorSection::scopes, [this, &bridge] {
    scopeSettings_ = new PlayerScopeSettingsDesktop(bridge, intents_.scopes, [this] { scopesPopOut(); });
    auto* guides = new ui::SettingRow("Frame guides", [this] {
      guidesRowButton_ = new GuidesRowButton(ui::qtText(guidesRowLabel(content_.reviewGuidePreset)));
      guidesRowButton_->setObjectName("player.guides-row");
      connect(guidesRowButton_, &QAbstractButton::clicked, this, [this] {
        ui::cycle(content_.reviewGuidePreset);
        apply(state_);
        Q_EMIT viewStateChanged();
      });
      return guidesRowButton_;
    });
    return QList<QWidget*>{scopeSettings_, guides};
  });
  addSection(InspectorSection::advanced, [this] {
    return QList<QWidget*>{new ui::SettingGroup("Source", [this] { return pane(panes_.sourceColour); }),
                           new ui::SettingGroup("Viewer", [this] { return pane(panes_.viewerColour); })};
  });
  addSection(InspectorSection::people, [this, &c] {
    showPeople_ = new ui::QELToggle({[&c] { return c.showParticipants; },
                                     [this, &c](bool shown) {
                                       c.showParticipants = shown;
                                       Q_EMIT viewStateChanged();
                                     }},
                                    "Show people");
    auto* modes = new QWidget;
    auto* row = new QHBoxLayout(modes);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(kLayoutButtonSpacing);
    row->addStretch(1);
    for (std::size_t index = 0; index < kPlayerLayoutModes.size(); ++index) {
      const PlayerLayoutMode mode = kPlayerLayoutModes[index];
      layoutButtons_[index] = new ui::SelectableButton(ui::qtText(layoutModeLabel(mode)), false, false, [this, mode] {
        PlayerContentIntents::call(intents_.setLayoutMode, mode);
        content_.showParticipants = true;
        Q_EMIT viewStateChanged();
      });
      row->addWidget(layoutButtons_[index]);
    }
    row->addStretch(1);
    return QList<QWidget*>{showPeople_, modes};
  });
  addSection(InspectorSection::outputs, [this, &c] {
    blackmagic_ = new OutputDisclosure(
        "Blackmagic",
        {[&c] { return c.blackmagicOutputExpanded(); }, [&c](bool value) { c.setBlackmagicOutputExpanded(value); }}, {},
        OutputStatusState::off, false, [this] { return QList<QWidget*>{pane(panes_.deckLinkOutput)}; });
    ndi_ = new OutputDisclosure(
        "NDI", {[&c] { return c.ndiOutputExpanded(); }, [&c](bool value) { c.setNdiOutputExpanded(value); }}, {},
        OutputStatusState::off, false, [this] { return QList<QWidget*>{pane(panes_.ndiOutput)}; });
    connect(blackmagic_, &OutputDisclosure::appeared, this,
            [this] { PlayerContentIntents::call(intents_.refreshDeckLinkDevices); });
    connect(ndi_, &OutputDisclosure::appeared, this,
            [this] { PlayerContentIntents::call(intents_.refreshNDIRuntime); });
    return QList<QWidget*>{blackmagic_, ndi_};
  });

  streamInfoBlock_ = new QWidget;
  streamInfoBlock_->setObjectName("player.stream-info");
  auto* info = new QVBoxLayout(streamInfoBlock_);
  info->setContentsMargins(0, kStreamInfoTop, 0, 0);
  streamInfo_ = new ui::CollapsibleSection("Stream info", ui::Binding<bool>::to(c.expandStreamInfo), [this] {
    return QList<QWidget*>{stack(kStreamInfoSpacing, {pane(panes_.streamInfo)})};
  });
  info->addWidget(streamInfo_);
  ui::setLookValue<ui::ExpandedSectionsKey>(*streamInfoBlock_, true);
  streamInfoBlock_->hide();
  list_->addWidget(streamInfoBlock_);

  addSection(InspectorSection::updates, [this, &c] {
    betaUpdates_ = new ui::QELToggle(
        {[&c] { return c.getBetaUpdates(); }, [&c](bool value) { c.setGetBetaUpdates(value); }}, "Get beta updates");
    return QList<QWidget*>{betaUpdates_};
  });
  list_->addStretch(1);
  apply(state_);
}

ui::QELNativeControlSection* PlayerInspectorSections::addSection(std::string_view title,
                                                                 const std::function<QList<QWidget*>()>& content) {
  auto* section = new ui::QELNativeControlSection(ui::qtText(title), QString(), selection_, content);
  section->setObjectName(QString("player.section.") + ui::qtText(title));
  sections_.push_back(section);
  list_->addWidget(section);
  return section;
}

ui::QELNativeControlSection* PlayerInspectorSections::section(std::string_view title) const {
  for (auto* section : sections_)
    if (section->title() == ui::qtText(title)) return section;
  return nullptr;
}

QWidget* PlayerInspectorSections::pane(const PlayerPaneFactory& make) {
  const PlayerPaneContext context{intents_, content_, bridge_, [this] { Q_EMIT viewStateChanged(); }};
  QWidget* made = make ? make(context) : nullptr;
  return made ? made : new QWidget;
}

void PlayerInspectorSections::scopesPopOut() {
  if (!state_.scopes.popOutOwner) {
    if (popOutScopes_) popOutScopes_();
    return;
  }
  PlayerContentIntents::call(intents_.endPopOut, false);
  PlayerContentIntents::call(intents_.closeWindow, std::string(kScopesWindowIdentifier));
}

void PlayerInspectorSections::apply(const PlayerUiState& state) {
  state_ = state;
  const auto summarise = [this](std::string_view title, const std::string& summary) {
    section(title)->summaryLabel().setText(QString::fromStdString(summary));
  };
  summarise(InspectorSection::connection, connectionStatusText(state));
  summarise(InspectorSection::colour, colourSummary(state));
  summarise(InspectorSection::audio, audioSummary(state.audioChannelCount, state.requestedAudioDelayMs));
  summarise(InspectorSection::scopes, scopesSummary(state));
  summarise(InspectorSection::people, peopleSummary(state));
  summarise(InspectorSection::outputs, outputsSummary(state));
  section(InspectorSection::people)->setVisible(showsPeopleSection(state));
  streamInfoBlock_->setVisible(showsStreamInfo(state));

  connectionForm_->apply(state);
  for (ui::CollapsibleSection* collapsible : {connectionSection_, gradingSection_, audioSection_, streamInfo_})
    collapsible->apply();

  guidesRowButton_->apply(ui::qtText(guidesRowLabel(content_.reviewGuidePreset)));
  guidesRowButton_->setSelected(ui::isActive(content_.reviewGuidePreset));

  showPeople_->apply();
  for (std::size_t index = 0; index < kPlayerLayoutModes.size(); ++index) {
    const PlayerLayoutMode mode = kPlayerLayoutModes[index];
    layoutButtons_[index]->apply(ui::qtText(layoutModeLabel(mode)), state.layoutMode == mode, false);
  }

  const OutputHeaderStatus deckLink = headerStatus(panes_.deckLinkStatus, state);
  blackmagic_->apply(QString::fromStdString(deckLink.summary), deckLink.state);
  const OutputHeaderStatus ndi = headerStatus(panes_.ndiStatus, state);
  ndi_->apply(QString::fromStdString(ndi.summary), ndi.state);
  betaUpdates_->apply();
}

}  // namespace qel::app
