/*
 * Tests how HistoryStore opens its SQLite file, with open for writing and openReadOnly for
 * reading. A file SQLite rejects is moved aside with its companions and replaced, while one merely
 * locked by another connection is left alone. Folders and files that are symlinks, writable by
 * others or owned by another user are refused either way. Further tests check the modes each kind
 * of open leaves, two writer threads on one file, the recorder UUID kept in the file, and reading
 * a version-2 file, which gets upgraded.
 */
#include "historysamples.h"
#include "historyschema.h"
#include "historystore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace historytest;

namespace {

// Uses lstat so a symlink reports its own mode rather than its target's. It keeps the permission,
// setuid, setgid and sticky bits, and gives 0 when the path cannot be examined.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

// The file itself: its place, its mode, a corrupt or busy file, writers and readers at once, the schema's versions.
class TstHistoryStore : public QObject
{
    Q_OBJECT

private slots:
    void corruptFileIsMovedAside()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        QFile junk(path);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        // 8192 bytes of 'x' carry no SQLite header, so SQLite must reject the file.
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
        // The moved file keeps the original bytes, and the write below shows a fresh database took
        // its place.
        QCOMPARE(moved.readAll(), QByteArray(8192, 'x'));
        QVector<IncidentTracker::Event> none;
        QVERIFY2(store.writer().write(sample(QStringLiteral("db1"), 0, 0), &none, &error), qPrintable(error));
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
        // The open must fail, give a reason and leave the store closed.
        QVERIFY(!store.open(folder + QStringLiteral("/history.sqlite"), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!store.isOpen());
        // Write permission is restored so QTemporaryDir can remove the folder afterwards.
        QFile::setPermissions(ro, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void twoWritersAtOnce()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        {
            // This first open creates the file before the threads start, so the two writers meet
            // only on an existing database.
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
                // The blocked count cycles 1, 2, 3 and is 0 whenever i % 7 == 6. The zeros at i =
                // 6, 13, …, 146 close 21 incidents, and samples 147 to 149 open a 22nd, which
                // gives the 22 checked per server.
                const BlockingSample s = sample(server, 5 * i, i % 7 == 6 ? 0 : 1 + i % 3);
                QVector<IncidentTracker::Event> events = tracker.add(s);
                if (!store.writer().write(s, &events, &error))
                    failures.ref();
                // Passes the store's ids back to the tracker before the next sample.
                tracker.setIds(events);
            }
        };
        std::unique_ptr<QThread> a(QThread::create(writer, QStringLiteral("db1")));
        std::unique_ptr<QThread> b(QThread::create(writer, QStringLiteral("db2")));
        a->start();
        b->start();
        // Each thread gets two minutes; contention may slow the writers, but any failed write is
        // counted.
        QVERIFY(a->wait(120000));
        QVERIFY(b->wait(120000));
        QCOMPARE(failures.loadRelaxed(), 0);
        HistoryStore reader;
        QString error;
        QVERIFY(reader.open(path, &error));
        QCOMPARE(reader.incidents(at(0), at(7200), QStringLiteral("db1")).size(), 22);
        QCOMPARE(reader.incidents(at(0), at(7200), QStringLiteral("db2")).size(), 22);
        // Each server is listed once, in this order.
        QCOMPARE(reader.servers(), (QStringList{"db1", "db2"}));
    }

    void placeIsCheckedAsTheAuditFilesIs_data()
    {
        // Each row names a setup and a fragment that the error must contain.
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
        // A 0755 folder holding an empty 0644 file is what the symlinks point at. Its modes, size
        // and file count are checked at the end to show that nothing followed a link.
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
            // Only the row for others' write access gets 0777; every other row that creates the
            // folder gets a private 0700, so each row breaks one rule.
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), setup == QLatin1String("folder-0777") ? 0777 : 0700) == 0);
        }
        if (setup == QLatin1String("file-symlink"))
            QVERIFY(QFile::link(victimFile, path));
        // The other-user rows hand the folder or the file to uid and gid 65534, while the folder's
        // mode stays 0700.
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
            // QVERIFY2 prints the whole error when the expected fragment is missing.
            QVERIFY2(error.contains(reason), qPrintable(error));
        }
        QCOMPARE(modeOf(victim), mode_t(0755));
        QCOMPARE(modeOf(victimFile), mode_t(0644));
        QCOMPARE(QFileInfo(victimFile).size(), 0);
        // A single file means no -wal, -shm or journal was created beside the target.
        QVERIFY(QDir(victim).entryList(QDir::Files).size() == 1);
    }

    // A reader changes no mode; the writer takes the file back to 0600.
    void readerChangesNothing()
    {
        QTemporaryDir dir;
        // The h folder does not exist yet; open creates it.
        const QString path = dir.filePath(QStringLiteral("h/history.sqlite"));
        QString error;
        {
            HistoryStore writer;
            QVERIFY2(writer.open(path, &error), qPrintable(error));
        }
        // These modes are looser than what a writer leaves, and a reader must not change them.
        QVERIFY(::chmod(QFile::encodeName(dir.filePath(QStringLiteral("h"))).constData(), 0750) == 0);
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0640) == 0);
        {
            HistoryStore reader;
            QVERIFY2(reader.openReadOnly(path, &error), qPrintable(error));
            QVERIFY(reader.connection().isReadOnly());
            QVector<IncidentTracker::Event> none;
            // A read-only store refuses to write and reports failure.
            QVERIFY(!reader.writer().write(sample(QStringLiteral("db1"), 0, 1), &none, &error));
        }
        QCOMPARE(modeOf(dir.filePath(QStringLiteral("h"))), mode_t(0750));
        QCOMPARE(modeOf(path), mode_t(0640));
        HistoryStore writer;
        QVERIFY2(writer.open(path, &error), qPrintable(error));
        QCOMPARE(modeOf(path), mode_t(0600));
        HistoryStore missing;
        // A read-only open of a missing path fails without creating the folder on the way.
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
        // A companion WAL whose bytes must survive the move unchanged.
        QVERIFY(put(path + QStringLiteral("-wal"), "the last samples"));
        HistoryStore store;
        QString error;
        QString notice;
        QVERIFY2(store.open(path, &error, &notice), qPrintable(error));
        QVERIFY(notice.contains(QStringLiteral("损坏")));
        const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("history.sqlite.corrupt-*")});
        QCOMPARE(aside.size(), 3); // the file, its -shm and its -wal
        // entryList sorts by name, so the first entry is the moved database itself, and its -wal
        // sits beside it under the same new name.
        QFile wal(dir.filePath(aside.first() + QStringLiteral("-wal")));
        QVERIFY(wal.open(QIODevice::ReadOnly));
        QCOMPARE(wal.readAll(), QByteArray("the last samples"));
        QVector<IncidentTracker::Event> none;
        QVERIFY2(store.writer().write(sample(QStringLiteral("db1"), 0, 0), &none, &error), qPrintable(error));
        // Closed so the holder below can take the exclusive lock.
        store.close();

        {
            QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
            holder.setDatabaseName(path);
            QVERIFY(holder.open());
            QSqlQuery q(holder);
            // Exclusive locking mode plus an exclusive transaction keep every other connection out
            // until the rollback.
            QVERIFY(q.exec(QStringLiteral("pragma locking_mode = exclusive")));
            QVERIFY(q.exec(QStringLiteral("begin exclusive")));
            HistoryStore blocked;
            notice.clear();
            // The locked file fails to open, and the empty notice shows it was not judged corrupt
            // or moved.
            QVERIFY(!blocked.open(path, &error, &notice));
            QVERIFY2(notice.isEmpty(), qPrintable(notice));
            QVERIFY(q.exec(QStringLiteral("rollback")));
        }
        // Removed only after the scope has destroyed holder and its query, as QSqlDatabase
        // requires.
        QSqlDatabase::removeDatabase(QStringLiteral("holder"));
        // Still the three from before: the locked file stayed in place.
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("history.sqlite.corrupt-*")}).size(), 3);
        QVERIFY2(store.open(path, &error), qPrintable(error));
        // The sample written into the fresh database is still there.
        QCOMPARE(store.servers(), QStringList{"db1"});
    }

    // Retention through another connection: ids are never given again, and the writer's
    // cached statement ids do not outlive the rows.
    void recorderIdentityIsKeptWithTheFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        HistoryStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        const QString first = store.connection().recorderUuid();
        // A new file gets a valid UUID on its first open.
        QVERIFY(!QUuid::fromString(first).isNull());
        store.close();
        QVERIFY2(store.open(path, &error), qPrintable(error));
        QCOMPARE(store.connection().recorderUuid(), first);
        HistoryStore reader;
        QVERIFY2(reader.openReadOnly(path, &error), qPrintable(error));
        // A read-only connection sees the same UUID, so it is stored in the file.
        QCOMPARE(reader.connection().recorderUuid(), first);
        store.close();
        reader.close();
        // A file made anew (the old one damaged and moved aside) is a new recorder.
        QVERIFY(QFile::rename(path, path + QStringLiteral(".aside")));
        QVERIFY2(store.open(path, &error), qPrintable(error));
        QVERIFY(!store.connection().recorderUuid().isEmpty());
        QVERIFY(store.connection().recorderUuid() != first);
    }

    // Age retention waits for the outbox; what was sent or set aside goes as before.
    void versionTwoFileKeepsEveryIncident()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        {
            // The version-2 file is built from a SQL dump through a separate named connection,
            // which is closed and removed before the store opens the file.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("v2"));
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QFile dump(QStringLiteral(MORVANE_TEST_DATA_DIR "/history-v2.sql"));
            QVERIFY(dump.open(QIODevice::ReadOnly));
            // The dump is split at each semicolon followed by a newline; blank pieces are skipped,
            // and any other failing piece is printed.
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
        // Even a read-only open raises user_version to the current schema version.
        QCOMPARE(scalar(path, QStringLiteral("pragma user_version")).toInt(), historyschema::version);
        const QDateTime from(QDate(2026, 11, 20), QTime(8, 0), Qt::UTC);
        const QVector<IncidentSummary> list = store.incidents(from, from.addDays(1));
        QStringList seen;
        // One line per incident: id, server, head spid, head statement and state, where open wins
        // over end-unknown.
        for (const IncidentSummary &s : list)
            seen << QStringLiteral("%1 %2 head %3 %4 %5").arg(s.id).arg(s.server).arg(s.headSpid).arg(s.headStatement)
                        .arg(s.open ? "open" : s.endUnknown ? "unknown" : "ended");
        QCOMPARE(seen, (QStringList{"1 db1.example:1433 head 52 begin tran update 订单 set 状态 = 3 where 订单号 = 1001 ended",
                                    "2 db2.example:1433 head 70 truncate table stage open"}));
        const std::optional<Incident> first = store.incident(list.first().id);
        QVERIFY(first);
        QCOMPARE(first->sessions.size(), 5);
        QCOMPARE(first->heads.size(), 2);
        // After the upgrade, the first incident still has five sessions, two heads and a
        // five-session peak chain.
        QCOMPARE(first->peakChain.size(), 5);
        QVERIFY(first->session(53, QDateTime(QDate(2026, 11, 20), QTime(8, 0), Qt::UTC)));
        QCOMPARE(first->object(), QStringLiteral("ERP.dbo.订单 (PK_订单) 键"));
    }

    // Two chains at once are two incidents, each with its own head, sessions and chain;
    // when they join, the younger ends as joined into the older, which goes on.
};

QTEST_GUILESS_MAIN(TstHistoryStore)
#include "tst_historystore.moc"
