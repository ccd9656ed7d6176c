#include "desktopnotifier.h"
#include "historystore.h"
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
// one phase per SIGUSR1, and what `--history` then shows.
class TstRecording : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;

    QProcessEnvironment environment(const QString &state) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_STATE_HOME"), state);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("MORVANE_LOGIN_TIMEOUT"), QStringLiteral("3"));
        return env;
    }

    static int samplesRead(const StandinServer &standin) { return int(standin.log().count("blocked > 0)")); }

    // Waits until the stand-in has answered `count` more samples.
    static bool waitSamples(const StandinServer &standin, int count)
    {
        const int target = samplesRead(standin) + count;
        QDeadlineTimer deadline(20000);
        while (samplesRead(standin) < target && !deadline.hasExpired())
            QTest::qWait(50);
        return samplesRead(standin) >= target;
    }

    // Waits until the recorder's output holds `text` `times` times.
    static bool waitOutput(QProcess &recorder, QByteArray *out, const QString &text, int times = 1)
    {
        QDeadlineTimer deadline(30000);
        while (QString::fromUtf8(*out).count(text) < times && !deadline.hasExpired()) {
            recorder.waitForReadyRead(200);
            *out += recorder.readAllStandardOutput();
        }
        return QString::fromUtf8(*out).count(text) >= times;
    }

    QByteArray history(const QString &state, const QStringList &arguments)
    {
        QProcess p;
        p.setProcessEnvironment(environment(state));
        p.start(QStringLiteral(MORVANE_TOOL_PATH), QStringList{QStringLiteral("--history")} + arguments);
        if (!p.waitForFinished(30000) || p.exitCode() != 0)
            return QByteArray();
        return p.readAllStandardOutput();
    }

    // A program for --alert-command that appends what it is given to `path`.out.
    static bool writeAlertScript(const QString &path)
    {
        QFile script(path);
        if (!script.open(QIODevice::WriteOnly) || script.write("#!/bin/sh\nexec cat >> \"$0.out\"\n") < 0)
            return false;
        script.close();
        return script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // `morvane --record` every second on `address` with the history under `state` and,
    // when given, `ini` as its settings file.
    bool startRecorder(QProcess *recorder, const QString &state, const QString &alertScript, const QString &address,
                       const QByteArray &ini = QByteArray())
    {
        QProcessEnvironment env = environment(state);
        if (!ini.isEmpty()) {
            const QString config = state + QStringLiteral("-config");
            QFile file(config + QStringLiteral("/morvane/morvane.ini"));
            if (!QDir().mkpath(config + QStringLiteral("/morvane")) || !file.open(QIODevice::WriteOnly)
                || file.write(ini) != ini.size())
                return false;
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        }
        recorder->setProcessEnvironment(env);
        recorder->start(QStringLiteral(MORVANE_TOOL_PATH),
                        {QStringLiteral("--record"), QStringLiteral("--interval"), QStringLiteral("1"),
                         QStringLiteral("--alert-command"), alertScript, address});
        return recorder->waitForStarted();
    }

    static QDateTime shown(const QJsonValue &v)
    {
        return QDateTime::fromString(v.toString(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }

    // One metric's value from the endpoint at `port` (the first line of it), NaN when
    // the scrape fails.
    static double scraped(quint16 port, const QByteArray &metric)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return qQNaN();
        socket.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray reply;
        qsizetype bodyAt = -1;
        qint64 length = -1;
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired() && (length < 0 || reply.size() < bodyAt + length)) {
            socket.waitForReadyRead(100);
            reply += socket.readAll();
            if (bodyAt < 0 && (bodyAt = reply.indexOf("\r\n\r\n")) >= 0) {
                bodyAt += 4;
                const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("(?i)content-length: *(\\d+)"))
                                                      .match(QString::fromLatin1(reply.left(bodyAt)));
                length = m.hasMatch() ? m.captured(1).toLongLong() : -1;
                if (length < 0)
                    return qQNaN();
            } else if (bodyAt >= 0 && reply.indexOf("\r\n\r\n") < 0) {
                bodyAt = -1;
            }
        }
        for (const QByteArray &line : reply.mid(bodyAt).split('\n'))
            if (line.startsWith(metric + '{') || line.startsWith(metric + ' '))
                return line.mid(line.lastIndexOf(' ') + 1).toDouble();
        return qQNaN();
    }

private slots:
    void scriptedIncidentAlertsAndHistory()
    {
        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(QStringLiteral("incident-phases.json"), &error), qPrintable(error));
        const QString state = m_home.filePath(QStringLiteral("scripted"));
        const QString alertScript = m_home.filePath(QStringLiteral("alert.sh"));
        QVERIFY(writeAlertScript(alertScript));
        QProcess recorder;
        QVERIFY(startRecorder(&recorder, state, alertScript, standin.address()));
        QByteArray out;
        QVERIFY(waitSamples(standin, 2));

        const QDateTime appeared = QDateTime::currentDateTime();
        QCOMPARE(standin.nextPhase(), 1); // 52 blocks 53
        QVERIFY2(waitOutput(recorder, &out, QStringLiteral("阻塞开始")), out.constData());
        QCOMPARE(standin.nextPhase(), 2); // 52 blocks 53 and 54
        QVERIFY(waitSamples(standin, 2));
        QCOMPARE(standin.nextPhase(), 3); // 52 has ended: 53 blocks 54
        QVERIFY(waitSamples(standin, 2));
        const QDateTime ended = QDateTime::currentDateTime();
        QCOMPARE(standin.nextPhase(), 4); // nothing blocks
        QVERIFY2(waitOutput(recorder, &out, QStringLiteral("阻塞结束")), out.constData());
        QCOMPARE(QString::fromUtf8(out).count(QStringLiteral("阻塞开始")), 1);

        QCOMPARE(standin.nextPhase(), 5); // 55 blocks 56, waiting 35 s: the alert's rule holds
        QVERIFY2(waitOutput(recorder, &out, QStringLiteral("告警")), out.constData());
        QCOMPARE(standin.nextPhase(), 6); // the server stops
        QVERIFY2(waitOutput(recorder, &out, QStringLiteral("结束时间未知")), out.constData());
        QVERIFY2(waitOutput(recorder, &out, QStringLiteral("已解除")), out.constData());
        QCOMPARE(standin.nextPhase(), 7); // back, nothing blocks
        QVERIFY(waitSamples(standin, 1));
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
        QCOMPARE(recorder.exitCode(), 0);

        // One alert, then one cleared, each a JSON line naming the server.
        QFile alerts(alertScript + QStringLiteral(".out"));
        QTRY_VERIFY(alerts.exists());
        QVERIFY(alerts.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = alerts.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QStringList events;
        for (const QByteArray &line : lines) {
            QJsonParseError parseError;
            const QJsonObject o = QJsonDocument::fromJson(line, &parseError).object();
            QCOMPARE(parseError.error, QJsonParseError::NoError);
            events << o.value(QStringLiteral("event")).toString();
            QCOMPARE(o.value(QStringLiteral("rule")).toString(), QStringLiteral("longest")); // one victim, 35 s
            QCOMPARE(o.value(QStringLiteral("incident")).toObject().value(QStringLiteral("server")).toString(), standin.address());
            QCOMPARE(o.value(QStringLiteral("incident")).toObject().value(QStringLiteral("head")).toObject()
                         .value(QStringLiteral("program")).toString(), QStringLiteral("报表中心"));
        }
        QCOMPARE(events, (QStringList{"alert", "cleared"}));

        // Two incidents: the first from the phase it appeared in to the one it ended in,
        // within one interval (and the second of the shown times), its head moving from
        // 52 to 53; the second ended unknown.
        const QJsonObject list = QJsonDocument::fromJson(history(state, {QStringLiteral("--since"), QStringLiteral("1h"), QStringLiteral("--json")})).object();
        const QJsonArray incidents = list.value(QStringLiteral("incidents")).toArray();
        QCOMPARE(incidents.size(), 2);
        const QJsonObject first = incidents.at(0).toObject();
        QVERIFY(qAbs(shown(first.value(QStringLiteral("start"))).secsTo(appeared)) <= 2);
        QVERIFY(qAbs(shown(first.value(QStringLiteral("end"))).secsTo(ended)) <= 2);
        QCOMPARE(first.value(QStringLiteral("peak_blocked")).toInt(), 2);
        QCOMPARE(first.value(QStringLiteral("end_unknown")).toBool(), false);
        QCOMPARE(incidents.at(1).toObject().value(QStringLiteral("end_unknown")).toBool(), true);

        const QString id = QString::number(first.value(QStringLiteral("id")).toInteger());
        const QJsonObject full = QJsonDocument::fromJson(history(state, {QStringLiteral("--incident"), id, QStringLiteral("--json")})).object();
        QStringList heads;
        for (const QJsonValue &h : full.value(QStringLiteral("heads")).toArray())
            heads << QString::number(h.toObject().value(QStringLiteral("spid")).toInteger());
        QCOMPARE(heads, (QStringList{"52", "53"}));
        QCOMPARE(full.value(QStringLiteral("sessions")).toArray().size(), 3);
        const QString tree = QString::fromUtf8(history(state, {QStringLiteral("--incident"), id, QStringLiteral("--tree")}));
        QVERIFY2(tree.contains(QStringLiteral("└─ 53")) && tree.contains(QStringLiteral("update 库存")), qPrintable(tree));
        const QString top = QString::fromUtf8(history(state, {QStringLiteral("--top"), QStringLiteral("program")}));
        QVERIFY2(top.contains(QStringLiteral("Inventory Sync")), qPrintable(top));
    }

    // An Azure SQL Database reached as HOST,PORT/DATABASE: sampled through its views, no
    // procedure or process table, each line and incident labelled with the database.
    void labelsAnAzureDatabaseByItsAddress()
    {
        QFile demo(QStringLiteral(MORVANE_TEST_DATA_DIR "/../../standin/scenarios/demo.json"));
        QVERIFY(demo.open(QIODevice::ReadOnly));
        QJsonObject root = QJsonDocument::fromJson(demo.readAll()).object();
        QJsonObject server = root.value(QStringLiteral("server")).toObject();
        server.insert(QStringLiteral("version"), 12);
        server.insert(QStringLiteral("engine_edition"), 5);
        root.insert(QStringLiteral("server"), server);
        StandinServer standin;
        QString error;
        QVERIFY2(standin.startWithJson(QJsonDocument(root).toJson(), &error), qPrintable(error));
        const QString state = m_home.filePath(QStringLiteral("azure"));
        const QString alertScript = m_home.filePath(QStringLiteral("alert-azure.sh"));
        QVERIFY(writeAlertScript(alertScript));
        const QString address = standin.address() + QStringLiteral("/ERP");
        QProcess recorder;
        QVERIFY(startRecorder(&recorder, state, alertScript, address));
        QByteArray out;
        QVERIFY2(waitOutput(recorder, &out, address + QStringLiteral("  阻塞开始 #1")), out.constData());
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        QVERIFY(!standin.log().contains("p_lockinfo"));
        QVERIFY(!standin.log().contains("sysprocesses"));
        const QJsonObject list = QJsonDocument::fromJson(history(state, {QStringLiteral("--since"), QStringLiteral("1h"), QStringLiteral("--json")})).object();
        const QJsonArray incidents = list.value(QStringLiteral("incidents")).toArray();
        QCOMPARE(incidents.size(), 1);
        QCOMPARE(incidents.at(0).toObject().value(QStringLiteral("server")).toString(), address);
    }

    // Quiet hours (here all week, from the section of the stand-in's address): the incident
    // is recorded and marked, no alert program runs, and the stop keeps the mark.
    void quietHoursRecordWithoutAlerting()
    {
        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(QStringLiteral("recording-objects.json"), &error), qPrintable(error));
        const QString state = m_home.filePath(QStringLiteral("quiet"));
        const QString alertScript = m_home.filePath(QStringLiteral("quiet-alert.sh"));
        QVERIFY(writeAlertScript(alertScript));
        QProcess recorder;
        QVERIFY(startRecorder(&recorder, state, alertScript, standin.address(),
                              "[alerts]\nsamples = 1\nquiet = Mon 09:00-09:01\n"
                              "[alerts 127.0.0.1:*]\nquiet = Mon-Sun 00:00-24:00\n"));
        QByteArray out;
        QVERIFY2(waitOutput(recorder, &out, QStringLiteral("阻塞开始")), out.constData());
        QVERIFY(waitSamples(standin, 3)); // one sample was enough to alert
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        out += recorder.readAllStandardOutput();
        QVERIFY2(!out.contains("告警"), out.constData());
        QVERIFY(!QFile::exists(alertScript + QStringLiteral(".out")));

        const QJsonArray incidents = QJsonDocument::fromJson(history(state, {QStringLiteral("--since"), QStringLiteral("1h"), QStringLiteral("--json")}))
                                         .object().value(QStringLiteral("incidents")).toArray();
        QCOMPARE(incidents.size(), 1);
        QCOMPARE(incidents.at(0).toObject().value(QStringLiteral("end_unknown")).toBool(), true); // closed by the stop
        QCOMPARE(incidents.at(0).toObject().value(QStringLiteral("quiet_hours")).toBool(), true);
        const QString table = QString::fromUtf8(history(state, {QStringLiteral("--since"), QStringLiteral("1h")}));
        QVERIFY2(table.contains(QStringLiteral("（静默）")), qPrintable(table));
    }

    // Writes that fail as on a full disk (the file-size limit of the running recorder set
    // to one byte: EFBIG) while a chain ends: the end is written once writes work again.
    void anIncidentsEndIsWrittenOnceTheFileTakesIt()
    {
        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(QStringLiteral("incident-phases.json"), &error), qPrintable(error));
        const QString state = m_home.filePath(QStringLiteral("full-disk"));
        QProcess recorder;
        QVERIFY(startRecorder(&recorder, state, QStringLiteral("/bin/true"), standin.address()));
        QByteArray out;
        QVERIFY(waitSamples(standin, 2));
        QCOMPARE(standin.nextPhase(), 1);
        QVERIFY2(waitOutput(recorder, &out, QStringLiteral("阻塞开始")), out.constData());
        QVERIFY(waitSamples(standin, 2));

        rlimit before{};
        QCOMPARE(::prlimit(recorder.processId(), RLIMIT_FSIZE, nullptr, &before), 0);
        const rlimit full{1, before.rlim_max};
        QCOMPARE(::prlimit(recorder.processId(), RLIMIT_FSIZE, &full, nullptr), 0);
        QCOMPARE(standin.nextPhase(), 2);
        QCOMPARE(standin.nextPhase(), 3);
        QCOMPARE(standin.nextPhase(), 4); // nothing blocks
        QVERIFY2(waitOutput(recorder, &out, QStringLiteral("阻塞结束")), out.constData());
        QByteArray err;
        QTRY_VERIFY2_WITH_TIMEOUT((err += recorder.readAllStandardError()).contains("无法写入阻塞历史"), err.constData(), 20000);
        QCOMPARE(::prlimit(recorder.processId(), RLIMIT_FSIZE, &before, nullptr), 0);
        QVERIFY(waitSamples(standin, 3));
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);

        const QJsonArray incidents = QJsonDocument::fromJson(history(state, {QStringLiteral("--since"), QStringLiteral("1h"), QStringLiteral("--json")}))
                                         .object().value(QStringLiteral("incidents")).toArray();
        QCOMPARE(incidents.size(), 1);
        const QJsonObject incident = incidents.first().toObject();
        QCOMPARE(incident.value(QStringLiteral("open")).toBool(true), false);
        QCOMPARE(incident.value(QStringLiteral("end_unknown")).toBool(true), false);
    }

    // The distinct errors of the failed samples the history file at `state` holds.
    static QStringList sampleErrors(const QString &state)
    {
        QStringList errors;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("errors"));
            db.setDatabaseName(state + QStringLiteral("/morvane/history.sqlite"));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
            QSqlQuery q(db);
            if (db.open() && q.exec(QStringLiteral("select distinct t.text from samples s join texts t on t.id = s.error_id")))
                while (q.next())
                    errors << q.value(0).toString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("errors"));
        return errors;
    }

    // Under an open-file limit too small for all its servers the recorder neither aborts
    // nor blames memory: the servers without room fail their own samples saying why, and
    // the client library's temporary folder goes at the end.
    void descriptorShortageFailsSamplesNotTheRecorder()
    {
        const QString state = m_home.filePath(QStringLiteral("descriptors"));
        QTemporaryDir tmp;
        QProcessEnvironment env = environment(state);
        env.insert(QStringLiteral("TMPDIR"), tmp.path());
        QProcess recorder;
        recorder.setProcessEnvironment(env);
        recorder.setChildProcessModifier([] {
            const rlimit tight{96, 96};
            ::setrlimit(RLIMIT_NOFILE, &tight);
        });
        QStringList arguments{QStringLiteral("--record"), QStringLiteral("--interval"), QStringLiteral("1")};
        for (int port = 1; port <= 40; ++port)
            arguments << QStringLiteral("127.0.0.1:%1").arg(port);
        recorder.start(QStringLiteral(MORVANE_TOOL_PATH), arguments);
        QVERIFY(recorder.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(sampleErrors(state).join(QLatin1Char('\n')).contains(QStringLiteral("文件描述符用尽")), 20000);
        QCOMPARE(recorder.state(), QProcess::Running);
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
        QCOMPARE(recorder.exitCode(), 0);
        const QByteArray err = recorder.readAllStandardError();
        QVERIFY2(!err.contains("memory"), err.constData());
        for (const QString &error : sampleErrors(state))
            QVERIFY2(!error.contains(QStringLiteral("memory")), qPrintable(error));
        QVERIFY(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }

    // A setting that does not parse stops --record at its start, naming the section and
    // the key, rather than leaving its default in force.
    void wrongSettingsStopTheRecorder_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QByteArray>("said");
        QTest::newRow("quiet-hours") << QByteArray("[alerts erp-*]\nquiet = Sun 25:00-05:00\n")
                                     << QByteArray("[alerts erp-*] quiet hours \"Sun 25:00-05:00\"");
        QTest::newRow("server-wait-with-a-unit") << QByteArray("[alerts 127.0.0.1,*]\nwait_seconds = 10 s\n")
                                                 << QByteArray("[alerts 127.0.0.1,*] wait_seconds = 10 s");
        QTest::newRow("global-samples-in-words") << QByteArray("[alerts]\nsamples = two\n")
                                                 << QByteArray("[alerts] samples = two");
        QTest::newRow("retention-out-of-range") << QByteArray("[history]\nretention_days = 0\n")
                                                << QByteArray("[history] retention_days = 0");
        QTest::newRow("encryption-misspelt") << QByteArray("[login]\nencryption = requir\n")
                                             << QByteArray("[login] encryption = requir");
    }

    void wrongSettingsStopTheRecorder()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QByteArray, said);
        QProcess recorder;
        QVERIFY(startRecorder(&recorder, m_home.filePath(QStringLiteral("wrong-settings")), QStringLiteral("/bin/true"),
                              QStringLiteral("127.0.0.1:1"), ini));
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 2);
        const QByteArray err = recorder.readAllStandardError();
        QVERIFY2(err.contains(said), err.constData());
    }

    // The server's own deadlocks and long lock waits: the first read brings in what it
    // still holds; only those after the recorder's start alert, once per signature within
    // the cooldown; a later run goes on from the kept cursor and adds nothing twice.
    void deadlocksCaughtUpKeptAndAlertedOnce()
    {
        const auto event = [](const char *time, const char *deadlock) {
            return QJsonObject{{"name", "xml_deadlock_report"}, {"timestamp", time}, {"deadlock", deadlock}};
        };
        const QJsonObject wait{{"name", "wait_info"}, {"timestamp", "2026-12-13T00:18:44.120Z"}, {"wait_type", "LCK_M_S"},
                               {"duration", 35000}, {"session_id", 55}, {"sql_text", "select 1"}};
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
        const QString state = m_home.filePath(QStringLiteral("deadlocks"));
        const QString alertScript = m_home.filePath(QStringLiteral("deadlock-alert.sh"));
        QVERIFY(writeAlertScript(alertScript));
        const QStringList range{QStringLiteral("--from"), QStringLiteral("2020-01-01"), QStringLiteral("--to"),
                                QStringLiteral("2100-01-01"), QStringLiteral("--json")};
        const auto kept = [&](const char *key) {
            return QJsonDocument::fromJson(history(state, range)).object().value(QLatin1String(key)).toArray();
        };
        for (int run = 0; run < 2; ++run) {
            QProcess recorder;
            QVERIFY(startRecorder(&recorder, state, alertScript, standin.address()));
            QByteArray out;
            if (run == 0)
                QVERIFY2(waitOutput(recorder, &out, QStringLiteral("死锁")), out.constData());
            QTRY_COMPARE_WITH_TIMEOUT(kept("deadlocks").size(), 3, 30000);
            // The run's own read has been answered before it stops.
            QTRY_VERIFY_WITH_TIMEOUT(standin.log().count("fn_xe_file_target_read_file") >= run + 1, 30000);
            recorder.terminate();
            QVERIFY(recorder.waitForFinished(20000));
            out += recorder.readAllStandardOutput();
            QCOMPARE(QString::fromUtf8(out).count(QStringLiteral("死锁")), run == 0 ? 1 : 0);
        }
        const QJsonArray deadlocks = kept("deadlocks");
        QCOMPARE(deadlocks.size(), 3);
        QCOMPARE(deadlocks.at(2).toObject().value(QStringLiteral("repeats")).toInt(), 2);
        QCOMPARE(kept("lock_waits").size(), 1);
        QFile alerts(alertScript + QStringLiteral(".out"));
        QTRY_VERIFY(alerts.exists());
        QVERIFY(alerts.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = alerts.readAll().trimmed().split('\n');
        QCOMPARE(lines.size(), 1);
        const QJsonObject alert = QJsonDocument::fromJson(lines.first()).object();
        QCOMPARE(alert.value(QStringLiteral("event")).toString(), QStringLiteral("deadlock"));
        const QJsonObject d = alert.value(QStringLiteral("deadlock")).toObject();
        QCOMPARE(d.value(QStringLiteral("server")).toString(), standin.address());
        QVERIFY(d.value(QStringLiteral("objects")).toString().contains(QStringLiteral("ERP.dbo.订单")));
        QVERIFY(d.value(QStringLiteral("statements")).toArray().first().toString().contains(QStringLiteral("已确认")));
    }

    // A deadlock report nested 100,000 deep is kept as unreadable and read past, and the
    // next one is read; a server whose clock is 120 s behind stamps a deadlock 30 s before
    // the recorder's start by this machine's clock, which is after it by the server's.
    void hostileEventReadPastAndServerClockDecides()
    {
        QFile fixture(StandinServer::dataPath(QStringLiteral("../../standin/scenarios/deadlocks/two-process-key.xml")));
        QVERIFY(fixture.open(QIODevice::ReadOnly));
        QString nested = QString::fromUtf8(fixture.readAll());
        nested.replace(QStringLiteral("<inputbuf>"),
                       QStringLiteral("<inputbuf>") + QString("<a>").repeated(100000) + QString("</a>").repeated(100000));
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
        const QString state = m_home.filePath(QStringLiteral("hostile-events"));
        QProcess recorder;
        QVERIFY(startRecorder(&recorder, state, QStringLiteral("/bin/true"), standin.address()));
        QByteArray out;
        QVERIFY2(waitOutput(recorder, &out, QStringLiteral("死锁 ")), out.constData());
        const QStringList range{QStringLiteral("--from"), QStringLiteral("2020-01-01"), QStringLiteral("--to"),
                                QStringLiteral("2100-01-01"), QStringLiteral("--json")};
        QJsonArray kept;
        QTRY_VERIFY_WITH_TIMEOUT((kept = QJsonDocument::fromJson(history(state, range)).object().value("deadlocks").toArray())
                                         .size() == 2,
                                 30000);
        QVERIFY(recorder.state() == QProcess::Running);
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
        out += recorder.readAllStandardOutput();
        QCOMPARE(QString::fromUtf8(out).count(QStringLiteral("死锁 ")), 1);
        QVERIFY2(QJsonDocument(kept).toJson().contains("无法读取"), QJsonDocument(kept).toJson().constData());
    }

    // The objects and causes come from the enrichment read when the chain appears; the
    // samples in between keep them and still cost one statement, as a quiet one does.
    void incidentNamesTheLockedObject()
    {
        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(QStringLiteral("recording-objects.json"), &error), qPrintable(error));
        const QString state = m_home.filePath(QStringLiteral("objects"));
        const QString alertScript = m_home.filePath(QStringLiteral("objects-alert.sh"));
        QVERIFY(writeAlertScript(alertScript));
        QProcess recorder;
        QVERIFY(startRecorder(&recorder, state, alertScript, standin.address()));
        QByteArray out;
        QVERIFY2(waitOutput(recorder, &out, QStringLiteral("阻塞开始")), out.constData());
        QVERIFY2(waitOutput(recorder, &out, QStringLiteral("告警")), out.constData());
        QVERIFY(waitSamples(standin, 2));
        QCOMPARE(standin.nextPhase(), 1); // nothing blocks
        QVERIFY2(waitOutput(recorder, &out, QStringLiteral("阻塞结束")), out.constData());
        QVERIFY(waitSamples(standin, 2));
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);

        const QString object = QStringLiteral("ERP.dbo.订单 (PK_订单) 键");
        QFile alerts(alertScript + QStringLiteral(".out"));
        QTRY_VERIFY(alerts.exists());
        QVERIFY(alerts.open(QIODevice::ReadOnly));
        const QJsonObject alert = QJsonDocument::fromJson(alerts.readLine()).object();
        QCOMPARE(alert.value(QStringLiteral("incident")).toObject().value(QStringLiteral("object")).toString(), object);
        const QString path = state + QStringLiteral("/morvane/history.sqlite");
        {
            HistoryStore store;
            QVERIFY2(store.open(path, &error), qPrintable(error));
            const QVector<IncidentSummary> incidents = store.incidents(QDateTime::currentDateTimeUtc().addSecs(-600),
                                                                       QDateTime::currentDateTimeUtc().addSecs(60));
            QCOMPARE(incidents.size(), 1);
            QCOMPARE(incidents.first().object, object);
            const std::optional<Incident> in = store.incident(incidents.first().id);
            QVERIFY(in);
            QVERIFY(in->samples >= 3);
            const IncidentSession *head = nullptr;
            for (const IncidentSession &s : in->sessions) {
                if (s.spid == 54)
                    QCOMPARE(s.object, object);
                if (s.spid == 53)
                    head = &s;
            }
            QVERIFY(head);
            QVERIFY2(head->cause.contains(QStringLiteral("1 个未提交的事务")), qPrintable(head->cause));
            const QString body = DesktopNotifier::texts({Alert::Fired, *in}).second;
            QVERIFY2(body.contains(QStringLiteral("对象 ") + object), qPrintable(body));
            QVERIFY2(body.contains(QStringLiteral("原因 ") + head->cause), qPrintable(body));
        }
        const QJsonObject json = QJsonDocument::fromJson(history(state, {QStringLiteral("--incident"), QStringLiteral("1"),
                                                                       QStringLiteral("--json")}))
                                     .object();
        QCOMPARE(json.value(QStringLiteral("object")).toString(), object);
        const QString tree = QString::fromUtf8(history(state, {QStringLiteral("--incident"), QStringLiteral("1"),
                                                               QStringLiteral("--tree")}));
        QVERIFY2(tree.contains(object), qPrintable(tree));
        const QString ranking = QString::fromUtf8(history(state, {QStringLiteral("--top"), QStringLiteral("object")}));
        QVERIFY2(ranking.contains(object), qPrintable(ranking));

        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("objects"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        {
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("select blocked > 0, min(statements), max(statements), count(*) from samples"
                                          " where ok = 1 group by blocked > 0 order by 1")));
            QVERIFY(q.next()); // quiet: one statement each
            QCOMPARE(q.value(1).toInt(), 1);
            QCOMPARE(q.value(2).toInt(), 1);
            QVERIFY(q.next()); // blocked: the first reads the statements and objects, the rest one statement
            QCOMPARE(q.value(1).toInt(), 1);
            QVERIFY2(q.value(2).toInt() >= 3, qPrintable(q.value(2).toString()));
        }
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("objects"));
    }

    void killedRecorderLosesAtMostTheLastSample_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::newRow("alone") << "";
        QTest::newRow("readers-between-samples") << "reader";
        QTest::newRow("second-recorder-comes-and-goes") << "recorder";
    }

    // The recorder keeps its WAL whatever other processes open and close the file
    // meanwhile: a reader sees the samples as they are taken, kill -9 loses at most the
    // last one, and the next start closes the incident it left open, end unknown.
    void killedRecorderLosesAtMostTheLastSample()
    {
        QFETCH(QString, meanwhile);
        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(QStringLiteral("incident-phases.json"), &error), qPrintable(error));
        QCOMPARE(standin.nextPhase(), 1);
        const QString state = m_home.filePath(QStringLiteral("killed-") + QTest::currentDataTag());
        QProcess recorder;
        recorder.setProcessEnvironment(environment(state));
        recorder.start(QStringLiteral(MORVANE_TOOL_PATH),
                       {QStringLiteral("--record"), QStringLiteral("--interval"), QStringLiteral("1"), standin.address()});
        QVERIFY(recorder.waitForStarted());
        QVERIFY(waitSamples(standin, 3));
        if (meanwhile == QLatin1String("reader")) {
            for (int i = 0; i < 3; ++i) {
                QVERIFY(!history(state, {QStringLiteral("--since"), QStringLiteral("1h")}).isEmpty());
                QVERIFY(waitSamples(standin, 1));
            }
        } else if (meanwhile == QLatin1String("recorder")) {
            StandinServer quiet;
            QVERIFY2(quiet.start(QStringLiteral("nothing-blocks.json"), &error), qPrintable(error));
            QProcess second;
            second.setProcessEnvironment(environment(state));
            second.start(QStringLiteral(MORVANE_TOOL_PATH), {QStringLiteral("--record"), QStringLiteral("--interval"),
                                                             QStringLiteral("1"), quiet.address()});
            QVERIFY(second.waitForStarted());
            QVERIFY(waitSamples(standin, 3));
            second.terminate();
            QVERIFY(second.waitForFinished(20000));
            QCOMPARE(second.exitCode(), 0);
        }
        QVERIFY(waitSamples(standin, 3));
        const auto samplesShown = [&] {
            return QJsonDocument::fromJson(history(state, {QStringLiteral("--incident"), QStringLiteral("1"), QStringLiteral("--json")}))
                .object()
                .value(QStringLiteral("samples"))
                .toInt();
        };
        const int answeredBefore = samplesRead(standin);
        const int shownWhileRunning = samplesShown();
        QVERIFY2(shownWhileRunning >= answeredBefore - 2,
                 qPrintable(QStringLiteral("%1 of %2").arg(shownWhileRunning).arg(answeredBefore)));
        recorder.kill();
        QVERIFY(recorder.waitForFinished(10000));
        const int answered = samplesRead(standin);
        const int kept = samplesShown();
        QVERIFY2(kept >= answered - 1, qPrintable(QStringLiteral("%1 of %2").arg(kept).arg(answered)));

        QProcess again;
        again.setProcessEnvironment(environment(state));
        again.start(QStringLiteral(MORVANE_TOOL_PATH),
                    {QStringLiteral("--record"), QStringLiteral("--interval"), QStringLiteral("1"), standin.address()});
        QVERIFY(again.waitForStarted());
        QVERIFY(waitSamples(standin, 2));
        again.terminate();
        QVERIFY(again.waitForFinished(20000));
        const QJsonArray incidents = QJsonDocument::fromJson(history(state, {QStringLiteral("--since"), QStringLiteral("1h"),
                                                                            QStringLiteral("--json")}))
                                         .object()
                                         .value(QStringLiteral("incidents"))
                                         .toArray();
        QCOMPARE(incidents.size(), 2);
        const QJsonObject left = incidents.at(0).toObject();
        QCOMPARE(left.value(QStringLiteral("id")).toInteger(), 1);
        QCOMPARE(left.value(QStringLiteral("open")).toBool(), false);
        QCOMPARE(left.value(QStringLiteral("end_unknown")).toBool(), true);
        QCOMPARE(incidents.at(1).toObject().value(QStringLiteral("id")).toInteger(), 2);
    }

    // --history reads a file on a filesystem mounted read-only (a private mount of the
    // state folder, made by unshare where it may).
    void historyReadsAReadOnlyFilesystem()
    {
        const QString state = m_home.filePath(QStringLiteral("readonly"));
        QString error;
        {
            HistoryStore store;
            QVERIFY2(store.open(state + QStringLiteral("/morvane/history.sqlite"), &error), qPrintable(error));
            IncidentTracker tracker(5);
            BlockingSample s;
            s.server = QStringLiteral("db1");
            s.time = QDateTime::currentDateTimeUtc().addSecs(-60);
            s.ok = true;
            SampledSession head;
            head.spid = 52;
            head.loginTime = s.time.addSecs(-600);
            SampledSession victim;
            victim.spid = 53;
            victim.loginTime = s.time.addSecs(-300);
            victim.blocker = 52;
            s.sessions = {head, victim};
            s.derive();
            QVector<IncidentTracker::Event> events = tracker.add(s);
            QVERIFY2(store.writer().write(s, &events, &error), qPrintable(error));
        }
        QProcess p;
        p.setProcessEnvironment(environment(state));
        const QString folder = state + QStringLiteral("/morvane");
        p.start(QStringLiteral("unshare"),
                {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$2\" --history --since 1h"),
                 QStringLiteral("sh"), folder, QStringLiteral(MORVANE_TOOL_PATH)});
        if (!p.waitForStarted() || !p.waitForFinished(30000))
            QSKIP("unshare cannot run here");
        const QString err = QString::fromUtf8(p.readAllStandardError());
        if (err.contains(QLatin1String("unshare:")) || err.contains(QLatin1String("mount:")))
            QSKIP("no private read-only mount here (needs root)");
        QCOMPARE(p.exitCode(), 0);
        QVERIFY2(QString::fromUtf8(p.readAllStandardOutput()).contains(QStringLiteral("db1")), qPrintable(err));
    }

    // A server stuck in the middle of a sample's result: the sample fails at its
    // interval's end, not at the query's time-out, so the open incident ends (its end
    // unknown) after the failed intervals allowed.
    void stalledServerFailsItsSampleAtTheIntervalsEnd()
    {
        QFile file(StandinServer::dataPath(QStringLiteral("incident-phases.json")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject scenario = QJsonDocument::fromJson(file.readAll()).object();
        QJsonObject blocking = scenario.value(QStringLiteral("phases")).toArray().at(0).toObject();
        QJsonObject stalled = blocking;
        stalled.insert(QStringLiteral("stalls"), true);
        StandinServer standin;
        QString error;
        QVERIFY2(standin.startWithChanges(QStringLiteral("incident-phases.json"),
                                          {{QStringLiteral("phases"), QJsonArray{blocking, stalled}}}, &error),
                 qPrintable(error));
        QProcess recorder;
        QVERIFY(startRecorder(&recorder, m_home.filePath(QStringLiteral("stalled")), QString(), standin.address()));
        QVERIFY(waitSamples(standin, 1));
        QCOMPARE(standin.nextPhase(), 1);
        QByteArray out;
        QVERIFY2(waitOutput(recorder, &out, QStringLiteral("阻塞开始")), out.constData());
        QCOMPARE(standin.nextPhase(), 2);
        // Three failed one-second intervals end the incident; the query's time-out is 30 s.
        QDeadlineTimer deadline(10000);
        while (!out.contains("结束时间未知") && !deadline.hasExpired()) {
            recorder.waitForReadyRead(200);
            out += recorder.readAllStandardOutput();
        }
        QVERIFY2(out.contains("结束时间未知"), out.constData());
        recorder.kill();
        recorder.waitForFinished();
    }

    // Another process holding the history file's write lock holds up the history's
    // writes, not the figures: the endpoint's last sample keeps moving every interval.
    void metricsMoveWhileTheHistoryIsLocked()
    {
        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(QStringLiteral("incident-phases.json"), &error), qPrintable(error));
        const QString state = m_home.filePath(QStringLiteral("locked"));
        QProcess recorder;
        recorder.setProcessEnvironment(environment(state));
        recorder.start(QStringLiteral(MORVANE_TOOL_PATH),
                       {QStringLiteral("--record"), QStringLiteral("--interval"), QStringLiteral("1"),
                        QStringLiteral("--metrics-listen"), QStringLiteral("127.0.0.1:0"), standin.address()});
        QVERIFY(recorder.waitForStarted());
        QByteArray err;
        QDeadlineTimer started(20000);
        const QRegularExpression url(QStringLiteral("http://127\\.0\\.0\\.1:(\\d+)/metrics"));
        while (!url.match(QString::fromUtf8(err)).hasMatch() && !started.hasExpired()) {
            recorder.waitForReadyRead(100);
            err += recorder.readAllStandardError();
        }
        const quint16 port = quint16(url.match(QString::fromUtf8(err)).captured(1).toUInt());
        QVERIFY2(port > 0, err.constData());
        QVERIFY(waitSamples(standin, 2));
        const QString file = state + QStringLiteral("/morvane/history.sqlite");
        QTRY_VERIFY(QFile::exists(file));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
            db.setDatabaseName(file);
            QVERIFY(db.open());
            QSqlQuery lock(db);
            QVERIFY2(lock.exec(QStringLiteral("begin immediate")), qPrintable(lock.lastError().text()));
            const double before = scraped(port, "morvane_last_sample_timestamp_seconds");
            QVERIFY(!qIsNaN(before));
            // The history's writes wait 5 s for the lock each; the figures do not.
            QTRY_VERIFY_WITH_TIMEOUT(scraped(port, "morvane_last_sample_timestamp_seconds") >= before + 2, 4500);
            lock.exec(QStringLiteral("rollback"));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("locker"));
        recorder.kill();
        recorder.waitForFinished();
    }

    void unwritableHistoryWarnsAndMonitoringGoesOn()
    {
        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(QStringLiteral("incident-phases.json"), &error), qPrintable(error));
        QTemporaryDir dir;
        const QString ro = dir.filePath(QStringLiteral("ro"));
        QVERIFY(QDir().mkpath(ro));
        QVERIFY(QFile::setPermissions(ro, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        // Root writes anywhere; /proc takes no new files from anyone.
        const QString state = ::access(QFile::encodeName(ro).constData(), W_OK) == 0 ? QStringLiteral("/proc/1/morvane-state") : ro;
        QProcess recorder;
        recorder.setProcessEnvironment(environment(state));
        recorder.start(QStringLiteral(MORVANE_TOOL_PATH),
                       {QStringLiteral("--record"), QStringLiteral("--interval"), QStringLiteral("1"), standin.address()});
        QVERIFY(recorder.waitForStarted());
        QVERIFY(waitSamples(standin, 1));
        QCOMPARE(standin.nextPhase(), 1);
        QByteArray out;
        QVERIFY2(waitOutput(recorder, &out, QStringLiteral("阻塞开始")), out.constData());
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        QVERIFY(QString::fromUtf8(recorder.readAllStandardError()).contains(QStringLiteral("无法写入阻塞历史")));
        // Never announced under a number the history did not give.
        QVERIFY2(out.contains("阻塞开始 （未记入历史）") && !out.contains("#0"), out.constData());
        QFile::setPermissions(ro, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
};

QTEST_GUILESS_MAIN(TstRecording)
#include "tst_recording.moc"
