// The scopes panel: the scope tiles of the store, stacked or side by side.
// This form draws the tiles' places only (a black field with one framed tile
// per scope); the tiles' pictures and controls come with the panel's full
// form, which keeps this constructor.
//
// Threads: the GUI thread only; it reads the store through the bridge's
// snapshots.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <optional>
#include <vector>

namespace qel::app {

class UiStateBridge;

enum class PlayerScopeArrangement { stacked, sideBySide };

class PlayerScopePanel : public QWidget {
  Q_OBJECT

 public:
  PlayerScopePanel(UiStateBridge& store, PlayerScopeArrangement arrangement, bool compact, bool roomForSecond,
                   std::optional<std::vector<int>> visibleSlots, std::function<void()> popOut,
                   std::function<void(int)> floatAction, QWidget* parent = nullptr);

  // The number of tiles shown (the store's count, 1 to 4).
  int tileCount() const { return tileCount_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void apply();

  UiStateBridge& store_;
  PlayerScopeArrangement arrangement_;
  std::optional<std::vector<int>> visibleSlots_;
  int tileCount_ = 1;
};

}  // namespace qel::app
