#pragma once

#include <QStringList>

// True when the arguments ask for a mode without a window (--print, --tsv, --help,
// --version, or an unknown option).
[[nodiscard]] bool isCommandLineMode(int argc, char **argv);

// Runs that mode; returns the process exit code. Needs a QCoreApplication.
int runCommandLine(const QStringList &arguments);
