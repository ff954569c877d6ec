/*
 * Decides whether a grade is present: a LUT counts whatever its contents, a CDL only when some
 * component differs from its default.
 */
#include "color/video_processing_settings.hpp"

namespace qel::color {

bool VideoCDL::isIdentity() const { return *this == VideoCDL{}; }

bool VideoProcessingSettings::appliesGrade() const { return lut.has_value() || (cdl && !cdl->isIdentity()); }

}  // namespace qel::color
