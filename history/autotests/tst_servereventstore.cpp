/*
 * Runs the servers' event store through a HistoryStore opened on a throwaway SQLite file in a
 * temporary folder. Each test builds deadlock events with the local helper and adds them per
 * server, with or without a read cursor. It then checks what add reports as kept, the stored
 * cursor, the events read back by window and server, and the outbox queue. Duplicates are made by
 * reusing an identity.
 */
#include "historysamples.h"
#include "historystore.h"

#include <QTemporaryDir>
#include <QTest>

using namespace historytest;

namespace {

// Builds a deadlock event whose signature and XML carry the identity, so events of one identity
// are equal field for field and the XML shows which one came back; the victims text mixes in
// non-ASCII characters to check they survive storage.
StoredServerEvent deadlock(const QString &identity, int seconds)
{
    StoredServerEvent e;
    e.kind = StoredServerEvent::Deadlock;
    e.time = at(seconds);
    e.identity = identity;
    e.signature = QStringLiteral("sig-") + identity;
    e.victims = QStringLiteral("app / 订单服务");
    e.xml = QStringLiteral("<deadlock><!-- %1 --></deadlock>").arg(identity);
    return e;
}

} // namespace

// The servers' events through their own store: kept once by identity, with the cursor of
// the read that found them, read back with or without their XML, and queued for a
// forwarder when the outbox is on.
class TstServerEventStore : public QObject
{
    Q_OBJECT

private slots:
    void keepsEachEventOnceWithItsCursor()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QString error;
        QVERIFY2(store.open(dir.filePath(QStringLiteral("h.sqlite")), &error), qPrintable(error));
        ServerEventStore &events = store.events();
        // A server with nothing stored yet has no cursor.
        QVERIFY(!events.cursor(QStringLiteral("db1")));

        QVector<int> added;
        QVERIFY2(events.add(QStringLiteral("db1"), {deadlock("a", 10), deadlock("b", 20)},
                            StoredEventCursor{QStringLiteral("system_health_0.xel"), 4096, 2}, &added, &error),
                 qPrintable(error));
        // `added` holds indexes into the list passed in, not row ids: both events are new, so 0
        // and 1.
        QCOMPARE(added, QVector<int>({0, 1}));
        // A read that finds one of them again keeps only the new one, and moves the cursor.
        QVERIFY2(events.add(QStringLiteral("db1"), {deadlock("b", 20), deadlock("c", 30)},
                            StoredEventCursor{QStringLiteral("system_health_1.xel"), 512, 1}, &added, &error),
                 qPrintable(error));
        // Index 1 is "c"; "b" at index 0 was already kept for db1.
        QCOMPARE(added, QVector<int>({1}));
        const std::optional<StoredEventCursor> cursor = events.cursor(QStringLiteral("db1"));
        QVERIFY(cursor);
        QCOMPARE(cursor->file, QStringLiteral("system_health_1.xel"));
        QCOMPARE(cursor->offset, qint64(512));
        QCOMPARE(cursor->taken, 1);
        // The same identity on another server is another event.
        QVERIFY2(events.add(QStringLiteral("db2"), {deadlock("a", 10)}, std::nullopt, &added, &error), qPrintable(error));
        QCOMPARE(added, QVector<int>({0}));
        // Passing no cursor stores none for that server.
        QVERIFY(!events.cursor(QStringLiteral("db2")));

        // Filtered by window and server: db1 holds a, b and c, returned in time order, and the XML
        // is left out unless asked for.
        const QVector<StoredServerEvent> all = events.events(at(0), at(60), QStringLiteral("db1"));
        QCOMPARE(all.size(), 3);
        QCOMPARE(all.at(0).identity, QStringLiteral("a"));
        QCOMPARE(all.at(2).identity, QStringLiteral("c"));
        QCOMPARE(all.at(0).victims, QStringLiteral("app / 订单服务"));
        QVERIFY(all.at(0).xml.isEmpty());
        // An empty server name reads every server; the window starting at at(15) leaves out both
        // events made at 10, db1's and db2's, leaving b and c.
        const QVector<StoredServerEvent> withXml = events.events(at(15), at(60), QString(), true);
        QCOMPARE(withXml.size(), 2);
        QCOMPARE(withXml.at(0).xml, deadlock("b", 20).xml);
        // All four rows: three on db1 and one on db2.
        QCOMPARE(events.events(at(0), at(60)).size(), 4);
    }

    void readOnlyFileRefusesEvents()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.sqlite"));
        QString error;
        {
            // Scoped so the file exists with its schema and is closed before the read-only open.
            HistoryStore writer;
            QVERIFY2(writer.open(path, &error), qPrintable(error));
        }
        HistoryStore reader;
        QVERIFY2(reader.openReadOnly(path, &error), qPrintable(error));
        // Pre-filled so the check below shows add clears `added` even when it fails.
        QVector<int> added{7};
        QVERIFY(!reader.events().add(QStringLiteral("db1"), {deadlock("a", 10)}, std::nullopt, &added, &error));
        QVERIFY(added.isEmpty());
        QVERIFY(!error.isEmpty());
    }

    void queuedEventsReachTheForwarderWithTheirXml()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QString error;
        QVERIFY2(store.open(dir.filePath(QStringLiteral("h.sqlite")), &error), qPrintable(error));
        QVector<int> added;
        // Kept before the outbox was on: never queued.
        QVERIFY2(store.events().add(QStringLiteral("db1"), {deadlock("before", 5)}, std::nullopt, &added, &error),
                 qPrintable(error));
        store.outbox().setEnabled(true);
        // "before" is already kept, so only "a" is new, and only new events enter the outbox.
        QVERIFY2(store.events().add(QStringLiteral("db1"), {deadlock("a", 10), deadlock("before", 5)}, std::nullopt, &added,
                                    &error),
                 qPrintable(error));
        QCOMPARE(store.outbox().backlog(), qint64(1));
        OutboxBatch batch;
        QVERIFY2(store.outbox().read(10, &batch, &error), qPrintable(error));
        QCOMPARE(batch.events.size(), 1);
        QCOMPARE(batch.events.at(0).identity, QStringLiteral("a"));
        QCOMPARE(batch.events.at(0).server, QStringLiteral("db1"));
        QCOMPARE(batch.events.at(0).xml, deadlock("a", 10).xml);
        // Marking the batch sent empties the backlog.
        QVERIFY2(store.outbox().markSent(batch, &error), qPrintable(error));
        QCOMPARE(store.outbox().backlog(), qint64(0));
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TstServerEventStore)
#include "tst_servereventstore.moc"
