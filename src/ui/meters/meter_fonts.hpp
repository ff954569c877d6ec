// The meters' fonts, made once per kit font and kept: meters repaint at the
// display's rate, and making a QFont asks the desktop for its family each time.
//
// Threads: the GUI thread only.
#pragma once

#include <QtGui/QFont>
#include <QtGui/QFontMetricsF>

#include "ui/core/kit/kit_font.hpp"

namespace qel::ui {

const QFont& meterFont(const KitFont& font);
const QFontMetricsF& meterFontMetrics(const KitFont& font);

}  // namespace qel::ui
