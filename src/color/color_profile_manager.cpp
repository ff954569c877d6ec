#include "color/color_profile_manager.hpp"

#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/runtime/observer_entries.hpp"

namespace qel::color {

namespace {

std::string_view colorSpaceName(ColorPrimaries primaries, TransferFunction transfer) {
  switch (primaries) {
    case ColorPrimaries::rec709:
      return transfer == TransferFunction::srgb ? platform::kCGColorSpaceSRGB : platform::kCGColorSpaceITUR_709;
    case ColorPrimaries::rec2020:
      if (transfer == TransferFunction::pq) return platform::kCGColorSpaceITUR_2100_PQ;
      if (transfer == TransferFunction::hlg) return platform::kCGColorSpaceITUR_2100_HLG;
      return platform::kCGColorSpaceITUR_2020;
    case ColorPrimaries::displayP3:
      if (transfer == TransferFunction::pq) return platform::kCGColorSpaceDisplayP3_PQ;
      if (transfer == TransferFunction::hlg) return platform::kCGColorSpaceDisplayP3_HLG;
      return platform::kCGColorSpaceDisplayP3;
    case ColorPrimaries::dciP3: return platform::kCGColorSpaceDCIP3;
  }
  return platform::kCGColorSpaceITUR_709;
}

}  // namespace

// Shared with the subscriptions (weakly), so a subscription may outlive the
// manager and cancel into nothing.
class ColorProfileManager::State final : public platform::ObserverListBase {
 public:
  explicit State(ColorConfiguration profile) : activeProfile_(std::move(profile)) {}

  ColorConfiguration activeProfile() const {
    const std::lock_guard lock(mutex_);
    return activeProfile_;
  }

  void update(ColorConfiguration profile) {
    Observers::Snapshot snapshot;
    {
      // The value and the observers it goes to are taken together, so each
      // set reaches the observers subscribed when it was stored.
      const std::lock_guard lock(mutex_);
      activeProfile_ = profile;
      snapshot = observers_.snapshot();
    }
    Observers::deliver(snapshot, profile);
  }

  std::uint64_t add(Observer observer) { return observers_.add(std::move(observer)); }
  void remove(std::uint64_t id) override { observers_.remove(id); }
  void removeAll() { observers_.removeAll(); }

 private:
  using Observers = platform::ObserverEntries<Observer>;

  mutable std::mutex mutex_;
  ColorConfiguration activeProfile_;  // guarded by mutex_
  // Locked inside mutex_ when a set takes its snapshot, never the other way.
  Observers observers_;
};

ColorProfileManager::ColorProfileManager(ColorConfiguration profile)
    : state_(std::make_shared<State>(std::move(profile))) {}

ColorProfileManager::~ColorProfileManager() = default;

ColorConfiguration ColorProfileManager::activeProfile() const { return state_->activeProfile(); }

void ColorProfileManager::update(ColorConfiguration profile) { state_->update(std::move(profile)); }

void ColorProfileManager::update(core::ColorPreset preset) { update(ColorConfiguration(preset)); }

void ColorProfileManager::update(const ColorMetadata& metadata) { update(ColorConfiguration(metadata)); }

platform::Subscription ColorProfileManager::addObserver(Observer observer) {
  const std::uint64_t id = state_->add(std::move(observer));
  return platform::Subscription(state_, id);
}

void ColorProfileManager::removeAllObservers() { state_->removeAll(); }

bool ColorProfileManager::isHDR() const { return activeProfile().isHDR(); }

bool ColorProfileManager::isWideGamut() const { return activeProfile().isWideGamut(); }

platform::ColorSpace ColorProfileManager::colorSpace() const {
  const auto profile = activeProfile();
  const auto name = colorSpaceName(profile.primaries, profile.transfer);
  // Every name above is one the platform layer knows.
  return platform::ColorSpace::named(name).value_or(platform::ColorSpace::sRGB());
}

}  // namespace qel::color
