// One NDI source as the runtime's finder names it: the name it announces
// and, when it gave one, its URL address. The receive bridge connects to it.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace qel::capture {

class QELNDISource {
 public:
  QELNDISource(std::string name, std::optional<std::string> urlAddress)
      : name_(std::move(name)), urlAddress_(std::move(urlAddress)) {}

  static QELNDISource sourceWithName(std::string name, std::optional<std::string> urlAddress) {
    return QELNDISource(std::move(name), std::move(urlAddress));
  }

  const std::string& name() const { return name_; }
  const std::optional<std::string>& urlAddress() const { return urlAddress_; }

  friend bool operator==(const QELNDISource&, const QELNDISource&) = default;

 private:
  std::string name_;
  std::optional<std::string> urlAddress_;
};

}  // namespace qel::capture
