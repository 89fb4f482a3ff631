// Linked into every benchmark program: puts the cores it may run on and the load as it starts into
// the run's context, which the console header and the JSON output both print.

#include "BenchMachine.h"

namespace {

const bool machineContextAdded = [] {
  benchmark::AddCustomContext("cores", std::to_string(kestrova::benchCoreCount()) + " (" + kestrova::benchCoreList() + ")");
  benchmark::AddCustomContext("load_at_start", kestrova::benchLoadAverages());
  return true;
}();

}  // namespace
