#pragma once

#include <cstdint>
#include <string>

namespace kestrova {

// One published state of a network path source.
struct NetworkPathSnapshot {
  bool isSatisfied = false;   // the path can carry traffic
  std::string identity;       // NetworkIdentity of the path; "offline" when not satisfied
  std::uint64_t generation = 0;  // the source's count of distinct states, 1 for its first
  bool isExpensive = false;   // every interface of the path is cellular
  bool isConstrained = false;  // low-data mode; Linux has none, so the system source never sets it

  friend bool operator==(const NetworkPathSnapshot&, const NetworkPathSnapshot&) = default;
};

}  // namespace kestrova
