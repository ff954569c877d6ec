// The chat panel's intents: each runs on the view model's loop against its
// chat service, holding the view model weakly like every other intent.
#include <algorithm>

#include "app/conference/chat_composer_rules.hpp"
#include "app/player_view_model.hpp"
#include "app/base/task_launch.hpp"
#include "app/binding/player_edit_record.hpp"
#include "app/binding/player_intents.hpp"
#include "app/binding/player_ui_state_publisher.hpp"
#include "conference/chat/chat_service.hpp"

namespace qel::app {

namespace {

using conference::ChatService;

// A send runs as its own task on the loop; the panel does not wait for it.
template <class Send>
void launchChatTask(platform::RunLoop& loop, std::weak_ptr<PlayerViewModel> weak, Send send) {
  (void)launchIsolatedTask(loop, [weak = std::move(weak), send = std::move(send)]() -> asio::awaitable<void> {
    const auto model = weak.lock();
    if (!model) co_return;
    // The service, not the view model, is held while the send runs.
    const auto chat = model->chatService().shared_from_this();
    co_await send(*chat);
  });
}

}  // namespace

ChatIntents PlayerIntents::chat() const {
  const PlayerIntents self = *this;
  const auto onChat = [self](std::function<void(ChatService&)> operation) {
    self.perform([operation = std::move(operation)](PlayerViewModel& model) { operation(model.chatService()); });
  };
  ChatIntents intents;
  intents.editDraft = [self, onChat](std::string text, std::uint64_t edit, bool docked, ChatIntents::Timecode timecode) {
    self.perform([edits = self.edits_, publisher = self.publisher_, text = std::move(text), edit, docked,
                  timecode = std::move(timecode)](PlayerViewModel& model) mutable {
      // Recorded first: the build the change announces must carry it.
      edits->chatDraft = std::max(edits->chatDraft, edit);
      ChatComposerRules::draftTextChanged(model.chatService(), std::move(text), docked, timecode);
      // A text equal to the service's announces nothing, yet the field must
      // see its edit number come back.
      if (const auto owner = publisher.lock()) owner->schedule();
    });
  };
  intents.fieldGainedFocus = [onChat](bool docked, ChatIntents::Timecode timecode) {
    onChat([docked, timecode = std::move(timecode)](ChatService& chat) {
      ChatComposerRules::fieldGainedFocus(chat, docked, timecode);
    });
  };
  intents.sendDraft = [self](ChatIntents::Timecode timecode) {
    launchChatTask(*self.loop_, self.model_, [timecode = std::move(timecode)](ChatService& chat) {
      return chat.sendDraft(timecode);
    });
  };
  intents.sendDraftAtPinnedTimecode = [self] {
    launchChatTask(*self.loop_, self.model_, [](ChatService& chat) { return chat.sendDraft(chat.draftTimecode.value()); });
  };
  intents.sendMarker = [onChat](ChatIntents::Timecode timecode) {
    // The service's own task; dropping its handle lets it run on.
    onChat([timecode = std::move(timecode)](ChatService& chat) { (void)chat.sendMarker(timecode); });
  };
  intents.reply = [onChat](conference::ChatMessage target) {
    onChat([target = std::move(target)](ChatService& chat) { chat.draftReplyTarget.set(target); });
  };
  intents.clearReply = [onChat] { onChat([](ChatService& chat) { chat.draftReplyTarget.set(std::nullopt); }); };
  intents.setMarker = [onChat](std::optional<conference::EditorialMarkerColor> marker) {
    onChat([marker](ChatService& chat) { chat.draftMarker.set(marker); });
  };
  intents.setResolved = [onChat](std::string sender, std::string wireID, bool resolved) {
    onChat([sender = std::move(sender), wireID = std::move(wireID), resolved](ChatService& chat) {
      chat.setResolved(resolved, sender, wireID);
    });
  };
  intents.react = [onChat](std::string emoji, std::string sender, std::string wireID) {
    onChat([emoji = std::move(emoji), sender = std::move(sender), wireID = std::move(wireID)](ChatService& chat) {
      chat.react(emoji, sender, wireID);
    });
  };
  intents.hideSender = [onChat](conference::ChatMessage message) {
    onChat([message = std::move(message)](ChatService& chat) { chat.hideSender(message); });
  };
  intents.clearError = [onChat] { onChat([](ChatService& chat) { chat.clearLastError(); }); };
  intents.markAllRead = [onChat] { onChat([](ChatService& chat) { chat.markAllRead(); }); };
  intents.clearDraft = [onChat] { onChat([](ChatService& chat) { chat.clearDraft(); }); };
  intents.pinTimecode = [onChat](ChatIntents::Timecode timecode) {
    onChat([timecode = std::move(timecode)](ChatService& chat) { chat.pinDraftTimecode(timecode); });
  };
  return intents;
}

}  // namespace qel::app
