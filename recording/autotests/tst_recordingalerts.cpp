/*
 * Runs the `morvane` recorder as a child process against a scripted `StandinServer` and checks
 * what it produces. Some tests step the server through numbered phases with `nextPhase()`. They
 * wait on the recorder's standard output and on the server's sample count before each step, so
 * every phase is seen before the next one starts. After stopping the recorder with `terminate()`,
 * each test reads what the alert program wrote to `<script>.out` and queries the history, either
 * through `m_run.history()` or, in one test, through `HistoryStore` and SQLite directly. The
 * shared `m_run` gives each test its own state path, starts the recorder and runs its history
 * command.
 */
#include "desktopnotifier.h"
#include "historystore.h"
#include "recorderrun.h"
#include "standinserver.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <unistd.h>

// `morvane --record` against the stand-in's scripted incident (tests/data/incident-phases.json),
// one phase per SIGUSR1: the alerts its command is given, quiet hours, the deadlocks the
// server kept, and what `--history` then shows.
class TstRecordingAlerts : public QObject
{
    Q_OBJECT

    RecorderRun m_run;

private slots:
    // Walks seven phases of one script: a chain whose head moves, a chain that raises an alert, a
    // server stop and a return. It then checks the alert lines, the two incidents, the heads, the
    // tree and the top ranking.
    void scriptedIncidentAlertsAndHistory()
    {
        StandinServer standin;
        QString error;
        // On failure the server's own error text becomes the failure message.
        QVERIFY2(standin.start(QStringLiteral("incident-phases.json"), &error), qPrintable(error));
        const QString state = m_run.path(QStringLiteral("scripted"));
        const QString alertScript = m_run.path(QStringLiteral("alert.sh"));
        // The checks further down read `alertScript + ".out"` for one JSON line per alert event,
        // which is what this script is expected to write.
        QVERIFY(RecorderRun::writeAlertScript(alertScript));
        QProcess recorder;
        QVERIFY(m_run.startRecorder(&recorder, state, alertScript, standin.address()));
        QByteArray out;
        // Two samples of phase 0 come before the first change, so the chain that appears in phase
        // 1 is seen against a sample taken before it.
        QVERIFY(RecorderRun::waitSamples(standin, 2));

        const QDateTime appeared = QDateTime::currentDateTime();
        QCOMPARE(standin.nextPhase(), 1); // 52 blocks 53
        QVERIFY2(RecorderRun::waitOutput(recorder, &out, QStringLiteral("阻塞开始")), out.constData());
        QCOMPARE(standin.nextPhase(), 2); // 52 blocks 53 and 54
        // Phases 2 and 3 print nothing new, so waiting for two samples is the only way to be sure
        // each one was recorded.
        QVERIFY(RecorderRun::waitSamples(standin, 2));
        QCOMPARE(standin.nextPhase(), 3); // 52 has ended: 53 blocks 54
        QVERIFY(RecorderRun::waitSamples(standin, 2));
        // The shown end of the first incident is compared with this time, within 2 s.
        const QDateTime ended = QDateTime::currentDateTime();
        QCOMPARE(standin.nextPhase(), 4); // nothing blocks
        QVERIFY2(RecorderRun::waitOutput(recorder, &out, QStringLiteral("阻塞结束")), out.constData());
        // Phases 1 to 3 change who blocks and who heads the chain, but they stay one incident.
        // Only one start line appears for the three phases.
        QCOMPARE(QString::fromUtf8(out).count(QStringLiteral("阻塞开始")), 1);

        QCOMPARE(standin.nextPhase(), 5); // 55 blocks 56, waiting 35 s: the alert's rule holds
        QVERIFY2(RecorderRun::waitOutput(recorder, &out, QStringLiteral("告警")), out.constData());
        QCOMPARE(standin.nextPhase(), 6); // the server stops
        // Losing the server closes the open incident with its end unknown; the next wait expects
        // the cleared message for that alert.
        QVERIFY2(RecorderRun::waitOutput(recorder, &out, QStringLiteral("结束时间未知")), out.constData());
        QVERIFY2(RecorderRun::waitOutput(recorder, &out, QStringLiteral("已解除")), out.constData());
        QCOMPARE(standin.nextPhase(), 7); // back, nothing blocks
        // One sample after the return shows the recorder sampling again before it is stopped.
        QVERIFY(RecorderRun::waitSamples(standin, 1));
        // `terminate()` sends SIGTERM, and the checks below require a normal exit with code 0
        // rather than a crash or a kill.
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
        QCOMPARE(recorder.exitCode(), 0);

        // One alert, then one cleared, each a JSON line naming the server.
        QFile alerts(alertScript + QStringLiteral(".out"));
        // Retries until the default timeout, so the check does not depend on when the last alert
        // program run finishes writing.
        QTRY_VERIFY(alerts.exists());
        QVERIFY(alerts.open(QIODevice::ReadOnly));
        // `trimmed()` drops the final newline, so `split` yields exactly one element per written
        // line.
        const QList<QByteArray> lines = alerts.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QStringList events;
        for (const QByteArray &line : lines) {
            QJsonParseError parseError;
            const QJsonObject o = QJsonDocument::fromJson(line, &parseError).object();
            QCOMPARE(parseError.error, QJsonParseError::NoError);
            events << o.value(QStringLiteral("event")).toString();
            // The cleared line carries the same rule and incident as the alert it clears.
            QCOMPARE(o.value(QStringLiteral("rule")).toString(), QStringLiteral("longest")); // one victim, 35 s
            QCOMPARE(o.value(QStringLiteral("incident")).toObject().value(QStringLiteral("server")).toString(), standin.address());
            QCOMPARE(o.value(QStringLiteral("incident")).toObject().value(QStringLiteral("head")).toObject()
                         .value(QStringLiteral("program")).toString(), QStringLiteral("报表中心"));
        }
        // The order matters: the alert must be written before its clearing.
        QCOMPARE(events, (QStringList{"alert", "cleared"}));

        // Two incidents: the first from the phase it appeared in to the one it ended in,
        // within one interval (and the second of the shown times), its head moving from
        // 52 to 53; the second ended unknown.
        const QJsonObject list = QJsonDocument::fromJson(m_run.history(state, {QStringLiteral("--since"), QStringLiteral("1h"), QStringLiteral("--json")})).object();
        // The JSON list holds both incidents of the past hour, oldest first.
        const QJsonArray incidents = list.value(QStringLiteral("incidents")).toArray();
        QCOMPARE(incidents.size(), 2);
        const QJsonObject first = incidents.at(0).toObject();
        // `shown()` parses the displayed timestamp; the 2 s slack covers one sampling interval.
        QVERIFY(qAbs(RecorderRun::shown(first.value(QStringLiteral("start"))).secsTo(appeared)) <= 2);
        QVERIFY(qAbs(RecorderRun::shown(first.value(QStringLiteral("end"))).secsTo(ended)) <= 2);
        // The peak of 2 comes from phase 2, where 52 blocks both 53 and 54.
        QCOMPARE(first.value(QStringLiteral("peak_blocked")).toInt(), 2);
        QCOMPARE(first.value(QStringLiteral("end_unknown")).toBool(), false);
        // The second incident, from phase 5, ended while the server was away, so its end cannot be
        // known.
        QCOMPARE(incidents.at(1).toObject().value(QStringLiteral("end_unknown")).toBool(), true);

        // The id from the list selects the first incident's full record, tree and sessions below.
        const QString id = QString::number(first.value(QStringLiteral("id")).toInteger());
        const QJsonObject full = QJsonDocument::fromJson(m_run.history(state, {QStringLiteral("--incident"), id, QStringLiteral("--json")})).object();
        QStringList heads;
        for (const QJsonValue &h : full.value(QStringLiteral("heads")).toArray())
            heads << QString::number(h.toObject().value(QStringLiteral("spid")).toInteger());
        // Heads are listed in the order they led the chain: 52 in phases 1 and 2, then 53 in phase
        // 3.
        QCOMPARE(heads, (QStringList{"52", "53"}));
        // Three sessions, 52, 53 and 54, took part in the first incident.
        QCOMPARE(full.value(QStringLiteral("sessions")).toArray().size(), 3);
        const QString tree = QString::fromUtf8(m_run.history(state, {QStringLiteral("--incident"), id, QStringLiteral("--tree")}));
        // After 52 ends, 53 appears as a tree branch together with its statement text.
        QVERIFY2(tree.contains(QStringLiteral("└─ 53")) && tree.contains(QStringLiteral("update 库存")), qPrintable(tree));
        // The top ranking by program covers every recorded incident, so it names a program from
        // the script.
        const QString top = QString::fromUtf8(m_run.history(state, {QStringLiteral("--top"), QStringLiteral("program")}));
        QVERIFY2(top.contains(QStringLiteral("Inventory Sync")), qPrintable(top));
    }

    // An Azure SQL Database reached as HOST,PORT/DATABASE: sampled through its views, no
    // procedure or process table, each line and incident labelled with the database.
    void labelsAnAzureDatabaseByItsAddress()
    {
        // The scenario file is found relative to the test data directory macro supplied at build
        // time.
        QFile demo(QStringLiteral(MORVANE_TEST_DATA_DIR "/../../standin/scenarios/demo.json"));
        QVERIFY(demo.open(QIODevice::ReadOnly));
        QJsonObject root = QJsonDocument::fromJson(demo.readAll()).object();
        QJsonObject server = root.value(QStringLiteral("server")).toObject();
        // Only these two server fields change; the rest of the demo scenario is sent as it is.
        server.insert(QStringLiteral("version"), 12);
        server.insert(QStringLiteral("engine_edition"), 5);
        root.insert(QStringLiteral("server"), server);
        StandinServer standin;
        QString error;
        QVERIFY2(standin.startWithJson(QJsonDocument(root).toJson(), &error), qPrintable(error));
        const QString state = m_run.path(QStringLiteral("azure"));
        const QString alertScript = m_run.path(QStringLiteral("alert-azure.sh"));
        QVERIFY(RecorderRun::writeAlertScript(alertScript));
        // A `/ERP` suffix is added to the server's address, giving the HOST,PORT/DATABASE form
        // this test is about.
        const QString address = standin.address() + QStringLiteral("/ERP");
        QProcess recorder;
        QVERIFY(m_run.startRecorder(&recorder, state, alertScript, address));
        QByteArray out;
        // The recorder's start line must begin with the full address including the database, then
        // two spaces and incident number 1.
        QVERIFY2(RecorderRun::waitOutput(recorder, &out, address + QStringLiteral("  阻塞开始 #1")), out.constData());
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        // The server's log records the statements it received. These two names must not appear,
        // showing the recorder took the path without them.
        QVERIFY(!standin.log().contains("p_lockinfo"));
        QVERIFY(!standin.log().contains("sysprocesses"));
        const QJsonObject list = QJsonDocument::fromJson(m_run.history(state, {QStringLiteral("--since"), QStringLiteral("1h"), QStringLiteral("--json")})).object();
        const QJsonArray incidents = list.value(QStringLiteral("incidents")).toArray();
        QCOMPARE(incidents.size(), 1);
        // The stored incident keeps the address with its database part, not just host and port.
        QCOMPARE(incidents.at(0).toObject().value(QStringLiteral("server")).toString(), address);
    }

    // Quiet hours (here all week, from the section of the stand-in's address): the incident
    // is recorded and marked, no alert program runs, and the stop keeps the mark.
    void quietHoursRecordWithoutAlerting()
    {
        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(QStringLiteral("recording-objects.json"), &error), qPrintable(error));
        const QString state = m_run.path(QStringLiteral("quiet"));
        const QString alertScript = m_run.path(QStringLiteral("quiet-alert.sh"));
        QVERIFY(RecorderRun::writeAlertScript(alertScript));
        QProcess recorder;
        // The general `[alerts]` section alerts after one sample and has a one-minute quiet
        // window. The section matching the server's address replaces that window with the whole
        // week, so quiet hours apply whenever the test runs.
        QVERIFY(m_run.startRecorder(&recorder, state, alertScript, standin.address(),
                              "[alerts]\nsamples = 1\nquiet = Mon 09:00-09:01\n"
                              "[alerts 127.0.0.1:*]\nquiet = Mon-Sun 00:00-24:00\n"));
        QByteArray out;
        QVERIFY2(RecorderRun::waitOutput(recorder, &out, QStringLiteral("阻塞开始")), out.constData());
        // With `samples = 1` the first blocked sample would already trigger an alert. Three more
        // samples give it ample chance to happen if quiet hours were ignored.
        QVERIFY(RecorderRun::waitSamples(standin, 3)); // one sample was enough to alert
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        // Reads what the recorder printed after the last matched output, including anything
        // written while it shut down.
        out += recorder.readAllStandardOutput();
        QVERIFY2(!out.contains("告警"), out.constData());
        // The alert program never ran, so it never created its output file.
        QVERIFY(!QFile::exists(alertScript + QStringLiteral(".out")));

        const QJsonArray incidents = QJsonDocument::fromJson(m_run.history(state, {QStringLiteral("--since"), QStringLiteral("1h"), QStringLiteral("--json")}))
                                         .object().value(QStringLiteral("incidents")).toArray();
        QCOMPARE(incidents.size(), 1);
        // The chain was still open when the recorder stopped, so the stop closed it with an
        // unknown end and kept the quiet mark.
        QCOMPARE(incidents.at(0).toObject().value(QStringLiteral("end_unknown")).toBool(), true); // closed by the stop
        QCOMPARE(incidents.at(0).toObject().value(QStringLiteral("quiet_hours")).toBool(), true);
        const QString table = QString::fromUtf8(m_run.history(state, {QStringLiteral("--since"), QStringLiteral("1h")}));
        // The plain table marks a quiet-hours incident with its own label.
        QVERIFY2(table.contains(QStringLiteral("（静默）")), qPrintable(table));
    }

    // Writes that fail as on a full disk (the file-size limit of the running recorder set
    // to one byte: EFBIG) while a chain ends: the end is written once writes work again.
    void deadlocksCaughtUpKeptAndAlertedOnce()
    {
        // Builds one deadlock report event with a given timestamp and a named deadlock from the
        // server's fixtures.
        const auto event = [](const char *time, const char *deadlock) {
            return QJsonObject{{"name", "xml_deadlock_report"}, {"timestamp", time}, {"deadlock", deadlock}};
        };
        // A single 35 000 lock wait for session 55, which the history later keeps as one lock
        // wait.
        const QJsonObject wait{{"name", "wait_info"}, {"timestamp", "2026-12-13T00:18:44.120Z"}, {"wait_type", "LCK_M_S"},
                               {"duration", 35000}, {"session_id", 55}, {"sql_text", "select 1"}};
        // Two event buffers at different offsets in one health file. The later buffer holds a
        // report stamped twice, one second apart.
        const QJsonArray buffers{
            QJsonObject{{"offset", 5120}, {"events", QJsonArray{event("2026-12-13T00:20:15.412Z", "two-process-key"), wait}}},
            // Stamped after any start of the recorder: the same deadlock twice.
            QJsonObject{{"offset", 9216}, {"events", QJsonArray{event("2099-01-01T00:00:00.000Z", "conversion"),
                                                                event("2099-01-01T00:00:01.000Z", "conversion")}}}};
        const QJsonObject health{{"files", QJsonArray{QJsonObject{{"name", "system_health_0_1.xel"}, {"buffers", buffers}}}}};
        StandinServer standin;
        QString error;
        QVERIFY2(standin.startWithChanges(QStringLiteral("nothing-blocks.json"), {{"system_health", health}}, &error),
                 qPrintable(error));
        const QString state = m_run.path(QStringLiteral("deadlocks"));
        const QString alertScript = m_run.path(QStringLiteral("deadlock-alert.sh"));
        QVERIFY(RecorderRun::writeAlertScript(alertScript));
        const QStringList range{QStringLiteral("--from"), QStringLiteral("2020-01-01"), QStringLiteral("--to"),
                                QStringLiteral("2100-01-01"), QStringLiteral("--json")};
        // Runs the history command again on each call, so the `QTRY` macros below see fresh
        // results on every retry.
        const auto kept = [&](const char *key) {
            return QJsonDocument::fromJson(m_run.history(state, range)).object().value(QLatin1String(key)).toArray();
        };
        // Two recorder runs share one state path. The second run must keep nothing new and print
        // and alert nothing, since everything was already caught up.
        for (int run = 0; run < 2; ++run) {
            QProcess recorder;
            QVERIFY(m_run.startRecorder(&recorder, state, alertScript, standin.address()));
            QByteArray out;
            if (run == 0)
                QVERIFY2(RecorderRun::waitOutput(recorder, &out, QStringLiteral("死锁")), out.constData());
            // Both runs must reach the same total of three kept deadlocks within 30 s.
            QTRY_COMPARE_WITH_TIMEOUT(kept("deadlocks").size(), 3, 30000);
            // The run's own read has been answered before it stops.
            QTRY_VERIFY_WITH_TIMEOUT(standin.log().count("fn_xe_file_target_read_file") >= run + 1, 30000);
            recorder.terminate();
            QVERIFY(recorder.waitForFinished(20000));
            out += recorder.readAllStandardOutput();
            // The first run prints exactly one deadlock line and the second prints none.
            QCOMPARE(QString::fromUtf8(out).count(QStringLiteral("死锁")), run == 0 ? 1 : 0);
        }
        const QJsonArray deadlocks = kept("deadlocks");
        QCOMPARE(deadlocks.size(), 3);
        // The third kept deadlock records that it was seen twice.
        QCOMPARE(deadlocks.at(2).toObject().value(QStringLiteral("repeats")).toInt(), 2);
        QCOMPARE(kept("lock_waits").size(), 1);
        QFile alerts(alertScript + QStringLiteral(".out"));
        QTRY_VERIFY(alerts.exists());
        QVERIFY(alerts.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = alerts.readAll().trimmed().split('\n');
        // Across both runs the alert program was called exactly once.
        QCOMPARE(lines.size(), 1);
        const QJsonObject alert = QJsonDocument::fromJson(lines.first()).object();
        QCOMPARE(alert.value(QStringLiteral("event")).toString(), QStringLiteral("deadlock"));
        const QJsonObject d = alert.value(QStringLiteral("deadlock")).toObject();
        QCOMPARE(d.value(QStringLiteral("server")).toString(), standin.address());
        // The alert names the locked object and the first statement taken from the deadlock
        // report.
        QVERIFY(d.value(QStringLiteral("objects")).toString().contains(QStringLiteral("ERP.dbo.订单")));
        QVERIFY(d.value(QStringLiteral("statements")).toArray().first().toString().contains(QStringLiteral("已确认")));
    }

    // A deadlock report nested 100,000 deep is kept as unreadable and read past, and the
    // next one is read; a server whose clock is 120 s behind stamps a deadlock 30 s before
    // the recorder's start by this machine's clock, which is after it by the server's.
    void hostileEventReadPastAndServerClockDecides()
    {
        // The two-process key deadlock fixture is the base for the deeply nested report.
        QFile fixture(StandinServer::dataPath(QStringLiteral("../../standin/scenarios/deadlocks/two-process-key.xml")));
        QVERIFY(fixture.open(QIODevice::ReadOnly));
        QString nested = QString::fromUtf8(fixture.readAll());
        // Inserts 100 000 opening and 100 000 closing elements inside `inputbuf`, nesting that
        // deep inside the report.
        nested.replace(QStringLiteral("<inputbuf>"),
                       QStringLiteral("<inputbuf>") + QString("<a>").repeated(100000) + QString("</a>").repeated(100000));
        // Thirty seconds before now by this machine's clock. With the server 120 s behind, the
        // recorder started at about now minus 120 s by the server's clock, so this event falls
        // about 90 s after that start.
        const QString justBefore = QDateTime::currentDateTimeUtc().addSecs(-30).toString(Qt::ISODateWithMs);
        const QJsonArray events{
            QJsonObject{{"name", "xml_deadlock_report"}, {"timestamp", "2026-01-01T00:00:00.000Z"}, {"deadlock_xml", nested}},
            QJsonObject{{"name", "xml_deadlock_report"}, {"timestamp", justBefore}, {"deadlock", "conversion"}}};
        const QJsonObject health{
            {"clock_offset", -120},
            {"files", QJsonArray{QJsonObject{{"name", "system_health_0_1.xel"},
                                             {"buffers", QJsonArray{QJsonObject{{"offset", 5120}, {"events", events}}}}}}}};
        StandinServer standin;
        QString error;
        QVERIFY2(standin.startWithChanges(QStringLiteral("nothing-blocks.json"), {{"system_health", health}}, &error),
                 qPrintable(error));
        const QString state = m_run.path(QStringLiteral("hostile-events"));
        QProcess recorder;
        // `/bin/true` exits straight away, so no alert output is checked in this test.
        QVERIFY(m_run.startRecorder(&recorder, state, QStringLiteral("/bin/true"), standin.address()));
        QByteArray out;
        // The trailing space in the pattern distinguishes the deadlock line from other text that
        // starts the same way.
        QVERIFY2(RecorderRun::waitOutput(recorder, &out, QStringLiteral("死锁 ")), out.constData());
        const QStringList range{QStringLiteral("--from"), QStringLiteral("2020-01-01"), QStringLiteral("--to"),
                                QStringLiteral("2100-01-01"), QStringLiteral("--json")};
        QJsonArray kept;
        QTRY_VERIFY_WITH_TIMEOUT((kept = QJsonDocument::fromJson(m_run.history(state, range)).object().value("deadlocks").toArray())
                                         .size() == 2,
                                 30000);
        // The recorder is still running after meeting the nested report.
        QVERIFY(recorder.state() == QProcess::Running);
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
        out += recorder.readAllStandardOutput();
        // Only the second, readable deadlock produces a printed line.
        QCOMPARE(QString::fromUtf8(out).count(QStringLiteral("死锁 ")), 1);
        // The nested report is kept with the unreadable marker instead of being dropped.
        QVERIFY2(QJsonDocument(kept).toJson().contains("无法读取"), QJsonDocument(kept).toJson().constData());
    }

    // The objects and causes come from the enrichment read when the chain appears; the
    // samples in between keep them and still cost one statement, as a quiet one does.
    void incidentNamesTheLockedObject()
    {
        // Uses the same scenario as the quiet-hours test, but with the default alert settings, so
        // both the start line and an alert appear.
        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(QStringLiteral("recording-objects.json"), &error), qPrintable(error));
        const QString state = m_run.path(QStringLiteral("objects"));
        const QString alertScript = m_run.path(QStringLiteral("objects-alert.sh"));
        QVERIFY(RecorderRun::writeAlertScript(alertScript));
        QProcess recorder;
        QVERIFY(m_run.startRecorder(&recorder, state, alertScript, standin.address()));
        QByteArray out;
        QVERIFY2(RecorderRun::waitOutput(recorder, &out, QStringLiteral("阻塞开始")), out.constData());
        QVERIFY2(RecorderRun::waitOutput(recorder, &out, QStringLiteral("告警")), out.constData());
        // Two samples in the blocked state add samples in between for the statement counts checked
        // at the end.
        QVERIFY(RecorderRun::waitSamples(standin, 2));
        QCOMPARE(standin.nextPhase(), 1); // nothing blocks
        QVERIFY2(RecorderRun::waitOutput(recorder, &out, QStringLiteral("阻塞结束")), out.constData());
        QVERIFY(RecorderRun::waitSamples(standin, 2));
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);

        // The object text expected in the alert, the store, the JSON, the tree, the ranking and
        // the desktop body.
        const QString object = QStringLiteral("ERP.dbo.订单 (PK_订单) 键");
        QFile alerts(alertScript + QStringLiteral(".out"));
        QTRY_VERIFY(alerts.exists());
        QVERIFY(alerts.open(QIODevice::ReadOnly));
        // Only the first line is read: the alert written when the chain fired.
        const QJsonObject alert = QJsonDocument::fromJson(alerts.readLine()).object();
        QCOMPARE(alert.value(QStringLiteral("incident")).toObject().value(QStringLiteral("object")).toString(), object);
        // The recorder keeps its history in this SQLite file under the state path.
        const QString path = state + QStringLiteral("/morvane/history.sqlite");
        {
            HistoryStore store;
            QVERIFY2(store.open(path, &error), qPrintable(error));
            // A window from ten minutes back to one minute ahead covers the incident recorded a
            // moment ago.
            const QVector<IncidentSummary> incidents = store.incidents(QDateTime::currentDateTimeUtc().addSecs(-600),
                                                                       QDateTime::currentDateTimeUtc().addSecs(60));
            QCOMPARE(incidents.size(), 1);
            QCOMPARE(incidents.first().object, object);
            const std::optional<Incident> in = store.incident(incidents.first().id);
            QVERIFY(in);
            // At least the first read and the two extra blocked samples were recorded.
            QVERIFY(in->samples >= 3);
            // Points into `in->sessions`, so it is only valid while `in` stays in this scope.
            const IncidentSession *head = nullptr;
            for (const IncidentSession &s : in->sessions) {
                // Session 54 is blocked on the object; session 53 heads the chain and carries the
                // cause.
                if (s.spid == 54)
                    QCOMPARE(s.object, object);
                if (s.spid == 53)
                    head = &s;
            }
            QVERIFY(head);
            QVERIFY2(head->cause.contains(QStringLiteral("1 个未提交的事务")), qPrintable(head->cause));
            // `texts` returns a title and body pair; the body must name both the object and the
            // head's cause.
            const QString body = DesktopNotifier::texts({Alert::Fired, *in}).second;
            QVERIFY2(body.contains(QStringLiteral("对象 ") + object), qPrintable(body));
            QVERIFY2(body.contains(QStringLiteral("原因 ") + head->cause), qPrintable(body));
        }
        const QJsonObject json = QJsonDocument::fromJson(m_run.history(state, {QStringLiteral("--incident"), QStringLiteral("1"),
                                                                       QStringLiteral("--json")}))
                                     .object();
        QCOMPARE(json.value(QStringLiteral("object")).toString(), object);
        const QString tree = QString::fromUtf8(m_run.history(state, {QStringLiteral("--incident"), QStringLiteral("1"),
                                                               QStringLiteral("--tree")}));
        QVERIFY2(tree.contains(object), qPrintable(tree));
        const QString ranking = QString::fromUtf8(m_run.history(state, {QStringLiteral("--top"), QStringLiteral("object")}));
        QVERIFY2(ranking.contains(object), qPrintable(ranking));

        // A named connection, so it can be removed by that name at the end without touching the
        // default one.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("objects"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        {
            QSqlQuery q(db);
            // Groups successful samples by whether anything was blocked. `order by 1` puts the
            // quiet group (0) before the blocked group (1).
            QVERIFY(q.exec(QStringLiteral("select blocked > 0, min(statements), max(statements), count(*) from samples"
                                          " where ok = 1 group by blocked > 0 order by 1")));
            QVERIFY(q.next()); // quiet: one statement each
            QCOMPARE(q.value(1).toInt(), 1);
            QCOMPARE(q.value(2).toInt(), 1);
            QVERIFY(q.next()); // blocked: the first reads the statements and objects, the rest one statement
            QCOMPARE(q.value(1).toInt(), 1);
            // The blocked sample that first sees the chain reads statements and objects, so it
            // costs at least three statements.
            QVERIFY2(q.value(2).toInt() >= 3, qPrintable(q.value(2).toString()));
        }
        db.close();
        // Releasing the last handle first lets `removeDatabase` drop the connection without
        // warning that it is still in use.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("objects"));
    }
};

// Creates a `QCoreApplication` with no GUI, which is all these process and socket tests need.
QTEST_GUILESS_MAIN(TstRecordingAlerts)
#include "tst_recordingalerts.moc"
