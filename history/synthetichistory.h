#pragma once

#include <QDateTime>
#include <QString>

// Fills the history file at `path` with `incidents` made-up incidents spread evenly over
// the `days` before `end`, across `servers` servers, each seen by a few samples, with a
// pool of heads, programs and statements: for the benchmark and the screenshot. With
// `outbox`, queued for a forwarder as a recorder with a team's database queues them.
bool writeSyntheticHistory(const QString &path, const QDateTime &end, int days, int incidents, int servers,
                           QString *error, bool outbox = false);
