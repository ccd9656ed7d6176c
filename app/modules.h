#pragma once

#include <string>

// The parts of the program that only some modes need, each a module of its own that the
// command loads when the mode asks for it: the report modes and --help (Qt Core, db-lib),
// the window (Qt Widgets, Charts), the recorder (D-Bus, the HTTP endpoint, the history),
// the history's reports (Qt SQL) and the system keyring (QtKeychain, D-Bus). Each module
// is whole: it links its own copy of what it uses and shares no state with another.

// What a mode module exports, under the names below: runs the mode as main() would and
// returns its exit code.
using ModeEntry = int (*)(int argc, char **argv);

#define MORVANE_CLI_ENTRY "morvaneCommandLineMain"
#define MORVANE_WINDOW_ENTRY "morvaneWindowMain"
#define MORVANE_RECORD_ENTRY "morvaneRecordMain"
#define MORVANE_HISTORY_ENTRY "morvaneHistoryMain"
#define MORVANE_KEYRING_ENTRY "morvaneKeyring"

// The symbol `entry` of module `name` (morvane-window, …), loaded once and never
// unloaded; null with the reason in `error` when the module or its entry cannot be loaded.
[[nodiscard]] void *moduleEntry(const char *name, const char *entry, std::string *error);

// Runs mode module `name`'s entry with the arguments; when the module or its entry cannot
// be loaded, says why on stderr and returns 1.
int runModule(const char *name, const char *entry, int argc, char **argv);
