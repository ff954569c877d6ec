/*
 * Checks how one transfer tag is settled from two inputs, the frame's own transfer and the one
 * named by the signalled mode. ScopeUnitsSetting takes them one by one through frameChanged and
 * signalChanged, or together through update, and reports a new tag to the closure it was built
 * with. The tests collect those reports in `rows`, so its length shows dropped repeats and its
 * order shows the sequence of results. frameTag, which reads a frame alone, is tested without a
 * setting.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/scopes/scope_units_setting.hpp"

namespace qel::app::test {
namespace {

using color::ScopeTransferTag;
using Tag = std::optional<ScopeTransferTag>;

// Without a transfer the frame exists but carries no signal, which is a different input from
// having no frame; both must give no tag.
color::VideoScopeFrame frameIn(std::optional<color::VideoScopeSignal::Transfer> transfer) {
  color::VideoScopeFrame frame;
  frame.traceAvailable = true;
  if (transfer) {
    frame.signal = color::VideoScopeSignal{};
    frame.signal->transfer = *transfer;
  }
  return frame;
}

color::ScopeSignalMode modeIn(Tag transfer) {
  color::ScopeSignalMode mode;
  mode.transfer = transfer;
  return mode;
}

TEST(ScopeUnitsSettingTest, TheFramesTransferBeatsTheSignalledOne) {
  using T = color::VideoScopeSignal::Transfer;
  const struct {
    std::optional<color::VideoScopeFrame> frame;
    Tag tag;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {frameIn(std::nullopt), std::nullopt},
      {frameIn(T::pq()), ScopeTransferTag::pq},
      {frameIn(T::hlg()), ScopeTransferTag::hlg},
      {frameIn(T::gamma(2.6)), ScopeTransferTag::gamma26},
      {frameIn(T::gamma(2.5)), ScopeTransferTag::gamma24},
      {frameIn(T::gamma(2.2)), ScopeTransferTag::gamma24},
  };
  // Gamma 2.6 has its own tag, while 2.5 and 2.2 both come out as gamma24. The gamma22 tag used
  // further down comes from a mode, not from a frame.
  for (const auto& c : cases) EXPECT_EQ(ScopeUnitsSetting::frameTag(c.frame), c.tag);
}

TEST(ScopeUnitsSettingTest, CombinesTheLatestValuesAndDropsRepeats) {
  std::vector<Tag> rows;
  ScopeUnitsSetting setting([&rows](Tag tag) { rows.push_back(tag); });

  // Nothing until both the frame and the mode have been heard.
  setting.frameChanged(frameIn(color::VideoScopeSignal::Transfer::pq()));
  EXPECT_TRUE(rows.empty());
  setting.signalChanged(modeIn(ScopeTransferTag::hlg));
  // The second input triggers a single report, and it is the frame's pq, not the mode's hlg.
  EXPECT_EQ(rows, (std::vector<Tag>{ScopeTransferTag::pq}));

  // The same frame tag again, and a mode change hidden behind it.
  setting.frameChanged(frameIn(color::VideoScopeSignal::Transfer::pq()));
  setting.signalChanged(modeIn(ScopeTransferTag::gamma22));
  // The mode must be remembered even while the frame hides it: hlg, the last value set here, is
  // what surfaces once the frame loses its signal.
  setting.signalChanged(modeIn(ScopeTransferTag::hlg));
  EXPECT_EQ(rows.size(), 1u);

  // The frame loses its signal: the mode's tag takes over, then none.
  setting.frameChanged(frameIn(std::nullopt));
  setting.signalChanged(std::nullopt);
  // Having no tag is a result of its own and is reported as an empty entry, not skipped.
  EXPECT_EQ(rows, (std::vector<Tag>{ScopeTransferTag::pq, ScopeTransferTag::hlg, std::nullopt}));
  EXPECT_EQ(setting.current(), std::nullopt);
}

TEST(ScopeUnitsSettingTest, ASnapshotGivesOneResult) {
  std::vector<Tag> rows;
  ScopeUnitsSetting setting([&rows](Tag tag) { rows.push_back(tag); });
  PlayerScopeFeed::Snapshot snapshot;
  snapshot.frame = frameIn(color::VideoScopeSignal::Transfer::gamma(2.4));
  snapshot.signal = modeIn(ScopeTransferTag::pq);
  setting.update(snapshot);
  setting.update(snapshot);
  // Frame and mode change together: no passing glimpse of a mixed state.
  snapshot.frame.reset();
  snapshot.signal = modeIn(ScopeTransferTag::hlg);
  // Applied one after the other, dropping the frame first would expose the old mode, and the rows
  // would read gamma24, pq, hlg.
  setting.update(snapshot);
  EXPECT_EQ(rows, (std::vector<Tag>{ScopeTransferTag::gamma24, ScopeTransferTag::hlg}));
}

}  // namespace
}  // namespace qel::app::test
