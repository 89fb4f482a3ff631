#pragma once

namespace kestrova {

// The moments of an export after which a crash leaves the snapshot folder and the operation journal
// in a state of their own. Tests stop a forked child at one of them and check that the next export
// repairs what it left. Nothing in production installs a handler: passing a point costs one atomic
// load.
enum class ProviderSnapshotCrashPoint {
  scanned,             // new snapshot built in memory; no journal line and no document written yet
  journalWritten,      // a batch of lines written to the journal but not yet flushed to disk
  journalSynced,       // the batch is on disk; the old snapshot document is still in place
  documentWriting,     // a piece of the new document is in its temporary file; the old one is in place
  snapshotReplaced,    // the new document is in place; the sidecar does not yet say so
  identityWriting,     // a piece of the new identity file is in its temporary file; the old one is in place
};

class ProviderSnapshotCrashPoints {
 public:
  using Handler = void (*)(ProviderSnapshotCrashPoint point);

  // Replaces the process-wide handler; nullptr removes it.
  static void install(Handler handler);

  // Calls the handler, if any, with `point`.
  static void reach(ProviderSnapshotCrashPoint point);
};

}  // namespace kestrova
