#include "app/scopes/cie_colour_field.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/runtime/run_loop.hpp"

namespace qel::app {

struct CIEColourField::Wait::Waiter {
  std::function<void(Image)> done;
};

// One render, shared by every key of its width.
struct CIEColourField::Render {
  bool finished = false;
  Image result;
  std::vector<std::weak_ptr<Wait::Waiter>> waiters;
};

namespace {

// Where one edge of the locus polygon crosses a pixel row, and which way it
// runs (for the winding number).
struct RowCrossing {
  double x = 0;
  int direction = 0;
};

// The crossings of the row whose centre lies at `y` (pixels, upwards) with
// the closed polygon, by x. An edge counts from its lower end up to, but
// not including, its upper end, so a vertex on the row is counted once.
void crossingsAt(double y, std::span<const color::ScopePoint> polygon, std::vector<RowCrossing>& crossings) {
  crossings.clear();
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const color::ScopePoint& a = polygon[i];
    const color::ScopePoint& b = polygon[(i + 1) % polygon.size()];
    const bool upwards = a.y <= y && b.y > y;
    const bool downwards = b.y <= y && a.y > y;
    if (!upwards && !downwards) continue;
    const double x = a.x + (y - a.y) / (b.y - a.y) * (b.x - a.x);
    if (std::isfinite(x)) crossings.push_back({x, upwards ? 1 : -1});
  }
  std::ranges::sort(crossings, {}, &RowCrossing::x);
}

// The first column whose centre lies at or right of `x`, within 0...width.
int firstColumnFrom(double x, int width) {
  return static_cast<int>(std::clamp(std::ceil(x - 0.5), 0.0, double(width)));
}

std::uint8_t fieldByte(double component) {
  return static_cast<std::uint8_t>(std::clamp(std::floor(CIEColourField::kFieldLevel * component + 0.5), 0.0, 255.0));
}

}  // namespace

std::size_t CIEColourField::Key::Hash::operator()(const Key& key) const {
  const std::size_t scale = std::hash<double>{}(key.displayScale);
  return std::hash<int>{}(key.width) ^ (scale + 0x9e3779b97f4a7c15ull + (scale << 6) + (scale >> 2));
}

int CIEColourField::heightFor(int width) { return static_cast<int>(std::int64_t{width} * 9 / 8); }

std::optional<CIEColourField::Key> CIEColourField::keyFor(double plotWidth, double displayScale) {
  if (!(plotWidth > 0)) return std::nullopt;
  const double pixels = plotWidth * displayScale;
  const int width = pixels <= 128 ? 128 : pixels <= 256 ? 256 : 512;
  return Key{width, displayScale};
}

std::optional<platform::Rgba8Image> CIEColourField::render(int width) {
  return render(width, color::VideoScopeCIE::spectralLocus());
}

std::optional<platform::Rgba8Image> CIEColourField::render(int width,
                                                           std::span<const color::VideoScopeCIE::Sample> locus) {
  if (width < 1 || locus.empty()) return std::nullopt;
  const int height = heightFor(width);
  auto created = platform::Rgba8Image::create(width, height);
  if (!created) return std::nullopt;
  platform::Rgba8Image image = std::move(*created);

  // The locus in pixels, y upwards from the bottom edge.
  std::vector<color::ScopePoint> polygon;
  polygon.reserve(locus.size());
  for (const auto& sample : locus) polygon.push_back({sample.xy.x / 0.8 * width, sample.xy.y / 0.9 * height});

  std::vector<RowCrossing> crossings;
  for (int row = 0; row < height; ++row) {
    const double centreUp = height - row - 0.5;
    crossingsAt(centreUp, polygon, crossings);
    const double y = (1 - (row + 0.5) / height) * 0.9;
    std::uint8_t* pixels = image.row(row).data();
    int winding = 0;
    for (std::size_t i = 0; i + 1 < crossings.size(); ++i) {
      winding += crossings[i].direction;
      if (winding == 0) continue;
      const int end = firstColumnFrom(crossings[i + 1].x, width);
      for (int column = firstColumnFrom(crossings[i].x, width); column < end; ++column) {
        const auto rgb = color::VideoScopeCIE::displayColor((column + 0.5) * 0.8 / width, y);
        std::uint8_t* pixel = pixels + 4 * column;
        pixel[0] = fieldByte(rgb[0]);
        pixel[1] = fieldByte(rgb[1]);
        pixel[2] = fieldByte(rgb[2]);
        pixel[3] = 255;
      }
    }
  }
  return image;
}

CIEColourField::Renderer CIEColourField::defaultRenderer() {
  return [](int width) { return render(width); };
}

CIEColourField::CIEColourField(platform::RunLoop& background, InterfacePoster toInterface, Renderer renderer)
    : background_(background), toInterface_(std::move(toInterface)), renderer_(std::move(renderer)) {}

CIEColourField::~CIEColourField() = default;

CIEColourField::Wait CIEColourField::image(Key key, std::function<void(Image)> done) {
  auto waiter = std::make_shared<Wait::Waiter>(Wait::Waiter{std::move(done)});
  const std::shared_ptr<Render> render = renderFor(key);
  if (render->finished) {
    toInterface_([weakWaiter = std::weak_ptr(waiter), render] {
      if (const auto waiting = weakWaiter.lock()) waiting->done(render->result);
    });
  } else {
    render->waiters.push_back(waiter);
  }
  return Wait(std::move(waiter));
}

std::shared_ptr<CIEColourField::Render> CIEColourField::renderFor(Key key) {
  if (const auto found = entries_.find(key); found != entries_.end()) return found->second;
  std::shared_ptr<Render> render;
  for (const auto& [cached, entry] : entries_) {
    if (cached.width == key.width) {
      render = entry;
      break;
    }
  }
  if (!render) render = startRender(key.width);
  entries_.emplace(key, render);
  return render;
}

std::shared_ptr<CIEColourField::Render> CIEColourField::startRender(int width) {
  auto render = std::make_shared<Render>();
  ++renderCount_;
  // The job owns copies of what it needs; the render record is reached
  // again only on the interface thread, and only while the cache lives.
  background_.post([renderer = renderer_, toInterface = toInterface_, width, weakRender = std::weak_ptr(render)] {
    std::optional<platform::Rgba8Image> rendered = renderer(width);
    Image result = rendered ? std::make_shared<const platform::Rgba8Image>(std::move(*rendered)) : nullptr;
    toInterface([weakRender, result = std::move(result)] {
      const auto finished = weakRender.lock();
      if (!finished) return;
      finished->finished = true;
      finished->result = result;
      // Waiters may ask again from their callbacks.
      const auto waiters = std::move(finished->waiters);
      finished->waiters.clear();
      for (const auto& weakWaiter : waiters) {
        if (const auto waiting = weakWaiter.lock()) waiting->done(result);
      }
    });
  });
  return render;
}

CIEColourFieldState::CIEColourFieldState(CIEColourField& cache, std::function<void()> changed)
    : cache_(cache), changed_(std::move(changed)) {}

void CIEColourFieldState::request(std::optional<CIEColourField::Key> key) {
  wait_.abandon();
  requested_ = key;
  if (!key) return;
  wait_ = cache_.image(*key, [this](CIEColourField::Image image) {
    wait_.abandon();
    if (!image) return;
    image_ = std::move(image);
    if (changed_) changed_();
  });
}

void CIEColourFieldState::abandon() { wait_.abandon(); }

}  // namespace qel::app
