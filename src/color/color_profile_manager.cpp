#include "color/color_profile_manager.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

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
class ColorProfileManager::State final : public platform::detail::ObserverListBase {
 public:
  struct Entry {
    Entry(std::uint64_t i, Observer o) : id(i), observer(std::move(o)) {}
    const std::uint64_t id;
    const Observer observer;
    // Cleared on removal, so a removal on the notifying thread takes effect
    // even within the snapshot of a notification under way.
    std::atomic<bool> active{true};
  };

  explicit State(ColorConfiguration profile) : activeProfile_(std::move(profile)) {}

  ColorConfiguration activeProfile() const {
    const std::lock_guard lock(mutex_);
    return activeProfile_;
  }

  void update(ColorConfiguration profile) {
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
      const std::lock_guard lock(mutex_);
      activeProfile_ = profile;
      snapshot = entries_;
    }
    for (const auto& entry : snapshot) {
      if (entry->active) entry->observer(profile);
    }
  }

  std::uint64_t add(Observer observer) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    entries_.push_back(std::make_shared<Entry>(id, std::move(observer)));
    return id;
  }

  void remove(std::uint64_t id) override {
    std::shared_ptr<Entry> removed;
    {
      const std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->id != id) continue;
        (*it)->active = false;
        removed = std::move(*it);
        entries_.erase(it);
        break;
      }
    }
    // The callback (and whatever it captured) is released here, unlocked.
  }

  void removeAll() {
    std::vector<std::shared_ptr<Entry>> removed;
    {
      const std::lock_guard lock(mutex_);
      for (const auto& entry : entries_) entry->active = false;
      removed.swap(entries_);
    }
  }

 private:
  mutable std::mutex mutex_;
  // All guarded by mutex_.
  ColorConfiguration activeProfile_;
  std::vector<std::shared_ptr<Entry>> entries_;  // subscription order
  std::uint64_t nextId_ = 1;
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
