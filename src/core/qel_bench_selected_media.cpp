/*
 * Converts the selected media to and from JSON through a single field list that both directions
 * expand. Writing treats the fields alike, while reading picks a JSON reader by the group a field
 * is listed under.
 */
#include "core/qel_bench_selected_media.hpp"

#include <nlohmann/json.hpp>

#include "platform/data/json_object_reader.hpp"

namespace qel::core {

// The group must match the field's type in the struct: TEXT for strings, INTEGER for int64 and
// REAL for double. A field left out here is neither written nor read.
#define QEL_BENCH_SELECTED_MEDIA_FIELDS(TEXT, INTEGER, REAL)                                          \
  TEXT(codecLabel)                                                                                    \
  TEXT(chromaLabel)                                                                                   \
  INTEGER(bitDepth) REAL(targetFps) INTEGER(bitrateKbps) INTEGER(encodedWidth) INTEGER(encodedHeight) \
      TEXT(rateControl) TEXT(behaviorMode) TEXT(gopStructure) INTEGER(keyframeIntervalFrames)         \
          REAL(keyframeIntervalSec) INTEGER(maxPendingFrames) INTEGER(dataRateLimitBytes)             \
              REAL(dataRateLimitBurstMultiplier) REAL(dataRateLimitWindowSeconds)

platform::Json QELBenchSelectedMedia::toJson() const {
  auto object = platform::Json::object();
// One macro can stand for the three groups because putOptionalJsonMember takes each of the field
// types.
#define QEL_PUT(name) platform::putOptionalJsonMember(object, #name, name);
  QEL_BENCH_SELECTED_MEDIA_FIELDS(QEL_PUT, QEL_PUT, QEL_PUT)
#undef QEL_PUT
  return object;
}

platform::JsonResult<QELBenchSelectedMedia> QELBenchSelectedMedia::fromJson(const platform::Json& value,
                                                                            std::string_view path) {
  QELBenchSelectedMedia media;
  platform::JsonObjectReader reader(value, path);
// INTEGER(bitDepth), for example, becomes reader.optional("bitDepth", jsonInteger<std::int64_t>,
// media.bitDepth).
#define QEL_READ_TEXT(name) reader.optional(#name, platform::jsonString, media.name);
#define QEL_READ_INTEGER(name) reader.optional(#name, platform::jsonInteger<std::int64_t>, media.name);
#define QEL_READ_REAL(name) reader.optional(#name, platform::jsonDouble, media.name);
  QEL_BENCH_SELECTED_MEDIA_FIELDS(QEL_READ_TEXT, QEL_READ_INTEGER, QEL_READ_REAL)
#undef QEL_READ_TEXT
#undef QEL_READ_INTEGER
#undef QEL_READ_REAL
  return reader.finish(std::move(media));
}

}  // namespace qel::core
