#pragma once

#include <exception>
#include <string>

namespace kestrova {

// Why the route manager found no way to the computer before any operation could answer.
// what() is the sentence the phone shows; errors compare by case.
class OriginRouteError : public std::exception {
 public:
  enum class Case { noRoute, offline, unreachable };

  static OriginRouteError noRoute() { return OriginRouteError(Case::noRoute); }
  static OriginRouteError offline() { return OriginRouteError(Case::offline); }
  static OriginRouteError unreachable() { return OriginRouteError(Case::unreachable); }

  Case errorCase() const { return case_; }
  const char* what() const noexcept override {
    switch (case_) {
      case Case::noRoute: return "No address is configured for the computer.";
      case Case::offline: return "This device is offline.";
      case Case::unreachable: return "The computer did not answer on any address.";
    }
    return "The computer did not answer on any address.";
  }

  friend bool operator==(const OriginRouteError& left, const OriginRouteError& right) { return left.case_ == right.case_; }

 private:
  explicit OriginRouteError(Case errorCase) : case_(errorCase) {}
  Case case_;
};

}  // namespace kestrova
