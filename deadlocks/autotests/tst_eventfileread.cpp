#include "connection.h"
#include "deadlock.h"
#include "eventfileread.h"
#include "settings.h"
#include "standinserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>
#include <QTimeZone>

namespace {

const QString folder = QStringLiteral("C:\\XE\\Log\\");

// A deadlock report with a unique statement, so that each has an identity of its own.
QJsonObject deadlock(const QString &tag, const QString &time)
{
    // The tag goes into p1's input buffer, and that text is the only difference between deadlocks,
    // so tags() can read it back after "select '". Victim p1 waits for S on a key that p2 holds in
    // X.
    const QString xml = QStringLiteral(
        "<deadlock><victim-list><victimProcess id=\"p1\"/></victim-list><process-list>"
        "<process id=\"p1\" spid=\"54\" ecid=\"0\"><inputbuf>select '%1'</inputbuf></process>"
        "<process id=\"p2\" spid=\"55\" ecid=\"0\"><inputbuf>select 2</inputbuf></process></process-list>"
        "<resource-list><keylock hobtid=\"1\" dbid=\"5\" objectname=\"ERP.dbo.t\" id=\"k\" mode=\"X\">"
        "<owner-list><owner id=\"p2\" mode=\"X\"/></owner-list><waiter-list><waiter id=\"p1\" mode=\"S\" requestType=\"wait\"/></waiter-list>"
        "</keylock></resource-list></deadlock>").arg(tag);
    // The xml_deadlock_report name makes the reader count this event as a deadlock.
    return {{"name", "xml_deadlock_report"}, {"timestamp", time}, {"deadlock_xml", xml}};
}

// A wait of 35000 ms. In fileA only the LCK_M_X wait shows up in the expected tags, so the
// PAGEIOLATCH_SH one is expected to be left out.
QJsonObject wait(const QString &type, const QString &time)
{
    return {{"name", "wait_info"}, {"timestamp", time}, {"wait_type", type}, {"duration", 35000}, {"session_id", 60},
            {"sql_text", "update t set a = 1"}};
}

// An event of another name, which the expected tag lists show is skipped.
QJsonObject other(const QString &time)
{
    return {{"name", "sp_server_diagnostics_component_result"}, {"timestamp", time}};
}

// Buffer offsets are what the cursor records: after fileB the cursor stands at offset 5120 with
// taken 2, the two events of that buffer.
QJsonObject buffer(qint64 offset, const QJsonArray &events)
{
    return {{"offset", offset}, {"events", events}};
}

QJsonObject file(const QString &name, const QJsonArray &buffers)
{
    return {{"name", name}, {"buffers", buffers}};
}

// Health keys are kept except folder and files, which the scenario always sets. Login keys overlay
// the Settings credentials, which lets a row switch rights off. The version defaults to 16.
QByteArray scenario(const QJsonArray &files, const QJsonObject &health = {}, int version = 16,
                    const QJsonObject &login = {})
{
    QJsonObject h = health;
    h.insert("folder", folder);
    h.insert("files", files);
    QJsonObject l{{"user", Settings().user}, {"password", Settings().password}};
    for (auto it = login.begin(); it != login.end(); ++it)
        l.insert(it.key(), it.value());
    const QJsonObject root{{"logins", QJsonArray{l}}, {"server", QJsonObject{{"version", version}}}, {"system_health", h}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// The files of one moment of a server whose event files roll over: A, then B, C, D.
const QJsonObject fileA = file("system_health_0_1.xel",
                               {buffer(5120, {deadlock("a1", "2026-12-13T01:00:00.000Z"), other("2026-12-13T01:00:01.000Z")}),
                                buffer(9216, {wait("LCK_M_X", "2026-12-13T01:01:00.000Z"),
                                              wait("PAGEIOLATCH_SH", "2026-12-13T01:01:01.000Z")})});
// fileB and fileBLonger share a name. The longer one adds a buffer at 9216, so a cursor standing
// at 5120 with taken 2 finds only b3 as new there, because the other event before b3 is skipped.
const QJsonObject fileB = file("system_health_0_2.xel",
                               {buffer(5120, {deadlock("b1", "2026-12-13T02:00:00.000Z"), deadlock("b2", "2026-12-13T02:00:00.500Z")})});
const QJsonObject fileBLonger = file("system_health_0_2.xel",
                                     {buffer(5120, {deadlock("b1", "2026-12-13T02:00:00.000Z"), deadlock("b2", "2026-12-13T02:00:00.500Z")}),
                                      buffer(9216, {other("2026-12-13T02:10:00.000Z"), deadlock("b3", "2026-12-13T02:10:00.100Z")})});
const QJsonObject fileC = file("system_health_0_3.xel", {buffer(5120, {deadlock("c1", "2026-12-13T03:00:00.000Z")})});
const QJsonObject fileD = file("system_health_0_4.xel", {buffer(5120, {deadlock("d1", "2026-12-13T04:00:00.000Z"), other("2026-12-13T04:00:00.100Z")})});

// Both setServerAddress and open return a truthy value on failure. Either failure yields a default
// EventRead, so the calling test fails on its comparisons instead of here.
EventRead readFrom(StandinServer &server, const EventCursor &cursor)
{
    Connection cn;
    if (cn.setServerAddress(server.address()) || cn.open())
        return {};
    return readServerEvents(cn, cursor);
}

// Lock waits become "wait". A deadlock becomes the two characters after "select '", for example
// "a1".
QStringList tags(const EventRead &read)
{
    QStringList out;
    for (const ServerEvent &e : read.events) {
        const int at = e.data.indexOf("select '");
        out << (e.kind == ServerEvent::LockWait ? QStringLiteral("wait") : e.data.mid(at + 8, 2));
    }
    return out;
}

} // namespace

// Every slot starts its own StandinServer, so no state carries over between tests.
class TestEventFileRead : public QObject
{
    Q_OBJECT
private slots:
    void cursorAcrossOffsetsAndRollover();
    void sources_data();
    void sources();
    void firstReadBoundedToTheNewestFile();
    void serverClockComesWithTheRead();
    void demoHasDeadlocksAndWaits();
};

// Starting from an empty cursor with FirstRead::NewestFile, only fileB is read: a1 and the wait in
// fileA never come. The path names that file instead of the pattern.
void TestEventFileRead::firstReadBoundedToTheNewestFile()
{
    StandinServer server;
    QVERIFY(server.startWithJson(scenario({fileA, fileB})));
    Connection cn;
    QVERIFY(!cn.setServerAddress(server.address()) && !cn.open());
    const EventRead first = readServerEvents(cn, {}, FirstRead::NewestFile);
    QCOMPARE(first.source, EventRead::EventFile);
    QCOMPARE(first.path, folder + "system_health_0_2.xel");
    QCOMPARE(tags(first), (QStringList{"b1", "b2"}));
    QCOMPARE(first.cursor.file, folder + "system_health_0_2.xel");
    // From there on the cursor goes on through every file as before.
    const EventRead idle = readServerEvents(cn, first.cursor, FirstRead::NewestFile);
    QVERIFY(idle.events.isEmpty() && !idle.restarted);
    QCOMPARE(idle.path, folder + "system_health*.xel");
}

void TestEventFileRead::serverClockComesWithTheRead()
{
    StandinServer server;
    // A clock_offset of -120 puts the server clock 120 seconds behind. The check allows one second
    // of slack on each side of the local read window.
    QVERIFY(server.startWithJson(scenario({fileA}, {{"clock_offset", -120}})));
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const EventRead read = readFrom(server, {});
    const QDateTime after = QDateTime::currentDateTimeUtc();
    QVERIFY(read.serverTime.isValid());
    QVERIFY2(read.serverTime >= before.addSecs(-121) && read.serverTime <= after.addSecs(-119),
             qPrintable(read.serverTime.toString(Qt::ISODateWithMs)));
}

// keep() plays a caller that stores events by identity, recording each new one's tag once. seen
// therefore shows what a caller would have stored across all reads.
void TestEventFileRead::cursorAcrossOffsetsAndRollover()
{
    QSet<QString> stored;
    QStringList seen;
    const auto keep = [&](const EventRead &read) {
        for (const ServerEvent &e : read.events)
            if (!stored.contains(e.identity)) {
                stored.insert(e.identity);
                // The single event is wrapped in an EventRead so that tags() can label it.
                seen << tags(EventRead{EventRead::EventFile, {e}}).value(0);
            }
    };
    StandinServer server;
    QVERIFY(server.startWithJson(scenario({fileA, fileB})));
    EventRead first = readFrom(server, {});
    QCOMPARE(first.source, EventRead::EventFile);
    QCOMPARE(first.path, folder + "system_health*.xel");
    // The other events and the PAGEIOLATCH_SH wait are dropped, leaving a1, wait, b1, b2 in file
    // order.
    QCOMPARE(tags(first), (QStringList{"a1", "wait", "b1", "b2"}));
    // The cursor ends on the last buffer read: fileB at 5120, after both of its events.
    QCOMPARE(first.cursor.file, folder + "system_health_0_2.xel");
    QCOMPARE(first.cursor.offset, 5120);
    QCOMPARE(first.cursor.taken, 2);
    // events[1] is the LCK_M_X wait, and its time is its timestamp taken as UTC.
    QCOMPARE(first.events[1].time, QDateTime(QDate(2026, 12, 13), QTime(1, 1), Qt::UTC));
    keep(first);

    // Nothing new: nothing comes, and the cursor stays.
    const EventRead idle = readFrom(server, first.cursor);
    QVERIFY(idle.events.isEmpty());
    QCOMPARE(idle.cursor.offset, first.cursor.offset);
    QVERIFY(!idle.restarted);

    // A rolled away, B grew, C started: only what is new.
    server.stop();
    QVERIFY(server.startWithJson(scenario({fileBLonger, fileC})));
    // From fileB at 5120 with taken 2, b1 and b2 are passed over, the new buffer gives b3, and
    // fileC gives c1.
    const EventRead second = readFrom(server, first.cursor);
    QVERIFY(!second.restarted);
    QCOMPARE(tags(second), (QStringList{"b3", "c1"}));
    keep(second);

    // B rolled away under a cursor still standing in it (saved by a run that stopped
    // before it kept the second read's): the read starts from the oldest file again and
    // what was stored already is known by its identity.
    server.stop();
    QVERIFY(server.startWithJson(scenario({fileC, fileD})));
    // The cursor names a file that is no longer there, so the reader restarts, gives a reason and
    // reads fileC and fileD whole.
    const EventRead third = readFrom(server, first.cursor);
    QVERIFY(third.restarted);
    QVERIFY(!third.reason.isEmpty());
    QCOMPARE(tags(third), (QStringList{"c1", "d1"}));
    QCOMPARE(third.cursor.file, folder + "system_health_0_4.xel");
    keep(third);
    // c1 came twice, in the second and in the third read, yet appears once because keep() goes by
    // identity.
    QCOMPARE(seen, (QStringList{"a1", "wait", "b1", "b2", "b3", "c1", "d1"}));
}

// Columns: the scenario JSON, the expected source as an int, the number of events, and a fragment
// the reason must contain. An empty fragment means the reason must be empty.
void TestEventFileRead::sources_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("source");
    QTest::addColumn<int>("events");
    QTest::addColumn<QString>("reasonPart");
    const QJsonArray files{fileA};
    // Version 13 gives rows without timestamp_utc. sources() still requires every event time to be
    // valid, so the time has to come from the event itself.
    QTest::newRow("2016: no timestamp_utc, time from the event")
        << scenario(files, {}, 13) << int(EventRead::EventFile) << 2 << "";
    // Two events here means a1 and the LCK_M_X wait of fileA, the same as in the file-based rows.
    QTest::newRow("ring buffer only") << scenario(files, {{"target", "ring_buffer"}}) << int(EventRead::RingBuffer) << 2
                                      << "环形缓冲区";
    QTest::newRow("session stopped") << scenario(files, {{"target", "none"}}) << int(EventRead::NotRunning) << 0
                                     << "未运行";
    QTest::newRow("Azure SQL Database") << scenario(files, {{"engine_edition", 5}}) << int(EventRead::AzureSqlDatabase)
                                        << 0 << "Azure";
    QTest::newRow("managed instance: through the blobs' URL")
        << scenario(files, {{"engine_edition", 8}, {"blob_storage", true}}) << int(EventRead::EventFile) << 2 << "";
    QTest::newRow("managed instance naming no URL: the ring buffer")
        << scenario(files, {{"engine_edition", 8}, {"blob_storage", true}, {"file_name_shown", false}})
        << int(EventRead::RingBuffer) << 2 << "托管实例";
    QTest::newRow("a local pattern refused with 40538: the ring buffer")
        << scenario(files, {{"blob_storage", true}, {"file_name_shown", false}}) << int(EventRead::RingBuffer) << 2
        << "40538";
    // On version 15, lacking VIEW SERVER STATE fails the read. On version 16 the row below shows
    // VIEW SERVER PERFORMANCE STATE is enough.
    QTest::newRow("no VIEW SERVER STATE") << scenario(files, {}, 15, {{"view_server_state", false}})
                                          << int(EventRead::Failed) << 0 << "VIEW SERVER STATE";
    QTest::newRow("2022: VIEW SERVER PERFORMANCE STATE is enough")
        << scenario(files, {}, 16, {{"view_server_state", false}, {"view_server_performance_state", true}})
        << int(EventRead::EventFile) << 2 << "";
    QTest::newRow("2022 without either right")
        << scenario(files, {}, 16, {{"view_server_state", false}}) << int(EventRead::Failed) << 0
        << "VIEW SERVER PERFORMANCE STATE";
}

void TestEventFileRead::sources()
{
    QFETCH(QByteArray, json);
    QFETCH(int, source);
    QFETCH(int, events);
    QFETCH(QString, reasonPart);
    StandinServer server;
    QVERIFY(server.startWithJson(json));
    // Every row reads from an empty cursor, so the whole of fileA is in play.
    const EventRead read = readFrom(server, {});
    QCOMPARE(int(read.source), source);
    QCOMPARE(read.events.size(), events);
    if (reasonPart.isEmpty())
        QVERIFY2(read.reason.isEmpty(), qPrintable(read.reason));
    else
        QVERIFY2(read.reason.contains(reasonPart), qPrintable(read.reason));
    for (const ServerEvent &e : read.events)
        QVERIFY(e.time.isValid());
    // Only the row tagged "managed instance:" matches. The "managed instance naming no URL" row
    // does not, because its tag has no colon at that point.
    if (QByteArray(QTest::currentDataTag()).startsWith("managed instance:"))
        QCOMPARE(read.path, QStringLiteral("https://morvanestandin.blob.core.windows.net/xel/system_health"));
}

void TestEventFileRead::demoHasDeadlocksAndWaits()
{
    StandinServer server;
    // The demo server brings its own data instead of a JSON scenario.
    QVERIFY(server.start(QStringLiteral("--demo")));
    const EventRead read = readFrom(server, {});
    QCOMPARE(read.source, EventRead::EventFile);
    int deadlocks = 0, waits = 0;
    // Dated hours before the stand-in started, so that a day's range shows them any day.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const ServerEvent &e : read.events) {
        QVERIFY2(e.time > now.addDays(-1) && e.time < now, qPrintable(e.time.toString(Qt::ISODate)));
        // Any event that is not a deadlock is taken as a lock wait, and it must parse as an LCK_M_
        // wait of more than 30000 ms.
        if (e.kind == ServerEvent::Deadlock) {
            const Parsed<Deadlock> d = parseDeadlock(e.data);
            QVERIFY2(d.value, qPrintable(d.reason));
            ++deadlocks;
        } else {
            const Parsed<LockWait> w = parseLockWait(e.data);
            QVERIFY2(w.value && w.value->waitType.startsWith("LCK_M_") && w.value->durationMs > 30000, qPrintable(w.reason));
            ++waits;
        }
    }
    QCOMPARE(deadlocks, 5);
    QCOMPARE(waits, 2);
}

QTEST_GUILESS_MAIN(TestEventFileRead)
#include "tst_eventfileread.moc"
