/*
 * Builds blocking samples at fixed times for the history tests, writes them through an
 * IncidentTracker into a HistoryStore as the recorder does, and reads single values straight from
 * a SQLite history file.
 */
#include "historysamples.h"

#include "historystore.h"

#include <QSqlDatabase>
#include <QSqlQuery>

namespace historytest {

QDateTime at(int seconds)
{
    // A fixed UTC base, so the times and waits of a test do not depend on when it runs.
    return QDateTime(QDate(2026, 12, 13), QTime(3, 0), Qt::UTC).addSecs(seconds);
}

BlockingSample sample(const QString &server, int seconds, int victims, const QString &program,
                      const QString &headStatement)
{
    BlockingSample s;
    s.server = server;
    s.time = at(seconds);
    s.ok = true;
    SampledSession head;
    head.spid = 52;
    head.loginTime = at(-3600);
    head.login = QStringLiteral("sync");
    head.program = program;
    head.statement = headStatement;
    // The head is added only when someone waits on it, so zero victims gives a sample with no
    // sessions.
    if (victims > 0)
        s.sessions.append(head);
    for (int i = 0; i < victims; ++i) {
        SampledSession v;
        v.spid = 60 + i;
        v.loginTime = at(-60);
        v.blocker = 52;
        // Each victim's wait grows with the sample's time: at 30 seconds every victim has waited
        // 30000 ms.
        v.waitMs = 1000 * seconds;
        v.waitType = QStringLiteral("LCK_M_X");
        v.statement = QStringLiteral("select * from 库存");
        s.sessions.append(v);
    }
    // Called last so it sees the full session list.
    s.derive();
    return s;
}

bool writeAll(HistoryStore *store, IncidentTracker *tracker, const QVector<BlockingSample> &samples, QString *error)
{
    for (const BlockingSample &s : samples) {
        QVector<IncidentTracker::Event> events = tracker->add(s);
        // The writer gets the events by pointer and the ids it fills are handed back to the
        // tracker before the next sample; the first failure stops the loop.
        if (!store->writer().write(s, &events, error))
            return false;
        tracker->setIds(events);
    }
    return true;
}

QVariant scalar(const QString &path, const QString &sql)
{
    QVariant value;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("scalar"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(sql) && q.next())
                value = q.value(0);
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("scalar"));
    return value;
}

} // namespace historytest
