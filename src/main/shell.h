// The service shell: the program's entry point. Reads the command line;
// -version prints the version alone and ends. Otherwise prints the banner and
// either validates the configuration ("validate", which writes nothing) or
// makes the base directory the working directory, sets up the agent log, and
// then reports the service status, performs one control action, prints the
// picture, or runs as the service.
#pragma once

#include <string>

namespace pelto {

// Returns the process exit status; fatal faults end the process from inside.
int runShell(int argc, char** argv);

// What every start prints first: a line feed, the name in text art, the
// version and the source revision, each line ended by a line feed.
std::string bannerText();

// What -version prints, alone: "Varnoset-Pelto <version>" and
// "commit: <source revision>", each line ended by a line feed.
std::string versionText();

}  // namespace pelto
