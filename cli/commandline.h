#pragma once

#include <QStringList>

// True when the arguments ask for a mode without a window: any option (--print, --tsv,
// --help, --version, or an unknown one, which the command line reports).
[[nodiscard]] bool isCommandLineMode(int argc, char **argv);

// Runs that mode; returns the process exit code: 0 on success, 1 when the lock query
// fails, 2 for a usage error. Needs a QCoreApplication.
int runCommandLine(const QStringList &arguments);

// The text of --help.
[[nodiscard]] QString helpText();
