#pragma once

#include "error.h"

#include <QHash>
#include <QString>
#include <QVector>

#include <optional>

class Connection;

// How far a database's local replica is behind its primary.
struct RedoLag
{
    std::optional<qint64> queueKb; // redo_queue_size
    std::optional<qint64> seconds; // last hardened less last redone
};

// The request command of a secondary's redo thread in sys.dm_exec_requests.
[[nodiscard]] bool isRedoCommand(const QString &command);

// "重做线程被阻塞（库 人事，落后 95 秒，重做队列 12.5 MB）"; `lag` null when unknown, `failure`
// (why the lag could not be read) said instead of it.
[[nodiscard]] QString redoBlockedText(const QString &database, const RedoLag *lag, const QString &failure = {});

// Reads the lag of `databaseIds` on the open connection `cn` (one guarded batch) into
// `lags` by database id; a database in no availability group here is left out. Needs
// VIEW SERVER STATE (VIEW SERVER PERFORMANCE STATE from 2022).
[[nodiscard]] Outcome readRedoLags(Connection &cn, const QVector<qint64> &databaseIds, QHash<qint64, RedoLag> *lags);
