#pragma once

#include <exception>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kestrova {

// Memory a stopping process need not give back. Freeing a large scan block by block takes
// seconds: the C library merges each freed block with its free neighbours, and a million small
// blocks spread over a gigabyte make that a walk through memory the cache no longer holds. A
// process that is about to end only needs what it writes to reach the disk.
//
// Until `leaveFromNowOn()` is called, `leave` keeps nothing: the values it is handed are destroyed
// by their owners as usual. From then on, `leave` moves them into a store that stays reachable
// (so leak checkers count them as in use) and is never freed. Thread-safe; the switch cannot be
// turned back.
class ExitMemory {
 public:
  static void leaveFromNowOn() noexcept;
  static bool leaving() noexcept;

  // Moves each value into the store when the process is leaving; else does nothing. Without memory
  // for the store the values stay with their owners, to be freed as usual.
  template <class... Values>
  static void leave(Values&... values) noexcept {
    if (!leaving()) return;
    try {
      keep(std::make_shared<std::tuple<std::remove_const_t<Values>...>>(std::move(values)...));
    } catch (...) {
    }
  }

  // Hands the named locals to `leave` when an exception unwinds through the scope that holds
  // them, as a stop does. Declare it after the values, so that it runs before their destructors.
  template <class... Values>
  class OnUnwind {
   public:
    explicit OnUnwind(Values&... values) : values_(values...) {}
    OnUnwind(const OnUnwind&) = delete;
    OnUnwind& operator=(const OnUnwind&) = delete;
    ~OnUnwind() {
      if (std::uncaught_exceptions() <= exceptionsAtStart_) return;
      std::apply([](auto&... held) { ExitMemory::leave(held...); }, values_);
    }

   private:
    std::tuple<Values&...> values_;
    int exceptionsAtStart_ = std::uncaught_exceptions();
  };

 private:
  static void keep(std::shared_ptr<void> kept);
};

}  // namespace kestrova
