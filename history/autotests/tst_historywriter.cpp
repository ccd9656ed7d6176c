#include "historysamples.h"
#include "historystore.h"
#include "incidenttext.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace historytest;

// What the writer keeps of the incidents and samples, read back through the reader and the outbox.
class TstHistoryWriter : public QObject
{
    Q_OBJECT

private slots:
    void keepsIncidentsAndRanksEachOnce()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QString error;
        const QString path = dir.filePath(QStringLiteral("state/morvane/history.sqlite"));
        QVERIFY2(store.open(path, &error), qPrintable(error));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);

        IncidentTracker tracker(5);
        const QList<int> victims{0, 1, 3, 2, 0, 0, 1, 0};
        for (int i = 0; i < victims.size(); ++i) {
            BlockingSample s = sample(QStringLiteral("db1"), 5 * i, victims.at(i), i < 5 ? "甲" : "乙");
            if (i >= 5 && !s.sessions.isEmpty()) // 52 logged in anew: another session, of another program
                s.sessions[0].loginTime = at(-1800);
            QVector<IncidentTracker::Event> events = tracker.add(s);
            QVERIFY2(store.writer().write(s, &events, &error), qPrintable(error));
            tracker.setIds(events);
        }
        const QVector<IncidentSummary> list = store.incidents(at(0), at(3600));
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(0).first, at(5));
        QCOMPARE(list.at(0).last, at(15));
        QCOMPARE(list.at(0).peakBlocked, 3);
        QCOMPARE(list.at(0).headProgram, QStringLiteral("甲"));
        QCOMPARE(list.at(0).headStatement, QStringLiteral("begin tran update 库存 set 数量 = 0"));
        QCOMPARE(store.incidents(at(20), at(25)).size(), 0);

        const std::optional<Incident> first = store.incident(list.at(0).id);
        QVERIFY(first);
        QCOMPARE(first->sessions.size(), 4);
        QCOMPARE(first->peakChain.size(), 4);
        QCOMPARE(first->points.size(), 3);
        QCOMPARE(first->heads.size(), 1);

        const QVector<RankingRow> ranking = store.ranking(HistoryStore::ByProgram, at(0), at(3600));
        QCOMPARE(ranking.size(), 2);
        QCOMPARE(ranking.at(0).key, QStringLiteral("甲"));
        QCOMPARE(ranking.at(0).incidents, 1);
        QCOMPARE(ranking.at(0).blockedSessionSeconds, 30.0);
        const QVector<RankingRow> byStatement = store.ranking(HistoryStore::ByStatement, at(0), at(3600));
        QCOMPARE(byStatement.size(), 1);
        QCOMPARE(byStatement.at(0).incidents, 2);

        // Statements are stored once however many sessions and incidents send them.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("select count(*) from statements")) && q.next());
        QCOMPARE(q.value(0).toInt(), 2);
        QVERIFY(q.exec(QStringLiteral("pragma journal_mode")) && q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("wal"));
        q = QSqlQuery();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("check"));

        QCOMPARE(store.retention().removeBefore(at(30)), 1);
        QCOMPARE(store.incidents(at(0), at(3600)).size(), 1);
    }

    void leftoverOpenIncidentsAreClosedAtTheNextStart()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        QString error;
        {
            HistoryStore killed;
            QVERIFY2(killed.open(path, &error), qPrintable(error));
            IncidentTracker tracker(5);
            QVERIFY2(writeAll(&killed, &tracker, {sample("db1", 0, 1), sample("db1", 5, 2), sample("db2", 5, 1)}, &error),
                     qPrintable(error));
        }
        HistoryStore next;
        QVERIFY2(next.open(path, &error), qPrintable(error));
        IncidentTracker tracker(5);
        QVERIFY2(writeAll(&next, &tracker, {sample("db1", 600, 0)}, &error), qPrintable(error));
        const QVector<IncidentSummary> list = next.incidents(at(-60), at(3600));
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(0).server, QStringLiteral("db1"));
        QVERIFY(!list.at(0).open);
        QVERIFY(list.at(0).endUnknown);
        QCOMPARE(list.at(0).last, at(5));
        QVERIFY(list.at(1).open);
    }

    // A steady chain writes its sessions and its peak chain once, not at every sample.
    // The outbox fills only when on; an item written again after it was read stays
    // queued when the batch is marked sent, and one gone from the file leaves the queue.
    void outboxKeepsWhatChangedSinceItWasRead()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        HistoryStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        IncidentTracker tracker(5);
        QVERIFY2(writeAll(&store, &tracker, {sample(QStringLiteral("db1"), 0, 1)}, &error), qPrintable(error));
        QCOMPARE(store.outbox().backlog(), 0);

        store.outbox().setEnabled(true);
        QVERIFY2(writeAll(&store, &tracker, {sample(QStringLiteral("db1"), 5, 2)}, &error), qPrintable(error));
        OutboxBatch batch;
        QVERIFY2(store.outbox().read(100, &batch, &error), qPrintable(error));
        QCOMPARE(batch.items.size(), 2); // the incident and the sample
        QCOMPARE(batch.incidents.size(), 1);
        QCOMPARE(batch.incidents.first().peakBlocked, 2);
        QCOMPARE(batch.samples.size(), 1);
        QCOMPARE(batch.samples.first().server, QStringLiteral("db1"));
        QCOMPARE(batch.samples.first().point.blocked, 2);

        // Written again before the mark: the incident stays, the sample goes.
        QVERIFY2(writeAll(&store, &tracker, {sample(QStringLiteral("db1"), 10, 3)}, &error), qPrintable(error));
        QVERIFY2(store.outbox().markSent(batch, &error), qPrintable(error));
        OutboxBatch next;
        QVERIFY2(store.outbox().read(100, &next, &error), qPrintable(error));
        QCOMPARE(next.incidents.size(), 1);
        QCOMPARE(next.incidents.first().peakBlocked, 3);
        QCOMPARE(next.samples.size(), 1);
        QCOMPARE(next.samples.first().point.blocked, 3);

        // Forced out by the size limit meanwhile: counted as dropped, read as nothing.
        qint64 dropped = 0;
        QVERIFY(store.retention().trimToSize(1, &dropped) >= 1);
        QCOMPARE(dropped, 2);
        QVERIFY2(store.outbox().markSent(next, &error), qPrintable(error));
        QVERIFY2(store.outbox().read(100, &next, &error), qPrintable(error));
        QVERIFY(next.items.isEmpty());
        QCOMPARE(store.outbox().backlog(), 0);
    }

    // The recorder's identity in a team's database: made with the file, kept with it.
    void steadyChainIsNotRewritten()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        HistoryStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        store.connection().setAutoCheckpoint(false);
        IncidentTracker tracker(5);
        QVERIFY2(writeAll(&store, &tracker, {sample("db1", 0, 50)}, &error), qPrintable(error));
        const qint64 walBefore = QFileInfo(path + QStringLiteral("-wal")).size();
        QVector<BlockingSample> steady;
        for (int i = 1; i <= 11; ++i)
            steady << sample("db1", 5 * i, 50);
        QVERIFY2(writeAll(&store, &tracker, steady, &error), qPrintable(error));
        const qint64 perSample = (QFileInfo(path + QStringLiteral("-wal")).size() - walBefore) / steady.size();
        // A handful of pages each: the incident's row, its indexes, the sample.
        QVERIFY2(perSample < 8 * 4096, qPrintable(QString::number(perSample)));
    }

    // A file of the previous version keeps every incident, with its sessions,
    // statements, heads and chain.
    void chainsAreIncidentsOfTheirOwn()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QString error;
        QVERIFY2(store.open(dir.filePath(QStringLiteral("history.sqlite")), &error), qPrintable(error));
        const auto twoChains = [](int seconds, bool joined) {
            BlockingSample s = sample(QStringLiteral("db1"), seconds, 2);
            for (const qint64 spid : {70, 71}) {
                SampledSession x;
                x.spid = spid;
                x.loginTime = at(-7200);
                x.login = QStringLiteral("payroll");
                x.program = QStringLiteral("工资");
                x.blocker = spid == 71 ? 70 : (joined ? 61 : 0);
                x.waitMs = 1000 * seconds;
                x.statement = QStringLiteral("update 工资 set 金额 = 0");
                s.sessions.append(x);
            }
            s.derive();
            return s;
        };
        IncidentTracker tracker(5);
        QVERIFY2(writeAll(&store, &tracker, {twoChains(0, false), twoChains(5, false), twoChains(10, true), sample("db1", 15, 0)},
                          &error),
                 qPrintable(error));
        const QVector<IncidentSummary> list = store.incidents(at(-60), at(3600));
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(0).headSpid, 52);
        QCOMPARE(list.at(0).last, at(10));
        QCOMPARE(list.at(0).joinedInto, 0);
        QCOMPARE(list.at(1).headSpid, 70);
        QCOMPARE(list.at(1).headProgram, QStringLiteral("工资"));
        QCOMPARE(list.at(1).last, at(5));
        QCOMPARE(list.at(1).joinedInto, list.at(0).id);
        const std::optional<Incident> payroll = store.incident(list.at(1).id);
        QVERIFY(payroll);
        QCOMPARE(payroll->sessions.size(), 2);
        QCOMPARE(payroll->peakChain.size(), 2);
        QCOMPARE(payroll->session(71, at(-7200))->statements, QStringList{"update 工资 set 金额 = 0"});
        const std::optional<Incident> erp = store.incident(list.at(0).id);
        QCOMPARE(erp->sessions.size(), 5); // 52, 60, 61 and, once joined, 70 and 71
        // One point while the waits only grew with the clock, one when 4 were blocked.
        QCOMPARE(erp->points.size(), 2);
        QCOMPARE(scalar(store.path(), QStringLiteral("select group_concat(grows) from (select grows from incident_points order by incident_id, at_ms)")).toString(),
                 QStringLiteral("1,0,1")); // the payroll chain's waits grew too
        QCOMPARE(erp->points.last().blocked, 4);
        // Read together (as the outbox's forwarder reads them), each is as read alone.
        const QVector<Incident> both = store.reader().incidentsById({list.at(1).id, 999999, list.at(0).id});
        QCOMPARE(both.size(), 2);
        QCOMPARE(incidentJson(both.at(0), true), incidentJson(*erp, true));
        QCOMPARE(incidentJson(both.at(1), true), incidentJson(*payroll, true));
        // Each session's facts once, however many incidents it took part in; texts once.
        QCOMPARE(scalar(store.path(), QStringLiteral("select count(*) from sessions")).toInt(), 5);
        QCOMPARE(scalar(store.path(), QStringLiteral("select count(*) from texts where text = '工资'")).toInt(), 1);
    }

    // Over the size limit the oldest incidents go first, the file shrinks, and the time
    // before which history was cut is kept for the readers to say.
};

QTEST_GUILESS_MAIN(TstHistoryWriter)
#include "tst_historywriter.moc"
