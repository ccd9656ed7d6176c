#pragma once

#include "error.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QVector>

class Connection;

// One thread row of the process table as the light blocking read returns it: a
// session blocked by another, a session that blocks one, or a sleeping session with an
// open transaction. Text without its padding.
struct ProcessRow
{
    qint64 spid = 0;
    qint64 ecid = 0;
    qint64 blocked = 0;
    QDateTime loginTime;
    qint64 waitMs = 0;
    QString waitType;
    QString waitResource;
    QString login;
    QString host;
    QString program;
    QString database;
    QString status;
    qint64 openTran = 0;
    QDateTime lastBatch;
};

namespace Sql {
// The recorder's one statement per sample, its SET options inside the batch (short lock
// time-out, low deadlock priority, read uncommitted). Reads only master..sysprocesses;
// needs nothing created on the server.
[[nodiscard]] QString blockingSampleQuery();
// The last statements of `spids` (numbers only reach the text), same SET options.
[[nodiscard]] QString inputBuffersQuery(const QVector<qint64> &spids);
} // namespace Sql

// Runs the blocking read on the open connection `cn` (on Azure SQL Database over the
// connected database's views).
[[nodiscard]] Outcome readProcessRows(Connection &cn, QVector<ProcessRow> *rows);
// Reads the last statements of `spids` into `texts` (spid -> text); a session that has
// ended or whose statement is unknown is left out.
[[nodiscard]] Outcome readInputBuffers(Connection &cn, const QVector<qint64> &spids, QHash<qint64, QString> *texts);
