#include "agent/runtime/AgentStatusFile.h"

#include "platform/files/WholeFile.h"

namespace kestrova {

void AgentStatusFile::print(const std::filesystem::path& stateDirectory, std::ostream& out) {
  const auto file = location(stateDirectory);
  const auto contents = WholeFile::readIfExists(file);
  if (!contents) {
    out << "KestrovaAgent status not found at " << file.string() << "\n";
  } else {
    out << *contents << "\n";
  }
  out.flush();
}

}  // namespace kestrova
