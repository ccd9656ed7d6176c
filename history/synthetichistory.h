#pragma once

#include <QDateTime>
#include <QString>

// Fills the history file at `path` with `incidents` made-up incidents spread evenly over
// the `days` before `end`, across `servers` servers, each seen by a few samples, with a
// pool of heads, programs and statements: for the benchmark and the screenshot.
bool writeSyntheticHistory(const QString &path, const QDateTime &end, int days, int incidents, int servers,
                           QString *error);
