// The runs of the installer and the uninstaller, as functions of their
// arguments (after the program name) that give the exit code. The two
// executables are thin entry points around these.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quva::install {

struct Payload {
    std::string_view fileName;
    std::span<const unsigned char> bytes;
    unsigned mode;
};

// Installs the payloads in this order: the harness first (its failure is
// fatal), then the others (their failures are ignored). Saves the Start Menu
// shortcut, starts the installed harness and reports.
int runInstall(const std::vector<std::string>& args, std::span<const Payload> payloads);

// The uninstaller: relaunches itself from a private folder of the temporary
// folder unless it is such a copy already, removes the install, and as a copy
// arranges its own deletion.
int runUninstall(const std::vector<std::string>& args);

// The removal part of the uninstaller on the given paths: refuses a folder
// not named QUVA or not absolute, asks, ends the harness, deletes the
// shortcut and deletes the folder.
int runRemoval(const std::vector<std::string>& args, const std::string& folder, const std::string& shortcut);

}  // namespace quva::install
