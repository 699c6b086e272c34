#include "main/shell.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/agent_log.h"
#include "common/options.h"
#include "controller/program.h"
#include "controller/validation.h"
#include "main/picture.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/private_directory.h"
#include "platform/service_wrapper.h"
#include "version_info.h"
#include "winlog/winevt.h"

namespace pelto {

namespace {

// Starts with the banner's leading line feed; one line per text-art row.
constexpr std::string_view kBannerArt = R"art(
  _      _                                                           ______          _
 | |    | |                                              _          |  __  \        | |  _
 | |    | |                                             | |         | |  \  |       | | | |
 | |    | | ____   _ __   _ __     ___     ____   ___   | |_        | |__/  | ___   | | | |_   ___
  \ \  / / / _  | | '__| | '_ \   / _ \   / ___) / _ \  |  _)       |  ____/ / _ \  | | |  _) / _ \
   \ \/ / | / | | | |    | | | | | | | | ( (__  | (_) ) | |   ____  | |     | (_) ) | | | |  | | | |
    \  /  | \_| | | |    | | | | | |_| |  \__ \ |  __/  | |_ |____| | |     |  __/  | | | |_ | |_| |
     \/    \__,_| |_|    |_| |_|  \___/   (___/  \___)   \__)       |_|      \___)  |_|  \__) \___/
)art";

constexpr std::string_view kServiceName = "Varnoset-Pelto";
constexpr std::string_view kServiceDescription = "Varnoset Log Shipper";

#ifdef _WIN32
constexpr std::string_view kDefaultBaseDirectory = "C:\\ProgramData\\TusalAgent\\Varnoset-Pelto\\";
constexpr std::string_view kDefaultConfigurationPath =
    "C:\\Program Files\\TusalAgent\\Varnoset-Pelto\\conf.json";
#else
// The Windows locations mean nothing on Linux; these are where the
// filesystem hierarchy puts a daemon's state and its configuration.
constexpr std::string_view kDefaultBaseDirectory = "/var/lib/varnoset-pelto/";
constexpr std::string_view kDefaultConfigurationPath = "/etc/varnoset-pelto/conf.json";
#endif

constexpr std::string_view kCantSeeStatus =
    "[+] Can't see Pelto's status, you'd better install it first.";

// Console output goes out at once: a fatal entry may end the process next.
void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void sayLine(std::string_view text) {
  say(text);
  say("\n");
}

void sayError(const Error& error) { say("[+] error " + error.message() + "\n"); }

void sayCheckLogs(const std::string& baseDirectory) {
  say("Check logs on " + baseDirectory + " to see if it's all ok with the configuration file.\n");
}

void reportStatus(platform::ServiceWrapper& wrapper) {
  Result<platform::ServiceStatus> status = wrapper.status();
  if (!status) {
    sayLine(kCantSeeStatus);
    return;
  }
  switch (*status) {
    case platform::ServiceStatus::kRunning:
      sayLine("[+] Pelto is currently running.");
      break;
    case platform::ServiceStatus::kStopped:
      sayLine("[+] Pelto is currently stopped.");
      break;
    default:
      sayLine("[+] Pelto status is unknown.");
  }
}

// Prints the wrapper's error and answers false when `action` failed.
bool control(platform::ServiceWrapper& wrapper, std::string_view action) {
  if (Error error = wrapper.control(action)) {
    sayError(error);
    return false;
  }
  return true;
}

void sayAndLog(std::string_view text) {
  sayLine(text);
  agentlog::info(text);
}

// Answers false when the service could not be uninstalled.
bool uninstall(platform::ServiceWrapper& wrapper) {
  sayLine("[+] Stopping Pelto...");
  Result<platform::ServiceStatus> status = wrapper.status();
  if (!status) {
    sayLine(kCantSeeStatus);
    return false;
  }
  switch (*status) {
    case platform::ServiceStatus::kRunning:
      if (!control(wrapper, "stop")) return false;
      sayLine("[+] Pelto correctly stopped.");
      break;
    case platform::ServiceStatus::kStopped:
      sayLine("[+] Pelto is currently stopped.");
      break;
    default:
      sayLine("[+] Pelto status is unknown.");
  }
  sayLine("[+] Uninstalling Pelto...");
  if (!control(wrapper, "uninstall")) return false;
  sayAndLog("[+] Pelto correctly uninstalled.");
  return true;
}

// Answers false when the action failed, so that scripts and installers see
// it in the exit status. Words the table does not know are ignored without a
// word.
bool perform(platform::ServiceWrapper& wrapper, std::string_view word,
             const std::string& baseDirectory) {
  if (word == "install") {
    sayLine("[+] Installing Pelto...");
    if (!control(wrapper, "install")) return false;
    sayAndLog("[+] Pelto correctly installed.");
    sayLine("[+] Starting Pelto");
    if (!control(wrapper, "start")) return false;
    sayLine("[+] Pelto started.");
    sayCheckLogs(baseDirectory);
  } else if (word == "start") {
    if (!control(wrapper, "start")) return false;
    sayLine("[+] Pelto started.");
    sayCheckLogs(baseDirectory);
  } else if (word == "stop") {
    if (!control(wrapper, "stop")) return false;
    sayLine("[+] Pelto correctly stopped.");
  } else if (word == "restart") {
    if (!control(wrapper, "restart")) return false;
    sayAndLog("[+] Pelto correctly restarted.");
  } else if (word == "uninstall") {
    return uninstall(wrapper);
  } else if (word == "biscottino") {
    say(biscottinoPicture());
  }
  return true;
}

std::string supportedActions() {
  std::string list = "[";
  for (const std::string& action : platform::controlActions()) {
    if (list.size() > 1) list += ' ';
    list += action;
  }
  return list + "]";
}

int shell(int argc, char** argv) {
  platform::useUnchangedConsoleBytes();

  const std::string programName = argc > 0 && argv[0] != nullptr ? argv[0] : "pelto";
  OptionSet options(programName);
  options.addText("dir", std::string(kDefaultBaseDirectory),
                  "Pelto's log directory, status and position logs (insert desidered path and "
                  "terminate it with a singol \\)");
  options.addText("conf", std::string(kDefaultConfigurationPath),
                  "Pelto's configuration path (it could be situated in any folder of the file "
                  "system)");
  options.addBoolean("status", false, "Get Pelto' service status");
  options.addBoolean("version", false, "Print the version and the source revision, then exit");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Result<std::vector<std::string>> words = options.parse(args);
  // Without the banner: scripts and package checks read this output.
  if (words && options.boolean("version")) {
    say(versionText());
    return 0;
  }
  say(bannerText());
  if (!words) {
    if (words.error().code() == ErrorCode::kOptionHelpRequested) {
      std::fputs(options.usage().c_str(), stderr);
      return 0;
    }
    std::fputs((words.error().message() + "\n" + options.usage()).c_str(), stderr);
    return 2;
  }
  // The working directory becomes the base directory below: a relative
  // base would then name a directory inside itself.
  Result<std::string> absoluteBase = platform::absolutePath(options.text("dir"));
  if (!absoluteBase) agentlog::fatal(absoluteBase.error().message());
  const std::string baseDirectory = std::move(*absoluteBase);
  const std::string configurationPath = options.text("conf");
  // Before the base directory is made and the agent log opened: validation
  // writes nothing, and runs beside a service that holds the directory.
  if (!words->empty() && words->front() == "validate") {
    // The report says it all; the agent log's warnings (a collector that
    // does not answer) would repeat it on standard error.
    agentlog::setLevel(agentlog::Level::kError);
    return validateConfiguration({baseDirectory, configurationPath}, sayLine) ? 0 : 1;
  }

  if (Error error = platform::makePrivateDirectories(baseDirectory)) {
    agentlog::fatal(error.message());
  }
  if (Error error = platform::changeDirectory(baseDirectory)) agentlog::fatal(error.message());
  if (Error error = agentlog::setup("logs.txt", PELTO_VERSION)) agentlog::fatal(error.message());

  platform::ServiceDefinition definition;
  definition.name = kServiceName;
  definition.displayName = kServiceName;
  definition.description = kServiceDescription;
  definition.arguments = {"-dir", baseDirectory, "-conf", configurationPath};
  definition.startAutomatic = true;
  definition.restartOnFailure = true;
  definition.onFailureDelaySeconds = 20;
  definition.onFailureResetPeriodSeconds = 10;

  Program program(ProcessPaths{baseDirectory, configurationPath});
  Result<std::unique_ptr<platform::ServiceWrapper>> wrapper =
      platform::newServiceWrapper(program, std::move(definition));
  if (!wrapper) agentlog::fatal(wrapper.error().message());

  if (options.boolean("status")) {
    reportStatus(**wrapper);
    return 0;
  }
  if (!words->empty()) {
    return perform(**wrapper, words->front(), baseDirectory) ? 0 : 1;
  }
  sayLine("[+] This program should run as a windows service!");
  say("Supported actions are: " + supportedActions());
#ifndef _WIN32
  // A start from a terminal ends below: say how the agent does run here.
  if (platform::runsInteractively()) {
    const std::string command =
        programName + " -dir " + baseDirectory + " -conf " + configurationPath;
    say("\nTo run it: in the foreground with standard input not a terminal (" + command +
        " </dev/null), or as a service (" + command + " install).\n");
  }
#endif
  // Only a run ships events: a host without the event log API fails here,
  // at start-up, not when the first channel opens; console actions never
  // need it.
  winlog::bindEventLogApi();
  if (Error error = (*wrapper)->run()) agentlog::fatal(error.message());
  return 0;
}

}  // namespace

std::string bannerText() {
  std::string text(kBannerArt);
  text += " v. " PELTO_VERSION "\n";
  text += " commit: " PELTO_SHA1GITVER "\n";
  return text;
}

std::string versionText() {
  return "Varnoset-Pelto " PELTO_VERSION "\ncommit: " PELTO_SHA1GITVER "\n";
}

int runShell(int argc, char** argv) {
  try {
    return shell(argc, argv);
  } catch (const std::exception& e) {
    agentlog::fatal(std::string("unexpected failure: ") + e.what());
  }
}

}  // namespace pelto
