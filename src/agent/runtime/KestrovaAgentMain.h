#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/AgentConfiguration.h"
#include "agent/common/AgentLogLimiter.h"
#include "agent/runtime/AgentRoleModes.h"
#include "agent/setup/AgentSetupOptions.h"
#include "agent/setup/AgentSetupPaths.h"
#include "core/records/Identifier.h"
#include "platform/time/Clock.h"

namespace kestrova {

// Everything the entry takes from the process, so that it can run under test.
struct AgentProcess {
  std::vector<std::string> arguments;  // without the program path
  std::string bundlePath;              // empty: the executable sits in no application bundle
  AgentSetupPaths setupPaths;
  std::ostream* standardOutput = nullptr;
  std::function<void(std::string_view)> writeStandardError;  // one unbuffered write
  // Sends this process's standard output and error to a file, for "--log-file" (the live one is
  // AgentLogFile::takeStandardStreams). Empty: the option is taken off the line and changes
  // nothing, as under test, where the streams belong to the test program.
  std::function<void(const std::filesystem::path&)> sendOutputTo;
  AgentLogLimiter* logger = nullptr;
  const Clock* clock = nullptr;
  std::function<DeviceID()> defaultOriginDeviceID;
  // Builds the runtime for a configuration. When empty, the run, once and authorize-root modes
  // fail with "Invalid argument: agent runtime is unavailable".
  std::function<std::unique_ptr<AgentRoleModes>(const AgentConfiguration&, AgentLogLimiter&)> makeRuntime;
  // Runs the first-run setup with the given options (the ports come from the command line) when
  // the run configuration is missing (or a relay is named in the environment); true when it wrote
  // the run configuration. Empty: "--first-run" behaves as "--run-config" alone.
  std::function<bool(const AgentSetupPaths&, const AgentSetupOptions&)> ensureFirstRunSetup;
  // SIGINT and SIGTERM stop the run mode cleanly (AgentStopSignals). Off under test, where the
  // signals belong to the test program.
  bool handlesStopSignals = false;
  // Runs the tray application for the menu-bar role and returns its exit status. Empty: the role
  // fails with "The menu-bar role is not available in this build yet…".
  std::function<int()> runMenuBar;
  // How the banner tells the user to run this program again.
  std::string executablePath = "KestrovaAgent";

  // This process: arguments from argv, paths from the home folder and the XDG variables, standard
  // output and error, the shared log limiter, the system clock and an AgentRuntime.
  static AgentProcess current(int argc, char** argv);
};

// The process entry. "--help" or "-h" anywhere prints helpText() to standard output and exits 0;
// else "--version" anywhere prints "KestrovaAgent <version>" and exits 0.
// Otherwise it chooses the role, then for the agent role: each "--log-file FILE" is taken off the
// line and sends standard output and error to FILE (sendOutputTo), before anything is said, so
// that a refused start is in that file too; "--first-run" runs the first-run setup
// when needed, recording the "--lan-api-port" and "--lan-api-https-port" given on the line, and
// stands for "--run-config" (an existing configuration is kept: a port that differs from it is
// logged as holding for this run only); "--run-config" is expanded; the configuration is
// parsed; each warning is logged through the limiter as "warning: <text>" (not when printing the
// device identifier); then the mode runs. The run mode first refuses a LAN API without the token
// it needs (AgentError::lanAPITokenMissing), and the run and once modes a state or snapshot folder
// that takes no new file (AgentError::stateFolderNotWritable), before the banner. The run mode
// writes the start banner to standard error once its services run and, with handlesStopSignals,
// ends on SIGINT or SIGTERM after one log line and the runtime's shutdown. The once mode ends with
// AgentBanner::onceSummary on standard error. The status mode, after the status, writes
// AgentStatusFile::stoppedWriter's sentence and a line feed to standard error and exits
// notRunningExitStatus when the agent that wrote it is not running.
// Returns the exit status: 0 when the mode returns, 1 after any error, which is written to
// standard error as "KestrovaAgent error: <description>\n" without passing through the limiter;
// an argument the parser does not know adds the line "Try 'KestrovaAgent --help'.".
class KestrovaAgentMain {
 public:
  // As service managers answer for a program that is not running.
  static constexpr int notRunningExitStatus = 3;

  static int run(const AgentProcess& process);

  // Usage, the options the entry itself takes, then AgentConfiguration::optionHelpText(). The same
  // on every machine.
  static std::string helpText();

  // What "--first-run" sets up with for `arguments`: the last "--lan-api-port" and
  // "--lan-api-https-port" on the line (else 18783 and 18784), no UPnP, idle sleep prevented,
  // snapshot depth 3 and the relay of $KESTROVA_RELAY_BASE_URL. A refused port value throws
  // AgentError, so nothing is set up for a line the parser would refuse.
  static AgentSetupOptions firstRunSetupOptions(const std::vector<std::string>& arguments);
};

}  // namespace kestrova
