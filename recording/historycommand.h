#pragma once

#include <QString>
#include <QStringList>

// `morvane --history ...`: lists incidents, shows one (--incident ID, --tree or --json)
// or ranks heads (--top BY) from the history file; exits 0, 1 when there is no history,
// no such incident or a read failed, 2 for a usage error. `morvane --team-sql WRITER
// READER` prints the SQL that prepares a team's database. Needs a QCoreApplication.
int runHistoryCommand(const QStringList &arguments);

// Prints `message` and the usage of --record and --history on stderr; returns 2.
int commandUsage(const QString &message);
