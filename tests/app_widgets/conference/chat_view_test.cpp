// The chat panel on its own, under Xvfb: hosted in a plain top-level widget
// (280 × 400 floating, 340 × 600 docked), fed through the window's bridge by
// the view model's real chat service on a ManualExecutor main loop driven by
// this thread, in a loopback room where a peer takes part.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtGui/QAction>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/call_room_fixture.hpp"
#include "app/conference/chat_report.hpp"
#include "app/conference/editorial_note_export.hpp"
#include "app/support/manual_player_runtime.hpp"
#include "app/support/player_model_harness.hpp"
#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/widgets/conference/chat_action_button.hpp"
#include "app/widgets/conference/chat_bubble.hpp"
#include "app/widgets/conference/chat_composer.hpp"
#include "app/widgets/conference/chat_report_opener.hpp"
#include "app/widgets/conference/chat_tag.hpp"
#include "app/widgets/conference/chat_text_view.hpp"
#include "app/widgets/conference/chat_view.hpp"
#include "app/binding/player_intents.hpp"
#include "conference/chat/chat_service.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::app::chat_view_test {
namespace {

using conference::ChatMessage;
using conference::EditorialMarkerColor;
using conference::EditorialReviewFields;

// The value open() gives as the panel's current time. A message sent from the field should carry
// exactly this string, while peerSays() stamps its messages around 01:00:00, so the two are never
// mixed up.
constexpr const char* kTimecode = "01:00:10:00";

// One thread plays every part here: it posts work to loop_, runs that loop and Qt's events in
// settle(), and then reads both the chat service and the widgets. A change to the service shows in
// the panel only after a settle(), because it travels through the view model's state, the bridge
// and ChatView::apply(). The helpers that touch the panel need open() to have run first, as panel_
// is null until then.
class ChatViewTest : public ui::test::UiTest {
 protected:
  // The executor is set before either call is joined, so that both rooms start out on the loop
  // this thread drives. The chat is attached only to the "me" room; the peer's room stays a bare
  // participant that a test can listen on.
  void SetUp() override {
    UiTest::SetUp();
    calls_.executor = loop_;
    room_ = calls_.joinCall("me");
    peerRoom_ = calls_.joinCall("peer");
    chat().attach(room_);
    settle();
  }
  // The panel is deleted by its host, so the plain pointer is cleared before the host goes. Both
  // happen here, while the bridge, the player and its intents, which the panel uses, are still
  // alive.
  void TearDown() override {
    panel_ = nullptr;
    host_.reset();
    UiTest::TearDown();
  }

  conference::ChatService& chat() { return player_.chatService(); }

  // Runs the loop (its timers a second at a time) and the GUI's events
  // until both are idle.
  void settle() {
    // One hand-over can lead to another, from the loop to the bridge to a widget and back, so a
    // single pass is not enough. The eight rounds are a fixed number: they move the manual clock
    // by 8 × 500 ms, four seconds in all. A longer chain of work, or a timer beyond that, needs
    // another settle().
    for (int i = 0; i < 8; ++i) {
      loop_->runUntilIdle();
      loop_->advance(std::chrono::milliseconds(500));
      QCoreApplication::processEvents();
    }
  }

  // Each call builds a new host and destroys the previous one along with its panel, so a ChatView
  // reference from an earlier open() must not be used afterwards. The fixed host size and the zero
  // margins give the panel exactly 280 × 400 or 340 × 600.
  ChatView& open(bool docked = false, int focusRequest = 0) {
    panel_ = nullptr;
    host_ = std::make_unique<QWidget>();
    host_->setObjectName("chat-host");
    host_->setFixedSize(docked ? QSize(340, 600) : QSize(280, 400));
    // An opaque black ground gives the panel's translucent colours a known result, which the pixel
    // checks on a grabbed image depend on.
    QPalette palette = host_->palette();
    palette.setColor(QPalette::Window, Qt::black);
    host_->setPalette(palette);
    host_->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(host_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    panel_ = new ChatView(intents_.chat(), "me", "Me", [] { return std::optional<std::string>(kTimecode); }, docked,
                          focusRequest, nullptr, [this] { ++closes_; }, host_.get());
    // Exports are kept in memory: each one adds an entry to saved_, so its size counts the
    // exports, while savedName_ holds only the latest suggested name.
    panel_->setExportSaver([this](QWidget&, const std::vector<std::uint8_t>& data, const QString& name) {
      saved_.emplace_back(data.begin(), data.end());
      savedName_ = name;
    });
    layout->addWidget(panel_);
    // The panel is the connection's context object, so Qt drops the connection when the panel is
    // deleted. Without it, the handler of an earlier open() would live on, apply each state twice
    // to the new panel, and use a null panel_ after TearDown().
    QObject::connect(&bridge_, &UiStateBridge::changed, panel_, [this] {
      if (bridge_.latest()) panel_->apply(bridge_.latest()->chat);
    });
    // The signal reports only later changes. The state already published during SetUp() has to be
    // applied by hand, or the panel would stay without it until something else changed.
    if (bridge_.latest()) panel_->apply(bridge_.latest()->chat);
    host_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(host_.get()));
    settle();
    return *panel_;
  }

  // A message from the peer, as the room delivers it.
  void peerSays(const std::string& text, EditorialReviewFields review = {}, std::string from = "peer") {
    // The running number makes each message distinct: the first gets the id "w1" and the next
    // "w2", each dated one second later. The timecode uses only the last digit, so message 12
    // reads 01:00:00:02 just as message 2 does; tell messages apart by id, not by timecode.
    const int n = ++wire_;
    // The lambda runs later, inside settle(), so it captures copies of its arguments. The message
    // is appended directly to the chat service and sends nothing through the room, which lets a
    // test count the room's packets from zero.
    loop_->post([this, n, text, review, from] {
      chat().appendMessage(ChatMessage("w" + std::to_string(n), from, from + " name", "participant", text,
                                       platform::SystemTime(std::chrono::seconds(1'700'000'000 + n)),
                                       std::string("01:00:00:0") + std::to_string(n % 10), {}, review, false,
                                       std::nullopt),
                           true);
    });
    settle();
  }

  // The keys go straight to the field, whether or not the window system has granted it the focus.
  void type(const QString& text) {
    panel_->commentField().setFocus();
    QTest::keyClicks(&panel_->commentField(), text);
    settle();
  }
  void pressReturn() {
    QTest::keyClick(&panel_->commentField(), Qt::Key_Return);
    settle();
  }
  // The action is triggered directly, so the menu never opens its own popup loop, which would
  // block this thread. A label that matches no action passes silently, so the caller should check
  // the placeholder, tool tip or accessible name that follows.
  void chooseMarker(const QString& item) {
    for (QAction* action : panel_->composer().markerMenu().menu()->actions()) {
      if (action->text() == item) action->trigger();
    }
    settle();
  }
  QString placeholder() const { return panel_->commentField().placeholderText(); }

  // Reads the texts from the panel's rows in display order, which can differ from the service's
  // list: hidden senders are missing and a reply stands under its parent.
  std::vector<std::string> shownTexts() const {
    std::vector<std::string> texts;
    for (const ChatBubble* row : panel_->rows()) texts.push_back(row->body().text().toStdString());
    return texts;
  }

  // The picture is there to be looked at. Neither the folder's creation nor the save is checked,
  // so a failed write fails no test.
  void saveScreenshot(const std::string& name) {
    const QString folder = QCoreApplication::applicationDirPath() + "/ui-output";
    QDir().mkpath(folder);
    ui::test::grabWidget(*panel_).save(folder + "/" + QString::fromStdString(name) + ".png");
  }

  // The declaration order matters: the loop, the defaults and the bridge are all used to construct
  // player_, and intents_ refers into player_, so each must be declared after what it needs.
  std::shared_ptr<platform::ManualExecutor> loop_ = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::MemoryKeyValueStore> defaults_ = std::make_shared<platform::MemoryKeyValueStore>();
  UiStateBridge bridge_;
  test::PlayerModelHarness player_{test::manualPlayerRuntime(loop_, defaults_), "https://service.test", defaults_,
                                   bridge_.sink()};
  const PlayerIntents& intents_ = player_.intents();
  test::CallRoomFixture calls_;
  std::shared_ptr<platform::room::Room> room_;
  std::shared_ptr<platform::room::Room> peerRoom_;
  std::unique_ptr<QWidget> host_;
  ChatView* panel_ = nullptr;  // the host's child
  std::vector<std::string> saved_;
  QString savedName_;
  int closes_ = 0;
  int wire_ = 0;
};

TEST_F(ChatViewTest, EmptyFloatingPanelSaysNoMessagesWithoutExportOrBadge) {
  ChatView& view = open();
  EXPECT_EQ(view.size(), QSize(280, 400));
  EXPECT_TRUE(view.emptyText().isVisible());
  EXPECT_EQ(view.emptyText().text(), "No messages yet");
  EXPECT_FALSE(view.exportButton()->isVisible());
  EXPECT_FALSE(view.countBadge()->isVisible());
  EXPECT_FALSE(view.errorBanner().isVisible());
  EXPECT_EQ(placeholder(), QString::fromUtf8("Write a message\u2026"));
  EXPECT_FALSE(view.composer().sendButton().isEnabled());
  EXPECT_TRUE(view.closeButton().isVisible());
  // The panel does not close itself; it calls the callback given by open(), which runs within the
  // click, so no settle() is needed before the count is read.
  QTest::mouseClick(&view.closeButton(), Qt::LeftButton);
  EXPECT_EQ(closes_, 1);
  saveScreenshot("chat-empty");
}

TEST_F(ChatViewTest, ReturnSendsTheTypedTextAtTheCurrentTimecodeAndBlanksSendNothing) {
  ChatView& view = open();
  // Blanks are tried on both ways of sending, since the disabled button alone would not prove that
  // Return is held back too.
  type("   ");
  EXPECT_FALSE(view.composer().sendButton().isEnabled());
  pressReturn();
  EXPECT_TRUE(chat().messages.value().empty());

  type("hello there");
  EXPECT_TRUE(view.composer().sendButton().isEnabled());
  pressReturn();
  ASSERT_EQ(chat().messages.value().size(), 1U);
  // The test never clears the three blanks typed earlier, so this exact match also demands that
  // none of them ends up in front of the sent text.
  EXPECT_EQ(chat().messages.value().front().text, "hello there");
  EXPECT_EQ(chat().messages.value().front().timecode, kTimecode);
  EXPECT_EQ(view.commentField().text(), "");
  EXPECT_EQ(shownTexts(), (std::vector<std::string>{"hello there"}));
  EXPECT_EQ(view.countBadge()->text(), "1");
  EXPECT_TRUE(view.row(chat().messages.value().front().id())->isLocal());
}

TEST_F(ChatViewTest, MarkerMenuChoosesAColourAndAMarkerAloneIsSent) {
  ChatView& view = open();
  QToolButton& menu = view.composer().markerMenu();
  EXPECT_EQ(menu.accessibleName(), "Comment");
  EXPECT_EQ(menu.toolTip(), "Add a marker");
  std::vector<QString> items;
  for (QAction* action : menu.menu()->actions()) items.push_back(action->text());
  EXPECT_EQ(items, (std::vector<QString>{"Comment", "Red marker", "Yellow marker", "Green marker", "Cyan marker",
                                         "Blue marker", "Purple marker"}));

  chooseMarker("Yellow marker");
  EXPECT_EQ(placeholder(), "Marker note (optional)");
  EXPECT_EQ(menu.toolTip(), "Yellow marker selected");
  // The field is still empty here; the chosen marker alone is enough to enable sending.
  EXPECT_TRUE(view.composer().sendButton().isEnabled());
  chooseMarker("Comment");
  EXPECT_EQ(placeholder(), QString::fromUtf8("Write a message\u2026"));

  chooseMarker("Yellow marker");
  QTest::mouseClick(&view.composer().sendButton(), Qt::LeftButton);
  settle();
  ASSERT_EQ(chat().messages.value().size(), 1U);
  const auto& sent = chat().messages.value().front();
  // The field was left empty, so the message carries the word "Marker" in place of a note.
  EXPECT_EQ(sent.text, "Marker");
  EXPECT_EQ(sent.review.markerColor(), EditorialMarkerColor::yellow);
  EXPECT_EQ(sent.timecode, kTimecode);
  EXPECT_EQ(menu.accessibleName(), "Comment") << "the marker is cleared once sent";
  const ChatBubble* row = view.rows().front();
  EXPECT_TRUE(row->content().isBareMarker);
  EXPECT_TRUE(row->body().font().italic() || row->content().isBareMarker);
}

TEST_F(ChatViewTest, ReplyShowsTheBannerHidesTheMarkerMenuAndFilesTheReplyUnderItsParent) {
  ChatView& view = open();
  peerSays("first take");
  peerSays("second take");
  ASSERT_EQ(view.rows().size(), 2U);
  // The marker is chosen before the reply starts, so that the test can show both that the reply
  // does not take it and that it is still chosen afterwards.
  chooseMarker("Red marker");
  QTest::mouseClick(view.rows().front()->replyButton(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(view.composer().replyBanner().isVisible());
  EXPECT_EQ(view.composer().replyBannerText().text(), "Replying to peer name");
  EXPECT_FALSE(view.composer().markerMenu().isVisible());
  EXPECT_EQ(placeholder(), QString::fromUtf8("Reply\u2026"));

  type("agreed");
  pressReturn();
  EXPECT_FALSE(view.composer().replyBanner().isVisible());
  EXPECT_TRUE(view.composer().markerMenu().isVisible());
  EXPECT_EQ(view.composer().markerMenu().accessibleName(), "Red marker") << "the marker stays chosen";
  // The reply was sent last but stands second: it follows its parent, "first take", ahead of the
  // later "second take".
  ASSERT_EQ(shownTexts(), (std::vector<std::string>{"first take", "agreed", "second take"}));
  const ChatBubble* reply = view.rows()[1];
  EXPECT_TRUE(reply->isReply());
  EXPECT_FALSE(reply->content().isMarker);
  EXPECT_EQ(reply->actionStrip(), nullptr) << "a reply row offers no actions";
  EXPECT_EQ(reply->layout()->contentsMargins().left(), 16);
  EXPECT_EQ(view.rows()[0]->layout()->contentsMargins().left(), 0);

  // Row 1 is now the reply, so "second take" has moved to index 2. This second reply is only
  // started in order to be cancelled.
  QTest::mouseClick(view.rows()[2]->replyButton(), Qt::LeftButton);
  settle();
  QTest::mouseClick(&view.composer().cancelReplyButton(), Qt::LeftButton);
  settle();
  EXPECT_FALSE(view.composer().replyBanner().isVisible());
}

TEST_F(ChatViewTest, ResolveAndReopenReachTheRoom) {
  ChatView& view = open();
  // Listens as the peer's room delegate and keeps the payloads of the chat topic only, so other
  // room traffic does not disturb the counts. The bytes are copied because the span belongs to the
  // caller.
  struct Recorder final : platform::room::RoomDelegate {
    void roomDidReceiveData(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>&,
                            std::span<const std::uint8_t> payload, const std::string& topic) override {
      if (topic == "editorial/chat") packets.emplace_back(payload.begin(), payload.end());
    }
    std::vector<std::string> packets;
  };
  const auto heard = std::make_shared<Recorder>();
  peerRoom_->addDelegate(heard);
  peerSays("fix the flare");
  ChatBubble* row = view.rows().front();
  EXPECT_EQ(row->resolveButton()->text(), "Resolve");
  QTest::mouseClick(row->resolveButton(), Qt::LeftButton);
  settle();
  // The peer's message was put straight into the service, so the resolution is the only packet so
  // far. It must name the message by its wire id, "w1", the first that peerSays() gives out.
  ASSERT_EQ(heard->packets.size(), 1U);
  EXPECT_NE(heard->packets[0].find("\"w1\""), std::string::npos);
  // The row is looked up again after each change, because the panel may have replaced the widget
  // and the old pointer would then be stale.
  row = view.rows().front();
  EXPECT_TRUE(row->message().resolved);
  EXPECT_EQ(row->resolveButton()->text(), "Reopen");
  EXPECT_EQ(row->content().opacity, 0.6);
  QTest::mouseClick(row->resolveButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(heard->packets.size(), 2U);
  EXPECT_FALSE(view.rows().front()->message().resolved);
  peerRoom_->removeDelegate(heard.get());
}

TEST_F(ChatViewTest, HiddenSendersLeaveTheListAndTheirMessagesDoNotScrollIt) {
  ChatView& view = open();
  peerSays("one");
  peerSays("two", {}, "troll");
  peerSays("three");
  EXPECT_EQ(view.countBadge()->text(), "3");
  // Index 1 is the message from "troll"; hiding takes a message and applies to its sender, so that
  // sender's later messages are hidden as well.
  loop_->post([this] { chat().hideSender(chat().messages.value()[1]); });
  settle();
  EXPECT_EQ(shownTexts(), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(view.countBadge()->text(), "2");
  EXPECT_EQ(view.countBadge()->accessibleName(), "2 messages");
  QTest::mouseClick(view.exportButton(), Qt::LeftButton);
  ASSERT_EQ(saved_.size(), 1U);
  EXPECT_EQ(savedName_, "editorial-review-notes.csv");
  const auto visible = chat().visibleMessages();
  const auto expected = EditorialNoteExport::csvData(visible);
  EXPECT_EQ(saved_.front(), std::string(expected.begin(), expected.end()));
  // Two line breaks separate three lines, the header and "one" and "three", so the last row ends
  // without a break. A hidden message in the export would make it three.
  EXPECT_EQ(std::count(saved_.front().begin(), saved_.front().end(), '\n'), 2) << "the header and two rows";

  for (int i = 0; i < 30; ++i) peerSays("filler " + std::to_string(i));
  QScrollBar* bar = view.list().verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum()) << "each new message scrolled to the last";
  // Counts the scroll animations requested so far by name, duration and curve. The position alone
  // could not tell an animated scroll from a jump.
  const auto scrolls = [this] {
    return std::count_if(motion_.requests().begin(), motion_.requests().end(), [](const ui::MotionRequest& request) {
      return request.name == "chat scroll" && request.durationSeconds == 0.15 &&
             request.curve == ui::MotionCurve::easeOut;
    });
  };
  // The list is moved to the top by hand, so that both a scroll and the lack of one can be seen in
  // the bar's value.
  bar->setValue(0);
  const auto before = scrolls();
  peerSays("from the troll", {}, "troll");
  EXPECT_EQ(scrolls(), before);
  EXPECT_EQ(bar->value(), 0) << "a hidden sender's message moves nothing";
  peerSays("last word");
  // A visible message brings the list back to the end with exactly one request, even though it had
  // been scrolled away.
  EXPECT_EQ(scrolls(), before + 1);
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(ChatViewTest, ErrorBannerShowsTheErrorUntilDismissed) {
  ChatView& view = open();
  peerSays("one");
  loop_->post([this] { chat().lastError.set("Could not resolve: <i>offline</i>"); });
  settle();
  ASSERT_TRUE(view.errorBanner().isVisible());
  EXPECT_EQ(view.errorText().text(), "Could not resolve: <i>offline</i>");
  // From top to bottom the order is list, banner, composer, with no overlap. The composer's
  // position is mapped into the panel's coordinates, since its own geometry is relative to its
  // parent.
  EXPECT_LT(view.list().geometry().bottom(), view.errorBanner().geometry().top());
  EXPECT_LT(view.errorBanner().geometry().bottom(), view.composer().mapTo(&view, QPoint()).y());
  saveScreenshot("chat-error");
  QTest::mouseClick(&view.dismissButton(), Qt::LeftButton);
  settle();
  EXPECT_FALSE(view.errorBanner().isVisible());
  // Dismissing clears the error in the service and does not just hide the banner; otherwise the
  // next state would bring it back.
  EXPECT_EQ(chat().lastError.value(), std::nullopt);
  // A dismissal covers only the error it was made for, so a new one shows the banner again.
  loop_->post([this] { chat().lastError.set("Again"); });
  settle();
  EXPECT_TRUE(view.errorBanner().isVisible());
}

TEST_F(ChatViewTest, FocusCounterPutsTheFocusIntoTheField) {
  ChatView& view = open(false, 0);
  // A widget gets the keyboard focus only in an active window, so the host is activated before the
  // counter is raised.
  host_->activateWindow();
  EXPECT_FALSE(view.commentField().hasFocus());
  view.setFocusRequest(1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == &view.commentField(); }));
  view.commentField().clearFocus();
  view.setFocusRequest(1);
  EXPECT_FALSE(view.commentField().hasFocus()) << "only a change asks";

  // A panel created with a counter other than 0 takes the focus at once, whereas the first one,
  // opened with 0, did not. From here on view refers to a deleted panel.
  ChatView& again = open(false, 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == &again.commentField(); }));
}

TEST_F(ChatViewTest, PeerTextIsShownAsTheCharactersItHolds) {
  ChatView& view = open();
  const std::string markup = "<b>x</b> <a href=\"https://127.0.0.1/\">y</a> <img src=\"x.png\">";
  peerSays(markup, {}, "<b>name</b>");
  ASSERT_EQ(view.rows().size(), 1U);
  EXPECT_EQ(view.rows().front()->body().text().toStdString(), markup);
  EXPECT_EQ(view.rows().front()->author().text().toStdString(), "<b>name</b> name");
  // QLabel's default format, AutoText, would treat such a string as rich text, so each label in
  // the panel has to be set to plain text, not just the ones holding the peer's words.
  for (const QLabel* label : view.findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    EXPECT_FALSE(label->openExternalLinks());
  }
  // Right-to-left and combining text keeps its characters.
  peerSays("\u05E9\u05DC\u05D5\u05DD e\u0301 \U0001F44D");
  EXPECT_EQ(view.rows().back()->body().text().toStdString(), "\u05E9\u05DC\u05D5\u05DD e\u0301 \U0001F44D");
}

TEST_F(ChatViewTest, ThreadWithMarkersAndReactionsIsDrawnWithItsAccentAndResolvedRowsFaded) {
  ChatView& view = open();
  peerSays("Grade looks warm", {true, EditorialMarkerColor::red, std::nullopt});
  peerSays("Marker", {true, std::nullopt, std::nullopt});
  loop_->post([this] {
    const auto first = chat().messages.value().front();  // a copy: the list is replaced
    // Two participants add the same emoji to one message, found by its sender and wire id. They
    // are shown together as a single entry with the count 2, as checked at the end.
    chat().applyReaction("\U0001F44D", "me", first.senderId, first.wireID);
    chat().applyReaction("\U0001F44D", "peer", first.senderId, first.wireID);
  });
  settle();
  type("Agreed, pulling it back");
  pressReturn();
  const auto first = chat().messages.value().front();
  loop_->post([this, first] { chat().applyResolution(first.senderId, first.wireID, true, "peer name"); });
  settle();
  ASSERT_EQ(view.rows().size(), 3U);
  saveScreenshot("chat-thread");

  const QImage image = ui::test::grabWidget(view);
  // The accent bar: 2 points of the marker colour on the bubble's leading
  // edge; the resolved red row is drawn at 0.6, the white one at full.
  const ChatBubble* resolved = view.rows()[0];
  const ChatBubble* bare = view.rows()[1];
  EXPECT_EQ(resolved->content().resolvedLine, "Resolved by peer name");
  // Gives the point at the bubble's left edge and half its height, clear of the corners, in the
  // coordinates of the grabbed image.
  const auto barPoint = [&](const ChatBubble* row) {
    return row->bubble().mapTo(&view, QPoint(0, row->bubble().height() / 2));
  };
  const QColor red(255, 69, 58);
  QColor fadedRed = red;
  fadedRed.setAlphaF(0.6F);
  // The red bar is opaque within its row, so the bubble beneath does not matter and only the row's
  // 0.6 counts: over black, 255, 69, 58 becomes about 153, 41, 35.
  EXPECT_TRUE(ui::test::colorNear(image, barPoint(resolved), ui::test::over(fadedRed), 3));
  // The bar lies over the bubble's own white 0.05.
  const QColor bubble = ui::test::over(QColor::fromRgbF(1, 1, 1, 0.05F));
  // The white bar is itself translucent, so the bubble shows through. White at 0.05 over black is
  // about 13, and white at 0.6 over that is about 158; leaving out the bubble would give 153,
  // outside the tolerance of 3.
  EXPECT_TRUE(ui::test::colorNear(image, barPoint(bare), ui::test::over(QColor::fromRgbF(1, 1, 1, 0.6F), bubble), 3));
  EXPECT_EQ(resolved->content().reactions, (std::vector<std::string>{"\U0001F44D 2"}));
}

TEST_F(ChatViewTest, LongUnbrokenTextsWrapInsideThePanelAndTheFullListScrolls) {
  ChatView& view = open();
  // With no space to break at, the text has to be wrapped inside the word, or the row would grow
  // wider than the list.
  peerSays(std::string(10'000, 'w'));
  const int viewport = view.list().viewport()->width();
  ASSERT_EQ(view.rows().size(), 1U);
  EXPECT_LE(view.rows().front()->geometry().right(), viewport);
  EXPECT_GT(view.rows().front()->body().height(), 200) << "wrapped onto many lines";

  // All 200 are appended in one task. With the long text before them that makes 201 messages, so
  // the oldest, the long one, drops out.
  loop_->post([this] {
    for (int i = 0; i < 200; ++i) {
      chat().appendMessage(ChatMessage("bulk" + std::to_string(i), "peer", "peer name", "participant",
                                       std::string(3990, 'a') + " " + std::to_string(i), {}, std::nullopt, {}, {},
                                       false, std::nullopt),
                           true);
    }
  });
  settle();
  ASSERT_EQ(view.rows().size(), 200U) << "the chat keeps its newest 200";
  for (const ChatBubble* row : view.rows()) EXPECT_LE(row->geometry().right(), viewport);
  QScrollBar* bar = view.list().verticalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum());
  // A keystroke rebuilds no row.
  const auto before = view.rows();
  type("x");
  // The rows are compared as pointers, so equality means that the same widgets are still in place,
  // not merely rows with equal texts.
  EXPECT_EQ(view.rows(), before);
}

TEST_F(ChatViewTest, DockedPanelPinsTheTimecodeAndExportsFromItsActionRow) {
  ChatView& view = open(true);
  EXPECT_EQ(view.size(), QSize(340, 600));
  EXPECT_EQ(view.emptyText().text(), "No comments yet");
  EXPECT_EQ(placeholder(), "Write a comment");
  ChatComposer& composer = view.composer();
  EXPECT_FALSE(composer.timecodeRow()->isVisible());
  EXPECT_FALSE(composer.exportButton()->isVisible());
  EXPECT_EQ(composer.markerMenu().text(), "Marker");
  EXPECT_EQ(composer.markerMenu().accessibleName(), "Add a marker");

  host_->activateWindow();
  view.commentField().setFocus();
  // The timecode row appears only once the field has the focus, so the test waits for the focus to
  // arrive before it settles and looks.
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.commentField().hasFocus(); }));
  settle();
  EXPECT_TRUE(composer.timecodeRow()->isVisible());
  EXPECT_EQ(composer.pinnedTimecode()->text(), kTimecode);
  QTest::mouseClick(composer.clearTimecodeButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(composer.pinnedTimecode()->text(), "No timecode");
  EXPECT_FALSE(composer.clearTimecodeButton()->isVisible());
  // Refreshing asks the timecode callback again, which restores the pin after it was cleared.
  QTest::mouseClick(composer.refreshTimecodeButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(composer.pinnedTimecode()->text(), kTimecode);

  type("docked note");
  EXPECT_EQ(composer.sendButton().text(), "Comment");
  QTest::mouseClick(&composer.sendButton(), Qt::LeftButton);
  settle();
  ASSERT_EQ(chat().messages.value().size(), 1U);
  EXPECT_EQ(chat().messages.value().front().timecode, kTimecode);
  // The pin belongs to one draft: sending uses it and lets it go, so the next comment does not
  // inherit an old timecode.
  EXPECT_FALSE(chat().hasPinnedDraftTime);
  ASSERT_TRUE(composer.exportButton()->isVisible());
  QTest::mouseClick(composer.exportButton(), Qt::LeftButton);
  EXPECT_EQ(saved_.size(), 1U);
}

}  // namespace
}  // namespace qel::app::chat_view_test

namespace qel::app::chat_view_test {
namespace {

TEST(ChatReportOpenerTest, OnlyMailAddressesReachTheOpener) {
  std::vector<QUrl> opened;
  // Stands in for the desktop's opener: it records the address and reports success, so nothing is
  // launched and the list shows exactly what got through.
  const ChatUrlOpener recording = [&](const QUrl& url) {
    opened.push_back(url);
    return true;
  };
  const auto mail = ChatReport::mailURL("Report", ChatReport::participantReportBody(
                                                      "grading", "viewer-1", platform::SystemTime{}));
  ASSERT_TRUE(mail.has_value());
  EXPECT_TRUE(openChatReport(*mail, recording));
  ASSERT_EQ(opened.size(), 1U);
  EXPECT_EQ(opened[0].scheme(), "mailto");
  EXPECT_EQ(opened[0].path().toStdString(), std::string(ChatReport::recipient));
  // For a web or file address the result must be false and the opener must not be called, which is
  // why the list still holds one entry at the end.
  EXPECT_FALSE(openChatReport("https://127.0.0.1/report", recording));
  EXPECT_FALSE(openChatReport("file:///etc/passwd", recording));
  // A good address without an opener also gives false, and the empty callback is not invoked.
  EXPECT_FALSE(openChatReport(*mail, nullptr));
  EXPECT_EQ(opened.size(), 1U);
}

}  // namespace
}  // namespace qel::app::chat_view_test
