// Directories that hold what the agent keeps for itself (its log, positions,
// bookmarks, debug files): only the agent and the host's administrators may
// read them or create anything in them.
//
// Windows: a protected access list, SYSTEM and Administrators with full
// control, nothing inherited from above, inherited by everything created
// inside. Linux: mode 0750 on creation; an existing directory's mode is the
// owner's business and is left alone.
#pragma once

#include <string>

#include "base/error.h"

namespace pelto::platform {

// Creates `path` private (its parent must exist); an existing path gives an
// error of code kAlreadyExists and is left as it is.
Error makePrivateDirectory(const std::string& path);
// Creates `path` private and every missing parent as makeDirectories does;
// success, and nothing changed, when it already is a directory.
Error makePrivateDirectories(const std::string& path);

struct DirectoryProtection {
  bool changed = false;
  std::string before;  // the access (see directoryAccess) it had, when changed
};
// Gives an existing `path` the private access list when anyone but SYSTEM
// and Administrators may create, change or delete something in it (a
// missing access list counts as everyone). Linux: never changes anything.
Result<DirectoryProtection> protectDirectory(const std::string& path);

// The access of `path` as text: Windows, the access list in the system's
// descriptor language (SDDL, "D:P(A;OICI;FA;;;SY)..."); Linux, the mode in
// octal ("0750").
Result<std::string> directoryAccess(const std::string& path);

}  // namespace pelto::platform
