/*
 * Runs the recorder binary as a child process against StandinServer scenarios and checks its
 * history, its output and its metrics endpoint under faults applied from outside. The faults are a
 * file-size limit set with prlimit, an open-file limit set in the child, SIGKILL, a result that
 * stalls, invalid settings, a read-only bind mount and a competing SQLite write lock. RecorderRun
 * supplies the per-test state folders and environments, and helpers that wait for samples or
 * output. Results are read back through --history, mostly with --json, or directly from
 * history.sqlite.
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

// `morvane --record` as a process against the stand-in: what its history keeps through a
// full disk, a descriptor shortage, a kill or a stalled server, wrong settings, a
// read-only filesystem, and its metrics while the history is locked.
class TstRecording : public QObject
{
    Q_OBJECT

    RecorderRun m_run;

    // One metric's value from the endpoint at `port` (the first line of it), NaN when
    // the scrape fails.
    static double scraped(quint16 port, const QByteArray &metric)
    {
        // A plain HTTP/1.1 request read until the whole Content-Length body has arrived or 5 s
        // pass; a reply without Content-Length counts as a failed scrape.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return qQNaN();
        socket.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray reply;
        qsizetype bodyAt = -1;
        qint64 length = -1;
        QDeadlineTimer deadline(5000);
        // length stays -1 until the header block has been found and parsed, which keeps the loop
        // reading.
        while (!deadline.hasExpired() && (length < 0 || reply.size() < bodyAt + length)) {
            socket.waitForReadyRead(100);
            reply += socket.readAll();
            // bodyAt points just past the blank line; for example, a terminator found at offset
            // 100 gives bodyAt 104.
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
        // Prometheus text lines read "name{labels} value" or "name value". Requiring "{" or a
        // space after the name keeps a longer metric that shares the prefix from matching, and the
        // value is the text after the last space.
        for (const QByteArray &line : reply.mid(bodyAt).split('\n'))
            if (line.startsWith(metric + '{') || line.startsWith(metric + ' '))
                return line.mid(line.lastIndexOf(' ') + 1).toDouble();
        return qQNaN();
    }

private slots:
    void anIncidentsEndIsWrittenOnceTheFileTakesIt()
    {
        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(QStringLiteral("incident-phases.json"), &error), qPrintable(error));
        const QString state = m_run.path(QStringLiteral("full-disk"));
        QProcess recorder;
        QVERIFY(m_run.startRecorder(&recorder, state, QStringLiteral("/bin/true"), standin.address()));
        QByteArray out;
        // The scenario's phases advance only through nextPhase(); phase 4 is the one in which
        // nothing blocks.
        QVERIFY(RecorderRun::waitSamples(standin, 2));
        QCOMPARE(standin.nextPhase(), 1);
        QVERIFY2(RecorderRun::waitOutput(recorder, &out, QStringLiteral("阻塞开始")), out.constData());
        QVERIFY(RecorderRun::waitSamples(standin, 2));

        rlimit before{};
        QCOMPARE(::prlimit(recorder.processId(), RLIMIT_FSIZE, nullptr, &before), 0);
        // A soft RLIMIT_FSIZE of 1 byte makes any write that would grow a file fail, and raises
        // SIGXFSZ by default. The hard limit is kept so that the old limit can be restored; the
        // NormalExit check below needs the recorder to survive this.
        const rlimit full{1, before.rlim_max};
        QCOMPARE(::prlimit(recorder.processId(), RLIMIT_FSIZE, &full, nullptr), 0);
        QCOMPARE(standin.nextPhase(), 2);
        QCOMPARE(standin.nextPhase(), 3);
        QCOMPARE(standin.nextPhase(), 4); // nothing blocks
        QVERIFY2(RecorderRun::waitOutput(recorder, &out, QStringLiteral("阻塞结束")), out.constData());
        QByteArray err;
        // Writing the closing event fails under the limit, and the recorder must say so on stderr
        // within 20 s.
        QTRY_VERIFY2_WITH_TIMEOUT((err += recorder.readAllStandardError()).contains("无法写入阻塞历史"), err.constData(), 20000);
        // With the limit restored and three more samples taken, the history must still end up with
        // one incident, closed and with a known end.
        QCOMPARE(::prlimit(recorder.processId(), RLIMIT_FSIZE, &before, nullptr), 0);
        QVERIFY(RecorderRun::waitSamples(standin, 3));
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);

        const QJsonArray incidents = QJsonDocument::fromJson(m_run.history(state, {QStringLiteral("--since"), QStringLiteral("1h"), QStringLiteral("--json")}))
                                         .object().value(QStringLiteral("incidents")).toArray();
        QCOMPARE(incidents.size(), 1);
        const QJsonObject incident = incidents.first().toObject();
        QCOMPARE(incident.value(QStringLiteral("open")).toBool(true), false);
        // A default of true makes a missing key fail the comparison rather than pass it.
        QCOMPARE(incident.value(QStringLiteral("end_unknown")).toBool(true), false);
    }

    // The distinct errors of the failed samples the history file at `state` holds.
    static QStringList sampleErrors(const QString &state)
    {
        QStringList errors;
        {
            // A named read-only connection with a 2 s busy timeout, opened inside a block so that
            // the QSqlDatabase and QSqlQuery are gone before removeDatabase is called.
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
        const QString state = m_run.path(QStringLiteral("descriptors"));
        QTemporaryDir tmp;
        QProcessEnvironment env = m_run.environment(state);
        env.insert(QStringLiteral("TMPDIR"), tmp.path());
        QProcess recorder;
        recorder.setProcessEnvironment(env);
        // The modifier runs in the child between fork and exec, so only the recorder gets the
        // limit of 96 descriptors.
        recorder.setChildProcessModifier([] {
            const rlimit tight{96, 96};
            ::setrlimit(RLIMIT_NOFILE, &tight);
        });
        QStringList arguments{QStringLiteral("--record"), QStringLiteral("--interval"), QStringLiteral("1")};
        for (int port = 1; port <= 40; ++port)
            arguments << QStringLiteral("127.0.0.1:%1").arg(port);
        recorder.start(QStringLiteral(MORVANE_TOOL_PATH), arguments);
        QVERIFY(recorder.waitForStarted());
        // The history's error texts are polled for up to 20 s; afterwards the recorder must still
        // be running and must stop with exit code 0.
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
        // TMPDIR points at a fresh folder so that anything left in it at exit would show; it must
        // be empty.
        QVERIFY(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }

    // A setting that does not parse stops --record at its start, naming the section and
    // the key, rather than leaving its default in force.
    void wrongSettingsStopTheRecorder_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QByteArray>("said");
        // Each row gives an ini text and the fragment stderr must contain: the section in
        // brackets, then the key and its raw value.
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
        QVERIFY(m_run.startRecorder(&recorder, m_run.path(QStringLiteral("wrong-settings")), QStringLiteral("/bin/true"),
                              QStringLiteral("127.0.0.1:1"), ini));
        QVERIFY(recorder.waitForFinished(20000));
        // Exit code 2 marks the settings failure, apart from the 0 the other tests expect after a
        // normal stop.
        QCOMPARE(recorder.exitCode(), 2);
        const QByteArray err = recorder.readAllStandardError();
        QVERIFY2(err.contains(said), err.constData());
    }

    // The server's own deadlocks and long lock waits: the first read brings in what it
    // still holds; only those after the recorder's start alert, once per signature within
    // the cooldown; a later run goes on from the kept cursor and adds nothing twice.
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
        const QString state = m_run.path(QStringLiteral("killed-") + QTest::currentDataTag());
        QProcess recorder;
        recorder.setProcessEnvironment(m_run.environment(state));
        recorder.start(QStringLiteral(MORVANE_TOOL_PATH),
                       {QStringLiteral("--record"), QStringLiteral("--interval"), QStringLiteral("1"), standin.address()});
        QVERIFY(recorder.waitForStarted());
        QVERIFY(RecorderRun::waitSamples(standin, 3));
        // Each --history run opens and closes the file between two samples while the recorder
        // keeps writing.
        if (meanwhile == QLatin1String("reader")) {
            for (int i = 0; i < 3; ++i) {
                QVERIFY(!m_run.history(state, {QStringLiteral("--since"), QStringLiteral("1h")}).isEmpty());
                QVERIFY(RecorderRun::waitSamples(standin, 1));
            }
        } else if (meanwhile == QLatin1String("recorder")) {
            // A second recorder on the same state folder samples a server where nothing blocks,
            // then stops cleanly with exit 0 while the first recorder goes on.
            StandinServer quiet;
            QVERIFY2(quiet.start(QStringLiteral("nothing-blocks.json"), &error), qPrintable(error));
            QProcess second;
            second.setProcessEnvironment(m_run.environment(state));
            second.start(QStringLiteral(MORVANE_TOOL_PATH), {QStringLiteral("--record"), QStringLiteral("--interval"),
                                                             QStringLiteral("1"), quiet.address()});
            QVERIFY(second.waitForStarted());
            QVERIFY(RecorderRun::waitSamples(standin, 3));
            second.terminate();
            QVERIFY(second.waitForFinished(20000));
            QCOMPARE(second.exitCode(), 0);
        }
        QVERIFY(RecorderRun::waitSamples(standin, 3));
        const auto samplesShown = [&] {
            return QJsonDocument::fromJson(m_run.history(state, {QStringLiteral("--incident"), QStringLiteral("1"), QStringLiteral("--json")}))
                .object()
                .value(QStringLiteral("samples"))
                .toInt();
        };
        // While the recorder runs, a reader may lag at most two answered samples behind.
        const int answeredBefore = RecorderRun::samplesRead(standin);
        const int shownWhileRunning = samplesShown();
        QVERIFY2(shownWhileRunning >= answeredBefore - 2,
                 qPrintable(QStringLiteral("%1 of %2").arg(shownWhileRunning).arg(answeredBefore)));
        // kill() sends SIGKILL, so the recorder cannot close the incident or finish any pending
        // write.
        recorder.kill();
        QVERIFY(recorder.waitForFinished(10000));
        const int answered = RecorderRun::samplesRead(standin);
        const int kept = samplesShown();
        // After the kill, at most one answered sample may be missing from the history.
        QVERIFY2(kept >= answered - 1, qPrintable(QStringLiteral("%1 of %2").arg(kept).arg(answered)));

        QProcess again;
        again.setProcessEnvironment(m_run.environment(state));
        again.start(QStringLiteral(MORVANE_TOOL_PATH),
                    {QStringLiteral("--record"), QStringLiteral("--interval"), QStringLiteral("1"), standin.address()});
        QVERIFY(again.waitForStarted());
        // The scenario still blocks, so the restarted recorder must close incident 1 with its end
        // unknown and open incident 2.
        QVERIFY(RecorderRun::waitSamples(standin, 2));
        again.terminate();
        QVERIFY(again.waitForFinished(20000));
        const QJsonArray incidents = QJsonDocument::fromJson(m_run.history(state, {QStringLiteral("--since"), QStringLiteral("1h"),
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
        const QString state = m_run.path(QStringLiteral("readonly"));
        QString error;
        {
            HistoryStore store;
            QVERIFY2(store.open(state + QStringLiteral("/morvane/history.sqlite"), &error), qPrintable(error));
            IncidentTracker tracker(5);
            BlockingSample s;
            s.server = QStringLiteral("db1");
            // The sample is stamped one minute ago so that --since 1h includes it.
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
        p.setProcessEnvironment(m_run.environment(state));
        const QString folder = state + QStringLiteral("/morvane");
        // unshare -m gives the shell a private mount namespace. There the folder is bound onto
        // itself and the bind is remounted read-only, and exec then runs --history inside it. "sh"
        // is $0, the folder is $1 and the binary is $2.
        p.start(QStringLiteral("unshare"),
                {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$2\" --history --since 1h"),
                 QStringLiteral("sh"), folder, QStringLiteral(MORVANE_TOOL_PATH)});
        // Where unshare or mount is not allowed, the test is skipped rather than failed.
        if (!p.waitForStarted() || !p.waitForFinished(30000))
            QSKIP("unshare cannot run here");
        const QString err = QString::fromUtf8(p.readAllStandardError());
        if (err.contains(QLatin1String("unshare:")) || err.contains(QLatin1String("mount:")))
            QSKIP("no private read-only mount here (needs root)");
        QCOMPARE(p.exitCode(), 0);
        // db1 in the output shows that the sample written above was read from the read-only mount.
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
        // Phase 0 of the scenario blocks; the added phase is a copy of it with stalls set, so the
        // server's stalling is the only change.
        QJsonObject blocking = scenario.value(QStringLiteral("phases")).toArray().at(0).toObject();
        QJsonObject stalled = blocking;
        stalled.insert(QStringLiteral("stalls"), true);
        StandinServer standin;
        QString error;
        QVERIFY2(standin.startWithChanges(QStringLiteral("incident-phases.json"),
                                          {{QStringLiteral("phases"), QJsonArray{blocking, stalled}}}, &error),
                 qPrintable(error));
        QProcess recorder;
        QVERIFY(m_run.startRecorder(&recorder, m_run.path(QStringLiteral("stalled")), QString(), standin.address()));
        QVERIFY(RecorderRun::waitSamples(standin, 1));
        QCOMPARE(standin.nextPhase(), 1);
        QByteArray out;
        QVERIFY2(RecorderRun::waitOutput(recorder, &out, QStringLiteral("阻塞开始")), out.constData());
        QCOMPARE(standin.nextPhase(), 2);
        // Three failed one-second intervals end the incident; the query's time-out is 30 s.
        QDeadlineTimer deadline(10000);
        // The 10 s deadline is far below the 30 s query time-out, so the end-unknown text can only
        // appear if each sample is cut at the end of its interval.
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
        const QString state = m_run.path(QStringLiteral("locked"));
        QProcess recorder;
        recorder.setProcessEnvironment(m_run.environment(state));
        recorder.start(QStringLiteral(MORVANE_TOOL_PATH),
                       {QStringLiteral("--record"), QStringLiteral("--interval"), QStringLiteral("1"),
                        QStringLiteral("--metrics-listen"), QStringLiteral("127.0.0.1:0"), standin.address()});
        QVERIFY(recorder.waitForStarted());
        QByteArray err;
        QDeadlineTimer started(20000);
        // Port 0 lets the kernel choose a port; the recorder prints the URL on stderr and the port
        // is read back from that line.
        const QRegularExpression url(QStringLiteral("http://127\\.0\\.0\\.1:(\\d+)/metrics"));
        while (!url.match(QString::fromUtf8(err)).hasMatch() && !started.hasExpired()) {
            recorder.waitForReadyRead(100);
            err += recorder.readAllStandardError();
        }
        const quint16 port = quint16(url.match(QString::fromUtf8(err)).captured(1).toUInt());
        QVERIFY2(port > 0, err.constData());
        QVERIFY(RecorderRun::waitSamples(standin, 2));
        const QString file = state + QStringLiteral("/morvane/history.sqlite");
        QTRY_VERIFY(QFile::exists(file));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
            db.setDatabaseName(file);
            QVERIFY(db.open());
            QSqlQuery lock(db);
            // "begin immediate" takes SQLite's write lock at once and keeps it until the rollback,
            // so the recorder's history writes must wait.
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
        // With only owner read and execute, nothing can be created inside this folder.
        QVERIFY(QFile::setPermissions(ro, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        // Root writes anywhere; /proc takes no new files from anyone.
        const QString state = ::access(QFile::encodeName(ro).constData(), W_OK) == 0 ? QStringLiteral("/proc/1/morvane-state") : ro;
        QProcess recorder;
        recorder.setProcessEnvironment(m_run.environment(state));
        recorder.start(QStringLiteral(MORVANE_TOOL_PATH),
                       {QStringLiteral("--record"), QStringLiteral("--interval"), QStringLiteral("1"), standin.address()});
        QVERIFY(recorder.waitForStarted());
        QVERIFY(RecorderRun::waitSamples(standin, 1));
        QCOMPARE(standin.nextPhase(), 1);
        QByteArray out;
        QVERIFY2(RecorderRun::waitOutput(recorder, &out, QStringLiteral("阻塞开始")), out.constData());
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        // Exit code 0: a history that cannot be written is warned about, and monitoring goes on.
        QCOMPARE(recorder.exitCode(), 0);
        QVERIFY(QString::fromUtf8(recorder.readAllStandardError()).contains(QStringLiteral("无法写入阻塞历史")));
        // Never announced under a number the history did not give.
        QVERIFY2(out.contains("阻塞开始 （未记入历史）") && !out.contains("#0"), out.constData());
        // Write permission is given back so that QTemporaryDir can remove the folder.
        QFile::setPermissions(ro, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
};

QTEST_GUILESS_MAIN(TstRecording)
#include "tst_recording.moc"
