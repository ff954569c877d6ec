// How lasting state reaches a view: a getter and a setter of the caller's
// value. The view reads through it each time it is evaluated and writes
// through it on a gesture; it keeps no copy of its own.
#pragma once

#include <functional>
#include <utility>

namespace qel::ui {

template <class T>
class Binding {
 public:
  Binding(std::function<T()> get, std::function<void(T)> set) : get_(std::move(get)), set_(std::move(set)) {}

  // A binding to a variable the caller keeps alive for as long as the view.
  static Binding to(T& variable) {
    return Binding([&variable] { return variable; }, [&variable](T value) { variable = std::move(value); });
  }

  T get() const { return get_(); }
  void set(T value) const { set_(std::move(value)); }

 private:
  std::function<T()> get_;
  std::function<void(T)> set_;
};

}  // namespace qel::ui
