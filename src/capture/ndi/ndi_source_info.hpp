// One NDI source as the NDI capture source lists it. The runtime announces a
// source as "MACHINE (Stream)"; the two parts are read from the name on each
// access and never fail: a name without the expected parentheses gives the
// whole name.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qel::capture {

class NDISourceInfo {
 public:
  // Stored unchanged: no check, no trimming.
  NDISourceInfo(std::string id, std::string name, std::string url)
      : id_(std::move(id)), name_(std::move(name)), url_(std::move(url)) {}

  const std::string& id() const { return id_; }      // "ndi-" and the discovery position
  const std::string& name() const { return name_; }  // the full announced name
  const std::string& url() const { return url_; }    // empty when the runtime gives none

  // The text before the first "(", trimmed (may be empty); the whole name
  // when there is no "(".
  std::string_view machineName() const;
  // The text between the first "(" and the last ")", trimmed; the whole name
  // when either is missing, they are out of order, or nothing but blanks
  // stands between them.
  std::string_view streamName() const;

  friend bool operator==(const NDISourceInfo&, const NDISourceInfo&) = default;

 private:
  std::string id_;
  std::string name_;
  std::string url_;
};

}  // namespace qel::capture
