#pragma once

#include <vector>

namespace kestrova {

// The timings of a route race, in seconds. The defaults give the remembered route 0.15 s alone,
// start LAN addresses 50 ms apart, public ones after 0.25 s and the relay after 0.5 s, so that a
// working direct route usually wins before the relay is used.
struct OriginRacePolicy {
  double rememberedHeadStart = 0.15;  // added to every delay but the remembered route's
  double lanStagger = 0.05;           // between successive LAN candidates
  double publicDelay = 0.25;
  double relayDelay = 0.5;
  double lanProbeTimeout = 3;         // also every failback probe's time-out
  double publicProbeTimeout = 4;
  double relayProbeTimeout = 6;       // stored in relay entries; relay candidates are never probed
  double firstPathWait = 0.25;        // how long to wait for a first network path
  double hotLifetime = 60;            // how long a route that just worked is reused without a race
  std::vector<double> failbackDelays{15, 60, 120, 300, 600};  // successive waits of a failback

  static const OriginRacePolicy standard;
};

inline const OriginRacePolicy OriginRacePolicy::standard{};

}  // namespace kestrova
