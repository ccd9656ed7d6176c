#include "historystore.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QDateTime at(int seconds)
{
    return QDateTime(QDate(2026, 12, 13), QTime(3, 0), Qt::UTC).addSecs(seconds);
}

// A sample of `server` at `seconds` where `victims` sessions wait on session 52.
BlockingSample sample(const QString &server, int seconds, int victims, const QString &program = QStringLiteral("订单服务"))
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
    head.statement = QStringLiteral("begin tran update 库存 set 数量 = 0");
    if (victims > 0)
        s.sessions.append(head);
    for (int i = 0; i < victims; ++i) {
        SampledSession v;
        v.spid = 60 + i;
        v.loginTime = at(-60);
        v.blocker = 52;
        v.waitMs = 1000 * seconds;
        v.waitType = QStringLiteral("LCK_M_X");
        v.statement = QStringLiteral("select * from 库存");
        s.sessions.append(v);
    }
    s.derive();
    return s;
}

} // namespace

class TstHistoryStore : public QObject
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
            const BlockingSample s = sample(QStringLiteral("db1"), 5 * i, victims.at(i), i < 5 ? "甲" : "乙");
            QVector<IncidentTracker::Event> events = tracker.add(s);
            QVERIFY2(store.write(s, &events, &error), qPrintable(error));
            for (const IncidentTracker::Event &e : events)
                if (e.kind != IncidentTracker::Event::Closed)
                    tracker.setId(s.server, e.incident.id);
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

        QCOMPARE(store.removeBefore(at(30)), 1);
        QCOMPARE(store.incidents(at(0), at(3600)).size(), 1);
    }

    void corruptFileIsMovedAside()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        QFile junk(path);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(8192, 'x'));
        junk.close();
        HistoryStore store;
        QString error;
        QString notice;
        QVERIFY2(store.open(path, &error, &notice), qPrintable(error));
        QVERIFY(notice.contains(QStringLiteral("损坏")));
        const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("history.sqlite.corrupt-*")});
        QCOMPARE(aside.size(), 1);
        QFile moved(dir.filePath(aside.first()));
        QVERIFY(moved.open(QIODevice::ReadOnly));
        QCOMPARE(moved.readAll(), QByteArray(8192, 'x'));
        QVector<IncidentTracker::Event> none;
        QVERIFY2(store.write(sample(QStringLiteral("db1"), 0, 0), &none, &error), qPrintable(error));
    }

    void unwritableFolderFailsWithAReason()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("ro")));
        const QString ro = dir.filePath(QStringLiteral("ro"));
        QVERIFY(QFile::setPermissions(ro, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        // Root writes anywhere; /proc takes no new files from anyone.
        const QString folder = ::access(QFile::encodeName(ro).constData(), W_OK) == 0 ? QStringLiteral("/proc/1/morvane") : ro;
        HistoryStore store;
        QString error;
        QVERIFY(!store.open(folder + QStringLiteral("/history.sqlite"), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!store.isOpen());
        QFile::setPermissions(ro, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void twoWritersAtOnce()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        {
            HistoryStore first;
            QString error;
            QVERIFY2(first.open(path, &error), qPrintable(error));
        }
        QAtomicInt failures;
        const auto writer = [&](const QString &server) {
            HistoryStore store;
            QString error;
            if (!store.open(path, &error)) {
                failures.ref();
                return;
            }
            IncidentTracker tracker(5);
            for (int i = 0; i < 150; ++i) {
                const BlockingSample s = sample(server, 5 * i, i % 7 == 6 ? 0 : 1 + i % 3);
                QVector<IncidentTracker::Event> events = tracker.add(s);
                if (!store.write(s, &events, &error))
                    failures.ref();
                for (const IncidentTracker::Event &e : events)
                    if (e.kind != IncidentTracker::Event::Closed)
                        tracker.setId(s.server, e.incident.id);
            }
        };
        std::unique_ptr<QThread> a(QThread::create(writer, QStringLiteral("db1")));
        std::unique_ptr<QThread> b(QThread::create(writer, QStringLiteral("db2")));
        a->start();
        b->start();
        QVERIFY(a->wait(120000));
        QVERIFY(b->wait(120000));
        QCOMPARE(failures.loadRelaxed(), 0);
        HistoryStore reader;
        QString error;
        QVERIFY(reader.open(path, &error));
        QCOMPARE(reader.incidents(at(0), at(7200), QStringLiteral("db1")).size(), 22);
        QCOMPARE(reader.incidents(at(0), at(7200), QStringLiteral("db2")).size(), 22);
        QCOMPARE(reader.servers(), (QStringList{"db1", "db2"}));
    }
};

QTEST_GUILESS_MAIN(TstHistoryStore)
#include "tst_historystore.moc"
