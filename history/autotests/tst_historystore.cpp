#include "historystore.h"
#include "incidenttext.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QThread>

#include <fcntl.h>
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

mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Writes `samples` through a tracker into `store`, the ids given back as the recorder does.
bool writeAll(HistoryStore *store, IncidentTracker *tracker, const QVector<BlockingSample> &samples, QString *error)
{
    for (const BlockingSample &s : samples) {
        QVector<IncidentTracker::Event> events = tracker->add(s);
        if (!store->write(s, &events, error))
            return false;
        tracker->setIds(events);
    }
    return true;
}

// A query on its own connection to `path`, for what the store's interface does not show.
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
            BlockingSample s = sample(QStringLiteral("db1"), 5 * i, victims.at(i), i < 5 ? "甲" : "乙");
            if (i >= 5 && !s.sessions.isEmpty()) // 52 logged in anew: another session, of another program
                s.sessions[0].loginTime = at(-1800);
            QVector<IncidentTracker::Event> events = tracker.add(s);
            QVERIFY2(store.write(s, &events, &error), qPrintable(error));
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
                tracker.setIds(events);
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

    void placeIsCheckedAsTheAuditFilesIs_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("reason");
        QTest::newRow("folder-is-a-symlink") << "folder-symlink" << "符号链接";
        QTest::newRow("file-is-a-symlink") << "file-symlink" << "符号链接";
        QTest::newRow("folder-writable-by-others") << "folder-0777" << "其他用户写入";
        QTest::newRow("folder-of-another-user") << "folder-other-user" << "不属于当前用户";
        QTest::newRow("file-of-another-user") << "file-other-user" << "不属于当前用户";
    }

    // Refused for writing and for reading alike, and what a link points at is never
    // opened or chmod-ed.
    void placeIsCheckedAsTheAuditFilesIs()
    {
        QFETCH(QString, setup);
        QFETCH(QString, reason);
        if (setup.endsWith(QLatin1String("other-user")) && ::geteuid() != 0)
            QSKIP("giving a file to another user needs root");
        QTemporaryDir dir;
        const QString victim = dir.filePath(QStringLiteral("victim"));
        QVERIFY(QDir().mkpath(victim));
        QVERIFY(::chmod(QFile::encodeName(victim).constData(), 0755) == 0);
        const QString victimFile = victim + QStringLiteral("/history.sqlite");
        QVERIFY(QFile(victimFile).open(QIODevice::WriteOnly));
        QVERIFY(::chmod(QFile::encodeName(victimFile).constData(), 0644) == 0);
        const QString folder = dir.filePath(QStringLiteral("state"));
        const QString path = folder + QStringLiteral("/history.sqlite");
        if (setup == QLatin1String("folder-symlink")) {
            QVERIFY(QFile::link(victim, folder));
        } else {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), setup == QLatin1String("folder-0777") ? 0777 : 0700) == 0);
        }
        if (setup == QLatin1String("file-symlink"))
            QVERIFY(QFile::link(victimFile, path));
        if (setup == QLatin1String("folder-other-user"))
            QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
        if (setup == QLatin1String("file-other-user")) {
            QVERIFY(QFile(path).open(QIODevice::WriteOnly));
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
        }
        for (const bool readOnly : {false, true}) {
            HistoryStore store;
            QString error;
            QVERIFY(!(readOnly ? store.openReadOnly(path, &error) : store.open(path, &error)));
            QVERIFY2(error.contains(reason), qPrintable(error));
        }
        QCOMPARE(modeOf(victim), mode_t(0755));
        QCOMPARE(modeOf(victimFile), mode_t(0644));
        QCOMPARE(QFileInfo(victimFile).size(), 0);
        QVERIFY(QDir(victim).entryList(QDir::Files).size() == 1);
    }

    // A reader changes no mode; the writer takes the file back to 0600.
    void readerChangesNothing()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h/history.sqlite"));
        QString error;
        {
            HistoryStore writer;
            QVERIFY2(writer.open(path, &error), qPrintable(error));
        }
        QVERIFY(::chmod(QFile::encodeName(dir.filePath(QStringLiteral("h"))).constData(), 0750) == 0);
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0640) == 0);
        {
            HistoryStore reader;
            QVERIFY2(reader.openReadOnly(path, &error), qPrintable(error));
            QVERIFY(reader.isReadOnly());
            QVector<IncidentTracker::Event> none;
            QVERIFY(!reader.write(sample(QStringLiteral("db1"), 0, 1), &none, &error));
        }
        QCOMPARE(modeOf(dir.filePath(QStringLiteral("h"))), mode_t(0750));
        QCOMPARE(modeOf(path), mode_t(0640));
        HistoryStore writer;
        QVERIFY2(writer.open(path, &error), qPrintable(error));
        QCOMPARE(modeOf(path), mode_t(0600));
        HistoryStore missing;
        QVERIFY(!missing.openReadOnly(dir.filePath(QStringLiteral("none/history.sqlite")), &error));
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("none"))));
    }

    // Only SQLite's verdict that the file is no database moves it aside, its WAL along;
    // a file another connection holds exclusively is an error and stays.
    void onlySqlitesVerdictMovesAFileAside()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        const auto put = [](const QString &file, const QByteArray &bytes) {
            QFile f(file);
            return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
        };
        QVERIFY(put(path, QByteArray(8192, 'x')));
        QVERIFY(put(path + QStringLiteral("-wal"), "the last samples"));
        HistoryStore store;
        QString error;
        QString notice;
        QVERIFY2(store.open(path, &error, &notice), qPrintable(error));
        QVERIFY(notice.contains(QStringLiteral("损坏")));
        const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("history.sqlite.corrupt-*")});
        QCOMPARE(aside.size(), 3); // the file, its -shm and its -wal
        QFile wal(dir.filePath(aside.first() + QStringLiteral("-wal")));
        QVERIFY(wal.open(QIODevice::ReadOnly));
        QCOMPARE(wal.readAll(), QByteArray("the last samples"));
        QVector<IncidentTracker::Event> none;
        QVERIFY2(store.write(sample(QStringLiteral("db1"), 0, 0), &none, &error), qPrintable(error));
        store.close();

        {
            QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
            holder.setDatabaseName(path);
            QVERIFY(holder.open());
            QSqlQuery q(holder);
            QVERIFY(q.exec(QStringLiteral("pragma locking_mode = exclusive")));
            QVERIFY(q.exec(QStringLiteral("begin exclusive")));
            HistoryStore blocked;
            notice.clear();
            QVERIFY(!blocked.open(path, &error, &notice));
            QVERIFY2(notice.isEmpty(), qPrintable(notice));
            QVERIFY(q.exec(QStringLiteral("rollback")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("holder"));
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("history.sqlite.corrupt-*")}).size(), 3);
        QVERIFY2(store.open(path, &error), qPrintable(error));
        QCOMPARE(store.servers(), QStringList{"db1"});
    }

    // Retention through another connection: ids are never given again, and the writer's
    // cached statement ids do not outlive the rows.
    void idsAreNeverReused()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        HistoryStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        IncidentTracker tracker(5);
        QVERIFY2(writeAll(&store, &tracker, {sample("db1", 0, 2, "甲"), sample("db1", 5, 0)}, &error), qPrintable(error));
        const QVector<IncidentSummary> before = store.incidents(at(-60), at(3600));
        QCOMPARE(before.size(), 1);
        {
            HistoryStore retention;
            QVERIFY2(retention.open(path, &error), qPrintable(error));
            QCOMPARE(retention.removeBefore(at(3600)), 1);
        }
        BlockingSample other = sample("db1", 10, 1, "乙");
        other.sessions[0].statement = QStringLiteral("update 另一个表 set x = 1");
        other.derive();
        QVERIFY2(writeAll(&store, &tracker, {other, sample("db1", 15, 2, "甲"), sample("db1", 20, 0)}, &error),
                 qPrintable(error));
        const QVector<IncidentSummary> after = store.incidents(at(-60), at(3600));
        QCOMPARE(after.size(), 1);
        QVERIFY(after.first().id > before.first().id);
        QCOMPARE(after.first().headStatement, QStringLiteral("update 另一个表 set x = 1"));
        const std::optional<Incident> in = store.incident(after.first().id);
        QVERIFY(in);
        QCOMPARE(in->session(52, at(-3600))->statements,
                 (QStringList{"update 另一个表 set x = 1", "begin tran update 库存 set 数量 = 0"}));
    }

    // A recorder killed with an incident open: the next writer for that server closes it,
    // its end unknown, at its last sample; other servers' stay open.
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
        QCOMPARE(store.outboxBacklog(), 0);

        store.setOutbox(true);
        QVERIFY2(writeAll(&store, &tracker, {sample(QStringLiteral("db1"), 5, 2)}, &error), qPrintable(error));
        HistoryStore::OutboxBatch batch;
        QVERIFY2(store.readOutbox(100, &batch, &error), qPrintable(error));
        QCOMPARE(batch.items.size(), 2); // the incident and the sample
        QCOMPARE(batch.incidents.size(), 1);
        QCOMPARE(batch.incidents.first().peakBlocked, 2);
        QCOMPARE(batch.samples.size(), 1);
        QCOMPARE(batch.samples.first().server, QStringLiteral("db1"));
        QCOMPARE(batch.samples.first().point.blocked, 2);

        // Written again before the mark: the incident stays, the sample goes.
        QVERIFY2(writeAll(&store, &tracker, {sample(QStringLiteral("db1"), 10, 3)}, &error), qPrintable(error));
        QVERIFY2(store.markSent(batch, &error), qPrintable(error));
        HistoryStore::OutboxBatch next;
        QVERIFY2(store.readOutbox(100, &next, &error), qPrintable(error));
        QCOMPARE(next.incidents.size(), 1);
        QCOMPARE(next.incidents.first().peakBlocked, 3);
        QCOMPARE(next.samples.size(), 1);
        QCOMPARE(next.samples.first().point.blocked, 3);

        // Forced out by the size limit meanwhile: counted as dropped, read as nothing.
        qint64 dropped = 0;
        QVERIFY(store.trimToSize(1, &dropped) >= 1);
        QCOMPARE(dropped, 2);
        QVERIFY2(store.markSent(next, &error), qPrintable(error));
        QVERIFY2(store.readOutbox(100, &next, &error), qPrintable(error));
        QVERIFY(next.items.isEmpty());
        QCOMPARE(store.outboxBacklog(), 0);
    }

    // The recorder's identity in a team's database: made with the file, kept with it.
    void recorderIdentityIsKeptWithTheFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        HistoryStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        const QString first = store.recorderUuid();
        QVERIFY(!QUuid::fromString(first).isNull());
        store.close();
        QVERIFY2(store.open(path, &error), qPrintable(error));
        QCOMPARE(store.recorderUuid(), first);
        HistoryStore reader;
        QVERIFY2(reader.openReadOnly(path, &error), qPrintable(error));
        QCOMPARE(reader.recorderUuid(), first);
        store.close();
        reader.close();
        // A file made anew (the old one damaged and moved aside) is a new recorder.
        QVERIFY(QFile::rename(path, path + QStringLiteral(".aside")));
        QVERIFY2(store.open(path, &error), qPrintable(error));
        QVERIFY(!store.recorderUuid().isEmpty());
        QVERIFY(store.recorderUuid() != first);
    }

    // Age retention waits for the outbox; what was sent or set aside goes as before.
    void retentionKeepsWhatIsUnsent()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QString error;
        QVERIFY2(store.open(dir.filePath(QStringLiteral("history.sqlite")), &error), qPrintable(error));
        store.setOutbox(true);
        IncidentTracker tracker(5);
        QVERIFY2(writeAll(&store, &tracker,
                          {sample(QStringLiteral("db1"), 0, 1), sample(QStringLiteral("db1"), 5, 2),
                           sample(QStringLiteral("db1"), 10, 0), sample(QStringLiteral("db2"), 20, 1),
                           sample(QStringLiteral("db2"), 25, 0)},
                          &error),
                 qPrintable(error));
        const qint64 queued = store.outboxBacklog();
        QVERIFY(queued >= 5);
        QCOMPARE(store.removeBefore(at(3600)), 0);
        QCOMPARE(store.incidents(at(-10), at(100)).size(), 2);
        QCOMPARE(store.outboxBacklog(), queued);

        HistoryStore::OutboxBatch batch;
        QVERIFY2(store.readOutbox(1, &batch, &error), qPrintable(error));
        QVERIFY2(store.setAside(batch, QStringLiteral("refused"), &error), qPrintable(error));
        QVERIFY2(store.readOutbox(1000, &batch, &error), qPrintable(error));
        QCOMPARE(batch.items.size(), queued - 1);
        QVERIFY2(store.markSent(batch, &error), qPrintable(error));
        QCOMPARE(store.outboxBacklog(), 0);
        QCOMPARE(store.outboxSetAside(), 1);
        QCOMPARE(store.removeBefore(at(3600)), 2);
        QVERIFY(store.incidents(at(-10), at(100)).isEmpty());
        QVERIFY(store.timeline(at(-10), at(100), QStringLiteral("db1")).isEmpty());
    }

    void steadyChainIsNotRewritten()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        HistoryStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        store.setAutoCheckpoint(false);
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
    void versionTwoFileKeepsEveryIncident()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("v2"));
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QFile dump(QStringLiteral(MORVANE_TEST_DATA_DIR "/history-v2.sql"));
            QVERIFY(dump.open(QIODevice::ReadOnly));
            for (const QString &statement : QString::fromUtf8(dump.readAll()).split(QStringLiteral(";\n"), Qt::SkipEmptyParts)) {
                QSqlQuery q(db);
                QVERIFY2(statement.trimmed().isEmpty() || q.exec(statement), qPrintable(statement));
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("v2"));
        QCOMPARE(scalar(path, QStringLiteral("pragma user_version")).toInt(), 2);

        HistoryStore store;
        QString error;
        QVERIFY2(store.openReadOnly(path, &error), qPrintable(error));
        QCOMPARE(scalar(path, QStringLiteral("pragma user_version")).toInt(), HistoryStore::schemaVersion);
        const QDateTime from(QDate(2026, 11, 20), QTime(8, 0), Qt::UTC);
        const QVector<IncidentSummary> list = store.incidents(from, from.addDays(1));
        QStringList seen;
        for (const IncidentSummary &s : list)
            seen << QStringLiteral("%1 %2 head %3 %4 %5").arg(s.id).arg(s.server).arg(s.headSpid).arg(s.headStatement)
                        .arg(s.open ? "open" : s.endUnknown ? "unknown" : "ended");
        QCOMPARE(seen, (QStringList{"1 db1.example:1433 head 52 begin tran update 订单 set 状态 = 3 where 订单号 = 1001 ended",
                                    "2 db2.example:1433 head 70 truncate table stage open"}));
        const std::optional<Incident> first = store.incident(list.first().id);
        QVERIFY(first);
        QCOMPARE(first->sessions.size(), 5);
        QCOMPARE(first->heads.size(), 2);
        QCOMPARE(first->peakChain.size(), 5);
        QVERIFY(first->session(53, QDateTime(QDate(2026, 11, 20), QTime(8, 0), Qt::UTC)));
        QCOMPARE(first->object(), QStringLiteral("ERP.dbo.订单 (PK_订单) 键"));
    }

    // Two chains at once are two incidents, each with its own head, sessions and chain;
    // when they join, the younger ends as joined into the older, which goes on.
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
        const QVector<Incident> both = store.incidentsById({list.at(1).id, 999999, list.at(0).id});
        QCOMPARE(both.size(), 2);
        QCOMPARE(incidentJson(both.at(0), true), incidentJson(*erp, true));
        QCOMPARE(incidentJson(both.at(1), true), incidentJson(*payroll, true));
        // Each session's facts once, however many incidents it took part in; texts once.
        QCOMPARE(scalar(store.path(), QStringLiteral("select count(*) from sessions")).toInt(), 5);
        QCOMPARE(scalar(store.path(), QStringLiteral("select count(*) from texts where text = '工资'")).toInt(), 1);
    }

    // Over the size limit the oldest incidents go first, the file shrinks, and the time
    // before which history was cut is kept for the readers to say.
    void sizeBoundedRetentionRemovesTheOldestFirst()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        HistoryStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        IncidentTracker tracker(5);
        QVERIFY(store.beginBulk());
        for (int i = 0; i < 400; ++i) {
            BlockingSample s = sample(QStringLiteral("db1"), 20 * i, 30);
            for (SampledSession &x : s.sessions)
                x.statement = QStringLiteral("update t%1 set x = %2").arg(i).arg(QString(400, QChar(u'a' + i % 20)));
            s.derive();
            QVERIFY2(writeAll(&store, &tracker, {s, sample("db1", 20 * i + 5, 0)}, &error), qPrintable(error));
        }
        QVERIFY(store.endBulk());
        QVERIFY(store.checkpoint());
        const qint64 before = QFileInfo(path).size();
        QCOMPARE(store.incidents(at(-60), at(20000)).size(), 400);
        QVERIFY(!store.retainedSince().isValid());

        const qint64 limit = before / 2;
        const int removed = store.trimToSize(limit);
        QVERIFY2(removed > 0, qPrintable(QString::number(removed)));
        QVERIFY(store.checkpoint());
        const QVector<IncidentSummary> kept = store.incidents(at(-60), at(20000));
        QCOMPARE(kept.size(), 400 - removed);
        QCOMPARE(kept.last().first, at(20 * 399)); // the newest stays
        QVERIFY(store.retainedSince() > at(0));
        QVERIFY(store.retainedSince() <= kept.first().last);
        QVERIFY2(QFileInfo(path).size() <= limit, qPrintable(QStringLiteral("%1 > %2").arg(QFileInfo(path).size()).arg(limit)));
        QCOMPARE(store.incident(kept.first().id)->sessions.size(), 31);

        HistoryStore reader;
        QVERIFY2(reader.openReadOnly(path, &error), qPrintable(error));
        QCOMPARE(reader.retainedSince(), store.retainedSince());
    }

    // A server that deadlocks without ever blocking for long: its deadlocks, each with its
    // XML, are what the size limit has to remove.
    void sizeBoundedRetentionRemovesOldDeadlocksToo()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        HistoryStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        QRandomGenerator random(7);
        QVector<StoredServerEvent> events;
        for (int i = 0; i < 300; ++i) {
            StoredServerEvent e;
            e.server = QStringLiteral("db1");
            e.time = at(60 * i);
            e.identity = QString::number(i);
            QByteArray noise(8192, Qt::Uninitialized);
            random.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
            e.xml = QStringLiteral("<deadlock>%1</deadlock>").arg(QString::fromLatin1(noise.toHex()));
            events << e;
        }
        QVector<int> added;
        QVERIFY2(store.addServerEvents(QStringLiteral("db1"), events, std::nullopt, &added, &error), qPrintable(error));
        QCOMPARE(added.size(), 300);
        QVERIFY(store.checkpoint());
        const qint64 limit = QFileInfo(path).size() / 2;
        QVERIFY(store.trimToSize(limit) > 0);
        QVERIFY(store.checkpoint());
        QVERIFY2(QFileInfo(path).size() <= limit, qPrintable(QStringLiteral("%1 > %2").arg(QFileInfo(path).size()).arg(limit)));
        const QVector<StoredServerEvent> kept = store.serverEvents(at(-60), at(60 * 300));
        QVERIFY(!kept.isEmpty() && kept.size() < 300);
        QCOMPARE(kept.last().identity, QStringLiteral("299")); // the newest stay
        QVERIFY(store.retainedSince().isValid());
    }
};

QTEST_GUILESS_MAIN(TstHistoryStore)
#include "tst_historystore.moc"
