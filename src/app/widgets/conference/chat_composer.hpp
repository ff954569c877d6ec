// The lower part of the chat panel: the reply banner, the marker menu, the
// message field and the send control; docked, also the pinned timecode row
// and the action row with Export. It keeps no draft of its own: the field's
// edits go to the chat service with their edit numbers, and the service's
// draft comes back in each snapshot (a value older than the field's latest
// edit is not shown).
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <optional>
#include <string>

#include "app/conference/chat_intents.hpp"
#include "app/conference/chat_view_state.hpp"
#include "ui/core/kit/text_binding.hpp"

class QAbstractButton;
class QLineEdit;
class QToolButton;

namespace qel::app {

class ChatActionButton;
class ChatSymbolButton;
class ChatTag;
class ChatTextView;

class ChatComposer final : public QWidget {
  Q_OBJECT

 public:
  struct Host {
    const ChatIntents* intents = nullptr;  // the panel's, outliving the composer
    std::function<std::optional<std::string>()> currentTimecode;
    bool docked = false;
    std::function<bool()> beginComment;  // docked only; false refuses
    std::function<void()> showExporter;
  };

  explicit ChatComposer(Host host, QWidget* parent = nullptr);

  void apply(const ChatViewState& state);
  void focusField();
  // The one send action: Return, the send button and the docked "Comment".
  void submitDraft();

  QLineEdit& field() const { return *field_; }
  QAbstractButton& sendButton() const;
  QToolButton& markerMenu() const { return *marker_; }
  QWidget& replyBanner() const { return *banner_; }
  ChatTextView& replyBannerText() const { return *bannerText_; }
  QAbstractButton& cancelReplyButton() const;
  // Docked only (none when floating).
  QWidget* timecodeRow() const { return timecodeRow_; }
  ChatTag* pinnedTimecode() const { return pinned_; }
  QAbstractButton* refreshTimecodeButton() const;
  QAbstractButton* clearTimecodeButton() const;
  QAbstractButton* exportButton() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildMarkerMenu();
  void fieldEdited(const QString& text);
  void fieldGainedFocus();
  void refreshDockedRows();
  std::optional<std::string> timecodeNow() const;

  Host host_;
  ChatViewState state_;
  ui::TextEditGate gate_;
  QWidget* banner_ = nullptr;
  ChatTextView* bannerText_ = nullptr;
  ChatSymbolButton* cancelReply_ = nullptr;
  QToolButton* marker_ = nullptr;
  QLineEdit* field_ = nullptr;
  ChatSymbolButton* floatingSend_ = nullptr;
  ChatActionButton* dockedSend_ = nullptr;
  QWidget* timecodeRow_ = nullptr;
  ChatTag* pinned_ = nullptr;
  ChatSymbolButton* refresh_ = nullptr;
  ChatActionButton* clear_ = nullptr;
  ChatActionButton* export_ = nullptr;
};

}  // namespace qel::app
