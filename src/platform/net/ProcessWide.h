#pragma once

#include <pthread.h>

#include <atomic>

namespace kestrova {

// The one object of T for the whole process, made by `make` on first use and never destroyed, for
// tables that threads of their own serve. A forked child has none of its parent's threads and may
// find the parent's object locked, so `make` runs again there and the child uses the new object
// (the parent's is left behind, untouched).
template <class T>
class ProcessWide {
 public:
  using Make = T* (*)();

  static T& get(Make make) {
    static const bool made = [make] {
      make_ = make;
      current_ = make();
      ::pthread_atfork(nullptr, nullptr, [] { current_ = make_(); });
      return true;
    }();
    (void)made;
    return *current_.load();
  }

 private:
  static inline std::atomic<T*> current_{nullptr};
  static inline Make make_ = nullptr;
};

}  // namespace kestrova
