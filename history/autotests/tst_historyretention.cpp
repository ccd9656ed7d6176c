/*
 * Tests HistoryStore's two retention passes: removal by age through removeBefore and removal by
 * file size through trimToSize. Incidents come from samples fed through an IncidentTracker into
 * the store with writeAll, and deadlocks are added directly as server events. Each test reads back
 * incidents, timelines, outbox counts and retainedSince to see what was removed and what survived.
 */
#include "historysamples.h"
#include "historystore.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace historytest;

// Retention by age and by size.
class TstHistoryRetention : public QObject
{
    Q_OBJECT

private slots:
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
            // A second connection on the same file does the removal and is closed before writing
            // resumes, so the first store's writer goes on after rows were deleted behind its
            // back.
            QCOMPARE(retention.retention().removeBefore(at(3600)), 1);
        }
        BlockingSample other = sample("db1", 10, 1, "乙");
        other.sessions[0].statement = QStringLiteral("update 另一个表 set x = 1");
        other.derive();
        QVERIFY2(writeAll(&store, &tracker, {other, sample("db1", 15, 2, "甲"), sample("db1", 20, 0)}, &error),
                 qPrintable(error));
        const QVector<IncidentSummary> after = store.incidents(at(-60), at(3600));
        QCOMPARE(after.size(), 1);
        // The new incident's larger id shows that ids are not handed out again after their rows
        // are gone.
        QVERIFY(after.first().id > before.first().id);
        QCOMPARE(after.first().headStatement, QStringLiteral("update 另一个表 set x = 1"));
        const std::optional<Incident> in = store.incident(after.first().id);
        QVERIFY(in);
        // Session 52 lists both the edited statement and the one the later samples carry, so
        // statement text written after the removal reads back.
        QCOMPARE(in->session(52, at(-3600))->statements,
                 (QStringList{"update 另一个表 set x = 1", "begin tran update 库存 set 数量 = 0"}));
    }

    // A recorder killed with an incident open: the next writer for that server closes it,
    // its end unknown, at its last sample; other servers' stay open.
    void retentionKeepsWhatIsUnsent()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QString error;
        QVERIFY2(store.open(dir.filePath(QStringLiteral("history.sqlite")), &error), qPrintable(error));
        // Enabled before writing, so the five samples and their incidents queue at least five
        // items.
        store.outbox().setEnabled(true);
        IncidentTracker tracker(5);
        QVERIFY2(writeAll(&store, &tracker,
                          {sample(QStringLiteral("db1"), 0, 1), sample(QStringLiteral("db1"), 5, 2),
                           sample(QStringLiteral("db1"), 10, 0), sample(QStringLiteral("db2"), 20, 1),
                           sample(QStringLiteral("db2"), 25, 0)},
                          &error),
                 qPrintable(error));
        const qint64 queued = store.outbox().backlog();
        QVERIFY(queued >= 5);
        // Nothing is removed while the two ended incidents still have queued items, and the queue
        // itself is left untouched.
        QCOMPARE(store.retention().removeBefore(at(3600)), 0);
        QCOMPARE(store.incidents(at(-10), at(100)).size(), 2);
        QCOMPARE(store.outbox().backlog(), queued);

        OutboxBatch batch;
        QVERIFY2(store.outbox().read(1, &batch, &error), qPrintable(error));
        // The one item read first is set aside rather than sent; the final removal of both
        // incidents shows that set-aside items no longer hold retention back.
        QVERIFY2(store.outbox().setAside(batch, QStringLiteral("refused"), &error), qPrintable(error));
        QVERIFY2(store.outbox().read(1000, &batch, &error), qPrintable(error));
        // A limit of 1000 exceeds the backlog, so this read takes every remaining item.
        QCOMPARE(batch.items.size(), queued - 1);
        QVERIFY2(store.outbox().markSent(batch, &error), qPrintable(error));
        QCOMPARE(store.outbox().backlog(), 0);
        QCOMPARE(store.outbox().setAsideCount(), 1);
        QCOMPARE(store.retention().removeBefore(at(3600)), 2);
        QVERIFY(store.incidents(at(-10), at(100)).isEmpty());
        QVERIFY(store.timeline(at(-10), at(100), QStringLiteral("db1")).isEmpty());
    }

    void sizeBoundedRetentionRemovesTheOldestFirst()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite"));
        HistoryStore store;
        QString error;
        QVERIFY2(store.open(path, &error), qPrintable(error));
        IncidentTracker tracker(5);
        QVERIFY(store.writer().beginBulk());
        for (int i = 0; i < 400; ++i) {
            BlockingSample s = sample(QStringLiteral("db1"), 20 * i, 30);
            // Each incident gets its own padded statement, made unique by the table number, so
            // texts cannot be shared and the file grows with every incident.
            for (SampledSession &x : s.sessions)
                x.statement = QStringLiteral("update t%1 set x = %2").arg(i).arg(QString(400, QChar(u'a' + i % 20)));
            s.derive();
            QVERIFY2(writeAll(&store, &tracker, {s, sample("db1", 20 * i + 5, 0)}, &error), qPrintable(error));
        }
        QVERIFY(store.writer().endBulk());
        // The checkpoint moves the WAL into the main file, so the file size reflects all the data,
        // both here and after trimming.
        QVERIFY(store.connection().checkpoint());
        const qint64 before = QFileInfo(path).size();
        QCOMPARE(store.incidents(at(-60), at(20000)).size(), 400);
        // No trim has happened yet, so there is no cut-off time.
        QVERIFY(!store.retainedSince().isValid());

        // Half the measured size, so trimming must remove part of the incidents to fit.
        const qint64 limit = before / 2;
        const int removed = store.retention().trimToSize(limit);
        QVERIFY2(removed > 0, qPrintable(QString::number(removed)));
        QVERIFY(store.connection().checkpoint());
        const QVector<IncidentSummary> kept = store.incidents(at(-60), at(20000));
        QCOMPARE(kept.size(), 400 - removed);
        QCOMPARE(kept.last().first, at(20 * 399)); // the newest stays
        // The cut-off lies after the first incident and no later than the oldest kept incident's
        // end.
        QVERIFY(store.retainedSince() > at(0));
        QVERIFY(store.retainedSince() <= kept.first().last);
        QVERIFY2(QFileInfo(path).size() <= limit, qPrintable(QStringLiteral("%1 > %2").arg(QFileInfo(path).size()).arg(limit)));
        // The oldest survivor still has all 31 of its sessions, so incidents go whole, not in
        // parts.
        QCOMPARE(store.incident(kept.first().id)->sessions.size(), 31);

        HistoryStore reader;
        // A read-only connection reports the same cut-off, so it is kept in the file, not in the
        // writing connection.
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
        // A fixed seed keeps the noise, and with it the file size, the same on every run.
        QRandomGenerator random(7);
        QVector<StoredServerEvent> events;
        for (int i = 0; i < 300; ++i) {
            StoredServerEvent e;
            e.server = QStringLiteral("db1");
            e.time = at(60 * i);
            e.identity = QString::number(i);
            // 8192 random bytes become 16384 hex characters per event, so deadlock XML makes up
            // most of the file.
            QByteArray noise(8192, Qt::Uninitialized);
            // fillRange writes noise.size() / 4 = 2048 32-bit words, filling all 8192 bytes.
            random.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
            e.xml = QStringLiteral("<deadlock>%1</deadlock>").arg(QString::fromLatin1(noise.toHex()));
            events << e;
        }
        QVector<int> added;
        QVERIFY2(store.events().add(QStringLiteral("db1"), events, std::nullopt, &added, &error), qPrintable(error));
        QCOMPARE(added.size(), 300);
        QVERIFY(store.connection().checkpoint());
        const qint64 limit = QFileInfo(path).size() / 2;
        QVERIFY(store.retention().trimToSize(limit) > 0);
        QVERIFY(store.connection().checkpoint());
        QVERIFY2(QFileInfo(path).size() <= limit, qPrintable(QStringLiteral("%1 > %2").arg(QFileInfo(path).size()).arg(limit)));
        const QVector<StoredServerEvent> kept = store.serverEvents(at(-60), at(60 * 300));
        // Some events go but not all, and the newest survives, so deadlocks are removed oldest
        // first.
        QVERIFY(!kept.isEmpty() && kept.size() < 300);
        QCOMPARE(kept.last().identity, QStringLiteral("299")); // the newest stay
        // Removing events alone also sets the cut-off time.
        QVERIFY(store.retainedSince().isValid());
    }
};

QTEST_GUILESS_MAIN(TstHistoryRetention)
#include "tst_historyretention.moc"
