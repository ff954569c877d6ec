// The chat and comments panel: the room's chat, which doubles as timecoded
// review comments and markers, as a threaded list of message rows, with a
// header (export and count), the chat's last error, and the composer.
//
// It shows the chat snapshots it is given (apply) and sends every request
// through the chat's intents; of its own it keeps only the composer's focus
// and the rows it already built (a row is rebuilt only when its message
// changed, so a keystroke or one new message leaves the other rows alone).
//
// Floating (the player's): header, dark background and border, a list at
// most 300 high. Docked: no header, background or border; the list takes the
// height it is given.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <unordered_map>
#include <optional>
#include <string>

#include "app/conference/chat_intents.hpp"
#include "app/conference/chat_view_state.hpp"
#include "app/widgets/conference/chat_export_saver.hpp"

class QAbstractButton;
class QLineEdit;
class QScrollArea;

namespace qel::app {

class ChatBubble;
class ChatComposer;
class ChatTag;
class ChatTextView;

class ChatView final : public QWidget {
  Q_OBJECT

 public:
  using Timecode = std::function<std::optional<std::string>()>;

  ChatView(ChatIntents intents, std::string localUserId, std::string localUserName, Timecode currentTimecode,
           bool docked, int focusRequest, std::function<bool()> beginComment = nullptr,
           std::function<void()> onClose = nullptr, QWidget* parent = nullptr);
  ~ChatView() override;

  void apply(const ChatViewState& state);
  // A change to 1 or more focuses the message field.
  void setFocusRequest(int focusRequest);
  void setOnClose(std::function<void()> onClose);
  void setCurrentTimecode(Timecode currentTimecode) { currentTimecode_ = std::move(currentTimecode); }
  void setExportSaver(ChatExportSaver saver) { saver_ = std::move(saver); }
  // The desktop's reduce-motion choice: the docked list then jumps.
  void setReduceMotion(bool reduceMotion) { reduceMotion_ = reduceMotion; }
  // Saves the visible messages as review notes (the export buttons).
  void showExporter();

  const Timecode& currentTimecode() const { return currentTimecode_; }
  bool isShowingExporter() const { return showingExporter_; }
  QLineEdit& commentField() const;
  ChatComposer& composer() const { return *composer_; }
  QAbstractButton& closeButton() const { return *close_; }
  QAbstractButton* exportButton() const { return export_; }
  ChatTag* countBadge() const { return badge_; }
  QScrollArea& list() const { return *scroll_; }
  QWidget& errorBanner() const { return *errorBanner_; }
  ChatTextView& errorText() const { return *errorText_; }
  QAbstractButton& dismissButton() const { return *dismiss_; }
  ChatTextView& emptyText() const { return *empty_; }
  // The shown rows, top to bottom.
  std::vector<ChatBubble*> rows() const;
  ChatBubble* row(const conference::ChatEntityKey& key) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* makeHeader();
  QWidget* makeErrorBanner();
  void applyRows(const ChatViewState& state);
  void fitList();
  void scrollTo(const conference::ChatEntityKey& key);

  ChatIntents intents_;
  std::string localUserId_;
  std::string localUserName_;
  Timecode currentTimecode_;
  bool docked_;
  int focusRequest_;
  std::function<bool()> beginComment_;
  std::function<void()> onClose_;
  ChatExportSaver saver_ = dialogChatExportSaver();
  bool reduceMotion_ = false;
  bool showingExporter_ = false;
  bool shownOnce_ = false;

  ChatViewState state_;
  std::optional<std::size_t> previousCount_;
  std::unordered_map<conference::ChatEntityKey, ChatBubble*> bubbles_;
  std::vector<ChatBubble*> order_;

  QAbstractButton* export_ = nullptr;
  ChatTag* badge_ = nullptr;
  QAbstractButton* close_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  ChatTextView* empty_ = nullptr;
  QWidget* errorBanner_ = nullptr;
  ChatTextView* errorText_ = nullptr;
  QAbstractButton* dismiss_ = nullptr;
  ChatComposer* composer_ = nullptr;
};

}  // namespace qel::app
