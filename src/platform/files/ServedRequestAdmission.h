#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/files/ServedDiskCalls.h"

namespace kestrova {

// The phone's request that this thread answers, let into each served root it works in
// (ServedDiskCalls::admitRequest) at the moment that root becomes known, and counted there until
// the request is answered. Whoever answers requests that may work on the served disks (the V3
// hand-off, the file routes) opens one for the length of the answer; whoever first learns which
// root a request works in, before any step on that root's disk (the origin mapping of index
// records and of snapshot items, a listing on demand), calls admit(). So the rule lives in those
// few places, never beside each call on a disk.
//
// A request is let into each root once, and holds every root it was let into (a move between two
// roots holds both) until the scope ends, or, when the answer goes on after it (a file body sent
// once the handler returned), until the answer lets go of holds(). Work that runs on no such
// thread (the crawl, the watch, a sweep) is counted by its marks alone. Scopes nest: an inner one
// counts for its thread until it ends, before the one around it. One thread only, the one that
// opened it.
class ServedRequestAdmission {
 public:
  explicit ServedRequestAdmission(ServedDiskCalls& calls = ServedDiskCalls::shared());
  ~ServedRequestAdmission();
  ServedRequestAdmission(const ServedRequestAdmission&) = delete;
  ServedRequestAdmission& operator=(const ServedRequestAdmission&) = delete;

  // Lets the request this thread answers into `root` (a served root's standardized path): true
  // when it is let in, now or earlier in the same request, and when this thread answers no request;
  // false when the root refuses it (it is not answering, or holds its bound of requests), which the
  // caller answers at once as the root being unavailable, before any step on its disk.
  static bool admit(const std::string& root);

  // What the request holds, now and as it is let into more roots, for an answer that outlives the
  // scope to keep: the holds end once the scope and every copy of this are gone.
  std::shared_ptr<const void> holds() const { return holds_; }

 private:
  struct Holds {
    std::map<std::string, ServedDiskCalls::RequestHold> byRoot;
  };

  ServedDiskCalls& calls_;
  const std::shared_ptr<Holds> holds_;
  ServedRequestAdmission* const outer_;  // the thread's scope before this one
};

}  // namespace kestrova
