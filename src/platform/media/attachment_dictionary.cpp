#include "platform/media/attachment_dictionary.hpp"

#include <utility>

namespace qel::platform {

AttachmentDictionary::AttachmentDictionary(const AttachmentDictionary& other) : entries_(other.all()) {}

AttachmentDictionary& AttachmentDictionary::operator=(const AttachmentDictionary& other) {
  if (this == &other) return *this;
  AttachmentMap copy = other.all();  // never hold both locks
  const std::lock_guard lock(mutex_);
  entries_ = std::move(copy);
  return *this;
}

void AttachmentDictionary::set(std::string_view key, AttachmentValue value, AttachmentMode mode) {
  Attachment attachment{std::move(value), mode};
  const std::lock_guard lock(mutex_);
  if (const auto found = entries_.find(key); found != entries_.end()) {
    found->second = std::move(attachment);
  } else {
    entries_.emplace(std::string(key), std::move(attachment));
  }
}

void AttachmentDictionary::remove(std::string_view key) {
  const std::lock_guard lock(mutex_);
  if (const auto found = entries_.find(key); found != entries_.end()) entries_.erase(found);
}

void AttachmentDictionary::removeAll() {
  AttachmentMap old;
  {
    const std::lock_guard lock(mutex_);
    old.swap(entries_);
  }
  // `old` (ICC bytes, colour spaces) is freed here, outside the lock.
}

bool AttachmentDictionary::contains(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  return entries_.find(key) != entries_.end();
}

std::optional<Attachment> AttachmentDictionary::get(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

template <class T>
std::optional<T> AttachmentDictionary::valueOf(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  const T* value = std::get_if<T>(&found->second.value);
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::optional<std::string> AttachmentDictionary::text(std::string_view key) const { return valueOf<std::string>(key); }
std::optional<double> AttachmentDictionary::number(std::string_view key) const { return valueOf<double>(key); }
std::optional<bool> AttachmentDictionary::boolean(std::string_view key) const { return valueOf<bool>(key); }
std::optional<AttachmentBytes> AttachmentDictionary::bytes(std::string_view key) const {
  return valueOf<AttachmentBytes>(key);
}
std::optional<ColorSpace> AttachmentDictionary::colorSpace(std::string_view key) const {
  return valueOf<ColorSpace>(key);
}

bool AttachmentDictionary::textEquals(std::string_view key, std::string_view expected) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return false;
  const auto* value = std::get_if<std::string>(&found->second.value);
  return value != nullptr && *value == expected;
}

AttachmentMap AttachmentDictionary::all() const {
  const std::lock_guard lock(mutex_);
  return entries_;
}

AttachmentMap AttachmentDictionary::all(AttachmentMode mode) const {
  AttachmentMap selected;
  const std::lock_guard lock(mutex_);
  for (const auto& [key, attachment] : entries_) {
    if (attachment.mode == mode) selected.emplace(key, attachment);
  }
  return selected;
}

std::size_t AttachmentDictionary::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

void AttachmentDictionary::propagateTo(AttachmentDictionary& target) const {
  if (&target == this) return;
  AttachmentMap propagated = all(AttachmentMode::shouldPropagate);
  const std::lock_guard lock(target.mutex_);
  for (auto& [key, attachment] : propagated) target.entries_.insert_or_assign(key, std::move(attachment));
}

}  // namespace qel::platform
