// The attachments of a pixel buffer: a text-keyed dictionary of typed values,
// each stored with a mode that says whether it follows the picture into
// buffers derived from it.
//
// Keys and text values are the constants of pixel_buffer_attachments.hpp
// (or a caller's own key such as a source-issue text). A value has one
// kind; a reader that asks for another kind gets no value, as colour readers
// expect ("a value that is not a text counts as absent").
//
// Thread note: a buffer travels across queues while decoders, renderers and
// outputs read and write its attachments, so every operation takes the
// dictionary's own mutex; readers get copies, never references into it. The
// mutex is never held while another dictionary's is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/media/color_space.hpp"

namespace qel::platform {

enum class AttachmentMode : std::uint8_t {
  shouldPropagate,     // copied by propagateTo into derived buffers
  shouldNotPropagate,  // stays on this buffer only
};

using AttachmentBytes = std::vector<std::uint8_t>;
using AttachmentValue = std::variant<std::string, double, bool, AttachmentBytes, ColorSpace>;

struct Attachment {
  AttachmentValue value;
  AttachmentMode mode = AttachmentMode::shouldPropagate;
  bool operator==(const Attachment&) const = default;
};

using AttachmentMap = std::map<std::string, Attachment, std::less<>>;

class AttachmentDictionary {
 public:
  AttachmentDictionary() = default;
  // Copies take a snapshot of the other dictionary under its lock.
  AttachmentDictionary(const AttachmentDictionary& other);
  AttachmentDictionary& operator=(const AttachmentDictionary& other);

  // Sets (or replaces) one attachment.
  void set(std::string_view key, AttachmentValue value, AttachmentMode mode = AttachmentMode::shouldPropagate);
  void remove(std::string_view key);
  void removeAll();

  bool contains(std::string_view key) const;
  std::optional<Attachment> get(std::string_view key) const;

  // The value when it is present and of the asked kind, else no value.
  std::optional<std::string> text(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<AttachmentBytes> bytes(std::string_view key) const;
  std::optional<ColorSpace> colorSpace(std::string_view key) const;

  // Whether the key holds exactly this text (false when absent or not a text),
  // without copying the stored text: colour checks run per picture.
  bool textEquals(std::string_view key, std::string_view expected) const;

  // A copy of every attachment, or of those with the given mode.
  AttachmentMap all() const;
  AttachmentMap all(AttachmentMode mode) const;
  std::size_t size() const;

  // Copies the shouldPropagate attachments into `target`, replacing values
  // under the same keys there; the target's other attachments stay.
  void propagateTo(AttachmentDictionary& target) const;

 private:
  template <class T>
  std::optional<T> valueOf(std::string_view key) const;

  mutable std::mutex mutex_;
  AttachmentMap entries_;  // guarded by mutex_
};

}  // namespace qel::platform
