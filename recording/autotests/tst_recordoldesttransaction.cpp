#include "recorder.h"
#include "standinserver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// `morvane --record --metrics-textfile` reading each server's oldest open transaction
// apart from its samples, every second here, on the one connection it also reads the
// server's deadlocks on.
class TstRecordOldestTransaction : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;

    static int count(const StandinServer &standin, const char *text) { return int(standin.log().count(text)); }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // What `morvane --history ARGUMENTS --json` prints, empty when it fails.
    static QJsonObject history(const QProcessEnvironment &env, const QStringList &arguments)
    {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(MORVANE_TOOL_PATH),
                QStringList{QStringLiteral("--history")} + arguments + QStringList{QStringLiteral("--json")});
        if (!p.waitForFinished(30000) || p.exitCode() != 0)
            return QJsonObject();
        return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    }

private slots:
    void gaugeFollowsTheReadAndTheSampleGoesOn_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("login");          // user:password, empty: the default
        QTest::addColumn<int>("seconds");            // [record] oldest_transaction_seconds
        QTest::addColumn<int>("deadlockSeconds");    // [record] deadlock_seconds
        QTest::addColumn<QByteArray>("gauge");       // the value shown, empty: none
        QTest::addColumn<QString>("warning");        // said once on stderr, empty: nothing
        QTest::addColumn<bool>("headMarked");
        QTest::addColumn<int>("deadlocks");          // kept in the history
        QTest::addColumn<int>("logins");             // the stand-in saw from the recorder

        // The demo's clock stands at 09:12:30; 53 idles in a transaction begun at
        // 08:46:58.120 and heads the chain 53 -> 54 -> 55. Its system_health holds five
        // deadlocks, four in the file being written, all a first read takes. One login
        // samples, one more reads the rest.
        QTest::newRow("open-transaction") << "--demo" << "" << 1 << 60 << QByteArray("1531.88") << "" << true << 4 << 2;
        QTest::newRow("no-right") << "no-view-state.json" << "monitor:Monitor-Only-2026" << 1 << 60 << QByteArray()
                                  << "VIEW SERVER PERFORMANCE STATE permission was denied" << false << 0 << 2;
        QTest::newRow("off") << "--demo" << "" << 0 << 60 << QByteArray() << "" << false << 4 << 2;
        QTest::newRow("all-off") << "--demo" << "" << 0 << 0 << QByteArray() << "" << false << 0 << 1;
    }

    void gaugeFollowsTheReadAndTheSampleGoesOn()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, login);
        QFETCH(int, seconds);
        QFETCH(int, deadlockSeconds);
        QFETCH(QByteArray, gauge);
        QFETCH(QString, warning);
        QFETCH(bool, headMarked);
        QFETCH(int, deadlocks);
        QFETCH(int, logins);

        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(scenario, &error), qPrintable(error));
        const QString state = m_home.filePath(QString::fromLatin1(QTest::currentDataTag()));
        const QString textfile = state + QStringLiteral(".prom");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_STATE_HOME"), state);
        env.insert(QStringLiteral("MORVANE_RECORD_OLDEST_TRANSACTION_SECONDS"), QString::number(seconds));
        env.insert(QStringLiteral("MORVANE_RECORD_DEADLOCK_SECONDS"), QString::number(deadlockSeconds));
        if (!login.isEmpty()) {
            env.insert(QStringLiteral("MORVANE_USER"), login.section(QLatin1Char(':'), 0, 0));
            env.insert(QStringLiteral("MORVANE_PASSWORD"), login.section(QLatin1Char(':'), 1));
        }
        QProcess recorder;
        recorder.setProcessEnvironment(env);
        recorder.start(QStringLiteral(MORVANE_TOOL_PATH),
                       {QStringLiteral("--record"), QStringLiteral("--interval"), QStringLiteral("1"),
                        QStringLiteral("--metrics-textfile"), textfile, standin.address()});
        QVERIFY(recorder.waitForStarted());

        const QByteArray up = "mssql_up{server=\"" + standin.address().toUtf8() + "\"} 1\n";
        const QByteArray line = "mssql_oldest_open_transaction_seconds{server=\"" + standin.address().toUtf8() + "\"} ";
        if (!gauge.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(readFile(textfile).contains(line + gauge + '\n'), 20000);
        // Three reads sent: the first two answered and handled. Samples meanwhile.
        const int reads = seconds > 0 ? 3 : 0;
        const int samples = count(standin, "blocked > 0)") + 2;
        QTRY_VERIFY_WITH_TIMEOUT(count(standin, " as age_ms ") >= reads
                                     && count(standin, "blocked > 0)") >= samples, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(readFile(textfile).contains(up), 20000);
        // Read with it: the demo's 60 keeps row versions alive in 人事 (1800 MB of them).
        const QByteArray label = "{server=\"" + standin.address().toUtf8() + "\"} ";
        if (!gauge.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(readFile(textfile).contains("mssql_version_store_holder_seconds" + label + "411\n"), 20000);
            QVERIFY(readFile(textfile).contains("mssql_version_store_bytes" + label + "1887436800\n"));
        }
        if (gauge.isEmpty()) {
            QVERIFY(!readFile(textfile).contains("mssql_oldest_open_transaction_seconds"));
            QVERIFY(!readFile(textfile).contains("mssql_version_store_"));
        }
        if (seconds == 0)
            QCOMPARE(count(standin, " as age_ms "), 0);
        const QStringList range{QStringLiteral("--from"), QStringLiteral("2020-01-01 00:00"), QStringLiteral("--to"),
                                QStringLiteral("2100-01-01 00:00")};
        const auto keptDeadlocks = [&] { return history(env, range).value("deadlocks").toArray().size(); };
        if (deadlocks > 0)
            QTRY_COMPARE_WITH_TIMEOUT(keptDeadlocks(), deadlocks, 20000);
        if (deadlockSeconds == 0)
            QCOMPARE(count(standin, "fn_xe_file_target_read_file"), 0);
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        const QString err = QString::fromUtf8(recorder.readAllStandardError());
        QCOMPARE(err.count(QStringLiteral("最早的未提交事务")), warning.isEmpty() ? 0 : 1);
        if (!warning.isEmpty())
            QVERIFY2(err.contains(warning), qPrintable(err));

        // The extra reads on one connection beside the sampler's, however many are on;
        // none when all are off.
        QCOMPARE(count(standin, "\"kind\":\"login\""), logins);
        const QJsonObject kept = history(env, range);
        QCOMPARE(kept.value("deadlocks").toArray().size(), deadlocks);

        // The incident of 53's chain, as its last sample had it.
        qint64 id = 0;
        for (const QJsonValue &v : kept.value("incidents").toArray())
            if (v.toObject().value("head").toObject().value("spid").toInt() == 53)
                id = v.toObject().value("id").toInteger();
        QString cause;
        if (id)
            cause = history(env, {QStringLiteral("--incident"), QString::number(id)}).value("head").toObject().value("cause").toString();
        QCOMPARE(cause.endsWith(QStringLiteral("；持有服务器上最早的未提交事务（库 ERP）")), headMarked);
        qint64 payroll = 0;
        for (const QJsonValue &v : kept.value("incidents").toArray())
            if (v.toObject().value("head").toObject().value("spid").toInt() == 60)
                payroll = v.toObject().value("id").toInteger();
        const QJsonObject payrollIncident =
            payroll ? history(env, {QStringLiteral("--incident"), QString::number(payroll)}) : QJsonObject();
        const QString payrollCause = payrollIncident.value("head").toObject().value("cause").toString();
        // 62 waits on the payroll table's lock: its escalation counts are kept with its object.
        if (payroll)
            QVERIFY2(QJsonDocument(payrollIncident).toJson().contains("payroll 表；表锁升级 3 次（尝试 5 次，LOCK_ESCALATION = TABLE）"),
                     QJsonDocument(payrollIncident).toJson().constData());
        QCOMPARE(payrollCause.contains(QStringLiteral("保留版本存储 411 秒，tempdb 版本存储 1800 MB")), headMarked);
    }

    // The window's path: a server it has queried gets its deadlocks read on one connection
    // of their own, once however often it is named, and no oldest-transaction read.
    void windowReadsDeadlocksAlone()
    {
        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(QStringLiteral("--demo"), &error), qPrintable(error));
        int deadlocks = 0;
        {
            Recorder recorder;
            recorder.setHistoryPath(m_home.filePath(QStringLiteral("window/history.sqlite")));
            connect(&recorder, &Recorder::serverEventsKept, this,
                    [&](const QString &, const QVector<StoredServerEvent> &events, int) {
                        for (const StoredServerEvent &e : events)
                            deadlocks += e.kind == StoredServerEvent::Deadlock ? 1 : 0;
                    });
            recorder.watchServerEvents(standin.address(), Settings());
            recorder.watchServerEvents(standin.address(), Settings());
            QTRY_COMPARE_WITH_TIMEOUT(deadlocks, 4, 20000);
        }
        QCOMPARE(count(standin, "\"kind\":\"login\""), 1);
        QCOMPARE(count(standin, " as age_ms "), 0);
    }
};

QTEST_GUILESS_MAIN(TstRecordOldestTransaction)
#include "tst_recordoldesttransaction.moc"
