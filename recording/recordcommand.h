#pragma once

#include <QStringList>

// Whether the arguments ask for --record or --history.
[[nodiscard]] bool isRecordOrHistoryCommand(const QStringList &arguments);

// `morvane --record [--interval S] [--alert-command PROGRAM] ADDRESS...`: samples until
// SIGINT or SIGTERM, prints a line per opened and closed incident, exits 0 (2: usage).
// Needs a QCoreApplication.
int runRecordCommand(const QStringList &arguments);

// `morvane --history ...`: lists incidents, shows one (--incident ID, --tree or --json)
// or ranks heads (--top BY) from the history file; exits 0, 1 when there is no history
// or no such incident, 2 for a usage error.
int runHistoryCommand(const QStringList &arguments);
