#pragma once

#include <QStringList>

// Runs that mode; returns the process exit code: 0 on success, 1 when the lock query
// fails, 2 for a usage error. Needs a QCoreApplication.
int runCommandLine(const QStringList &arguments);

// The text of --help.
[[nodiscard]] QString helpText();
