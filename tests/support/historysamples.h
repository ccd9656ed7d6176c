#pragma once

#include "blockingsample.h"
#include "incidenttracker.h"

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <QVector>

class HistoryStore;

// Samples and incidents for the tests of the history file and of what reads or forwards it.
namespace historytest {

// `seconds` after 2026-12-13 03:00 UTC.
[[nodiscard]] QDateTime at(int seconds);

// A sample of `server` at `seconds` where `victims` sessions wait on session 52 of
// `program`, whose statement is `headStatement`.
[[nodiscard]] BlockingSample sample(const QString &server, int seconds, int victims,
                                    const QString &program = QStringLiteral("订单服务"),
                                    const QString &headStatement = QStringLiteral("begin tran update 库存 set 数量 = 0"));

// Writes `samples` through `tracker` into `store`, the ids given back as the recorder does.
bool writeAll(HistoryStore *store, IncidentTracker *tracker, const QVector<BlockingSample> &samples, QString *error);

// A query of `sql` on a connection of its own to `path`: for what the store's interface
// does not show.
[[nodiscard]] QVariant scalar(const QString &path, const QString &sql);

} // namespace historytest
