/*
 * Exercises a slot that holds one C callback with its context pointer, plus the text and error
 * helpers used around it. A test attaches a static function and the address of a local object,
 * invokes the slot, then reads what the function left in that object. The result of invoke tells
 * whether a function was attached. Clearing waits for a call running on another thread, but
 * returns at once when made from inside a callback.
 */
#include "common/callback_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/c_text.hpp"

namespace qel::native {
namespace {

using StateFn = void (*)(void*, std::uint8_t, const char*);
using Slot = CallbackSlot<StateFn>;

// Used as the callback's context, so it must outlive the attachment. The text is copied into a
// string, and the pointer is not kept after the call.
struct Recorder {
  std::vector<std::pair<std::uint8_t, std::string>> calls;
  static void record(void* context, std::uint8_t state, const char* text) {
    static_cast<Recorder*>(context)->calls.emplace_back(state, text);
  }
};

TEST(CallbackSlot, CallsWithContextUntilCleared) {
  Slot slot;
  Recorder recorder;
  EXPECT_FALSE(slot.invoke(std::uint8_t{1}, "nobody"));
  slot.set(&Recorder::record, &recorder);
  EXPECT_TRUE(slot.invoke(std::uint8_t{3}, "connected"));
  slot.clear();
  EXPECT_FALSE(slot.invoke(std::uint8_t{0}, "after clear"));
  slot.set(&Recorder::record, &recorder);  // set again: attached again
  EXPECT_TRUE(slot.invoke(std::uint8_t{4}, "failed"));
  // A null function counts as detached even with a valid context, so the next invoke reports false
  // and records nothing.
  slot.set(nullptr, &recorder);
  EXPECT_FALSE(slot.invoke(std::uint8_t{0}, "null function"));
  EXPECT_EQ(recorder.calls, (std::vector<std::pair<std::uint8_t, std::string>>{{3, "connected"}, {4, "failed"}}));
}

struct SelfClearing {
  Slot* slot = nullptr;
  bool returned = false;
  std::uint64_t depthInside = 0;
  static void call(void* context, std::uint8_t, const char*) {
    auto* self = static_cast<SelfClearing*>(context);
    // Read before clear, while the call is still on the stack: one call that is not nested gives
    // 1, and the test sees 0 again once invoke has returned.
    self->depthInside = callbackDepth();
    self->slot->clear();  // would wait for itself if it waited
    self->returned = true;
  }
};

TEST(CallbackSlot, ClearFromInsideACallbackReturnsAtOnce) {
  Slot slot;
  SelfClearing self{&slot};
  slot.set(&SelfClearing::call, &self);
  // The call that empties the slot still counts as made, so this is true; the next invoke finds
  // nothing attached.
  EXPECT_TRUE(slot.invoke(std::uint8_t{1}, "x"));
  EXPECT_TRUE(self.returned);
  EXPECT_EQ(self.depthInside, 1u);
  EXPECT_EQ(callbackDepth(), 0u);
  EXPECT_FALSE(slot.invoke(std::uint8_t{1}, "x"));
}

TEST(CallbackSlot, ClearingAnotherSlotFromInsideACallbackDoesNotWaitEither) {
  // The depth is per thread for the whole library: a callback of one handle
  // clearing another handle's callbacks must not wait for the running call.
  Slot outer;
  Slot other;
  struct Context {
    Slot* other;
    static void call(void* context, std::uint8_t, const char*) { static_cast<Context*>(context)->other->clear(); }
  } context{&other};
  outer.set(&Context::call, &context);
  EXPECT_TRUE(outer.invoke(std::uint8_t{1}, "x"));
}

// One object serves one call, since setting the promise a second time would throw.
struct Blocking {
  std::promise<void> entered;
  std::shared_future<void> release;
  std::atomic<bool> finished{false};
  static void call(void* context, std::uint8_t, const char*) {
    auto* self = static_cast<Blocking*>(context);
    self->entered.set_value();
    self->release.wait();
    // Set last, so a true value means the callback got past its wait.
    self->finished = true;
  }
};

TEST(CallbackSlot, ClearFromAnotherThreadWaitsForTheRunningCall) {
  Slot slot;
  std::promise<void> release;
  Blocking blocking;
  blocking.release = release.get_future().share();
  slot.set(&Blocking::call, &blocking);
  std::thread caller([&] { slot.invoke(std::uint8_t{2}, "authenticating"); });
  // Without this wait, clear could run before the call had begun and return at once, and the
  // timeout expected below would not happen.
  blocking.entered.get_future().wait();

  // The async policy forces a thread of its own; a deferred task would not start until get, and
  // wait_for would report deferred instead of timeout.
  auto cleared = std::async(std::launch::async, [&] {
    slot.clear();
    return blocking.finished.load();
  });
  // clear() cannot return while the call runs; it has nothing to wait for
  // but the release below.
  EXPECT_EQ(cleared.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(cleared.get());  // returned only after the callback finished
  caller.join();
}

TEST(CallbackText, CopiesOrFallsBack) {
  EXPECT_EQ(callbackText("connected", "native transport error"), "connected");
  // The explicit length keeps the embedded zero: 3 + 1 + 4 = 8 bytes. Built from the pointer
  // alone, the view would end at "bad".
  EXPECT_EQ(callbackText(std::string_view("bad\0text", 8), "native transport error"), "native transport error");
  EXPECT_EQ(callbackText("", "native relay error"), "");
}

TEST(ReadCText, ConvertsOrRefuses) {
  EXPECT_EQ(readCText(nullptr).error().text, "null string pointer");
  // C3 opens a two-byte sequence, but 28 is not a continuation byte.
  EXPECT_EQ(readCText("\xC3\x28").error().text, "string is not valid UTF-8");
  EXPECT_EQ(readCText("\xED\xA0\x80").error().text, "string is not valid UTF-8");  // a surrogate
  EXPECT_EQ(*readCText(""), "");
  EXPECT_EQ(*readCText("r\xC3\xA9lay"), "r\xC3\xA9lay");
}

TEST(NativeErrorChain, WrapKeepsTheOuterTextAndTheChain) {
  const auto inner = NativeError::make("QUIC handshake failed for h at 1.2.3.4:5", "timed out");
  const auto outer = inner.wrap("relay receiver reconnect attempts exhausted");
  EXPECT_EQ(outer.text, "relay receiver reconnect attempts exhausted");
  EXPECT_EQ(outer.chain(),
            "relay receiver reconnect attempts exhausted: QUIC handshake failed for h at 1.2.3.4:5: timed out");
}

}  // namespace
}  // namespace qel::native
