#include "postgresserver.h"
#include "recorderrun.h"
#include "standinserver.h"
#include "teamfixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

// `morvane --record --history-url` against the stand-in's scripted incident and a real
// PostgreSQL: killed while forwarding it loses and doubles nothing; refused by the
// database it says why and keeps recording locally; `--history` reads the team's rows.
class TestTeamRecorder : public QObject
{
    Q_OBJECT

    PostgresServer m_pg;
    // Holds every recorder's state directory and password file plus one shared config directory,
    // all removed when the test object is destroyed.
    QTemporaryDir m_home;

    // verify-full makes libpq check the server's certificate against `ca` and check the host name.
    // The url carries no password; the password comes from PGPASSFILE.
    QString url(const QString &user, const QString &ca) const
    {
        return QStringLiteral("postgresql://%1@127.0.0.1:%2/morvane?sslmode=verify-full&sslrootcert=%3")
            .arg(user)
            .arg(m_pg.port())
            .arg(ca);
    }
    // The environment of a recorder `name` whose ~/.pgpass gives the writer `password`.
    QProcessEnvironment environment(const QString &name, const QString &password) const
    {
        // One password file per recorder name, so a data row can give the writer a wrong password
        // without affecting others.
        const QString pgpass = m_home.filePath(name + QStringLiteral(".pgpass"));
        QFile file(pgpass);
        if (file.open(QIODevice::WriteOnly)) {
            // Lines of host:port:database:user:password. The writer's line carries the password
            // under test; the reader's always carries "reader-secret".
            file.write(QStringLiteral("127.0.0.1:%1:morvane:morvane_writer:%2\n127.0.0.1:%1:morvane:morvane_reader:reader-secret\n")
                           .arg(m_pg.port())
                           .arg(password)
                           .toUtf8());
            file.close();
            // libpq ignores a password file that group or others can read, so the file is limited
            // to its owner.
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Each name gets its own state directory, which is why localCount finds the file at
        // <name>/morvane/history.sqlite.
        env.insert(QStringLiteral("XDG_STATE_HOME"), m_home.filePath(name));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("MORVANE_LOGIN_TIMEOUT"), QStringLiteral("3"));
        // The team rows' recorder_id ends in "/<name>", which the queries below match with like
        // '%/name'.
        env.insert(QStringLiteral("MORVANE_HISTORY_RECORDER_ID"), name);
        env.insert(QStringLiteral("PGPASSFILE"), pgpass);
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        return env;
    }
    void startRecorder(QProcess *recorder, const QString &name, const QString &password, const QString &address,
                       const QString &ca)
    {
        recorder->setProcessEnvironment(environment(name, password));
        // The last argument is the address of the server to record; the recorder samples it every
        // second and forwards to the writer url.
        recorder->start(QStringLiteral(MORVANE_TOOL_PATH),
                        {QStringLiteral("--record"), QStringLiteral("--interval"), QStringLiteral("1"),
                         QStringLiteral("--history-url"), url(QStringLiteral("morvane_writer"), ca), address});
    }
    int teamCount(const QString &sql)
    {
        return m_pg.value(sql, QStringLiteral("morvane")).toInt();
    }
    // Waits until `sql` counts at least `count` in the team's database.
    bool waitTeam(const QString &sql, int count)
    {
        // Polls every 100 ms for up to 30 s. The check after the loop counts a value reached right
        // at the deadline.
        QDeadlineTimer deadline(30000);
        while (teamCount(sql) < count && !deadline.hasExpired())
            QTest::qWait(100);
        return teamCount(sql) >= count;
    }
    // What --history prints as JSON with `arguments`, for recorder `name`.
    QJsonDocument history(const QString &name, const QStringList &arguments)
    {
        // A failure only prints a warning; the caller then gets an empty document and its own
        // comparisons fail.
        QProcess p;
        p.setProcessEnvironment(environment(name, QStringLiteral("writer-secret")));
        p.start(QStringLiteral(MORVANE_TOOL_PATH), QStringList{QStringLiteral("--history"), QStringLiteral("--json")} + arguments);
        if (!p.waitForFinished(30000) || p.exitCode() != 0)
            qWarning() << p.readAllStandardError();
        return QJsonDocument::fromJson(p.readAllStandardOutput());
    }
    int localCount(const QString &name, const QString &sql)
    {
        // -1 means the file could not be opened, the query failed or it returned no row.
        int n = -1;
        {
            // The connection lives in its own block so the database handle and query are gone
            // before removeDatabase; otherwise Qt warns that the connection is still in use.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
            db.setDatabaseName(m_home.filePath(name + QStringLiteral("/morvane/history.sqlite")));
            QSqlQuery q(db);
            if (db.open() && q.exec(sql) && q.next())
                n = q.value(0).toInt();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("peek"));
        return n;
    }

private slots:
    void initTestCase()
    {
        if (const QString reason = PostgresServer::unavailableReason(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        QString error;
        QVERIFY2(m_pg.start(&error), qPrintable(error));
        QVERIFY2(makeTeamDatabase(m_pg, &error), qPrintable(error));
    }

    void killedWhileForwardingLosesNothing()
    {
        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(QStringLiteral("incident-phases.json"), &error), qPrintable(error));
        QCOMPARE(standin.nextPhase(), 1); // 52 blocks 53
        QProcess recorder;
        startRecorder(&recorder, QStringLiteral("killed"), QStringLiteral("writer-secret"), standin.address(), m_pg.caPath());
        QVERIFY(recorder.waitForStarted());
        // Counts only this recorder's samples.
        const QString samples = QStringLiteral("select count(*) from morvane.team_samples where recorder_id like '%/killed'");
        // At least two samples in the team database means forwarding is under way when the kill
        // comes.
        QVERIFY2(waitTeam(samples, 2), recorder.readAllStandardError().constData());
        // SIGKILL gives the recorder no chance to finish a send or close its incident.
        recorder.kill();
        QVERIFY(recorder.waitForFinished(10000));

        // The script moves on while no recorder is running.
        QCOMPARE(standin.nextPhase(), 2); // 52 blocks 53 and 54
        QProcess again;
        // The same name reuses the same state directory and file, so the restarted recorder finds
        // the outbox and the open incident the kill left.
        startRecorder(&again, QStringLiteral("killed"), QStringLiteral("writer-secret"), standin.address(), m_pg.caPath());
        QVERIFY(again.waitForStarted());
        // Phase 2 is sampled before phase 3, and phase 3 before the stop.
        QVERIFY(RecorderRun::waitSamples(standin, 3));
        QCOMPARE(standin.nextPhase(), 3);
        QVERIFY(RecorderRun::waitSamples(standin, 2));
        // SIGTERM is a graceful stop, expected to end with exit code 0.
        again.terminate();
        QVERIFY(again.waitForFinished(20000));
        QCOMPARE(again.exitCode(), 0);
        const QByteArray err = again.readAllStandardError();
        // The restarted recorder must not report a forwarding failure at any point.
        QVERIFY2(!err.contains("无法把阻塞历史转发"), err.constData());

        // Every sample and incident of the file is there once, and nothing is left to send.
        QCOMPARE(localCount(QStringLiteral("killed"), QStringLiteral("select count(*) from outbox")), 0);
        // Team samples equal local samples: nothing lost across the kill and nothing sent twice.
        QCOMPARE(teamCount(samples), localCount(QStringLiteral("killed"), QStringLiteral("select count(*) from samples")));
        // Without --history-url --history reads the local file; with the reader's url it reads the
        // team database.
        const QJsonArray local = history(QStringLiteral("killed"), {QStringLiteral("--since"), QStringLiteral("1h")})
                                     .object().value(QStringLiteral("incidents")).toArray();
        const QJsonArray team = history(QStringLiteral("killed"), {QStringLiteral("--since"), QStringLiteral("1h"),
                                                                    QStringLiteral("--history-url"),
                                                                    url(QStringLiteral("morvane_reader"), m_pg.caPath())})
                                    .object().value(QStringLiteral("incidents")).toArray();
        // The check of at least 2 also guarantees that team[1], used for the replay below, exists.
        QVERIFY(local.size() >= 2); // the one the kill left open, closed at the next start, and the next
        QCOMPARE(team.size(), local.size());
        for (int i = 0; i < local.size(); ++i) {
            QJsonObject l = local[i].toObject();
            QJsonObject t = team[i].toObject();
            // Team incidents name a recorder ending in "/killed"; local ones need not.
            QVERIFY(t.value(QStringLiteral("recorder")).toString().endsWith(QStringLiteral("/killed")));
            // Ids, the recorder and joined_into may differ between the two stores; every other
            // field must match exactly.
            for (const char *key : {"id", "recorder", "joined_into"}) {
                l.remove(QLatin1String(key));
                t.remove(QLatin1String(key));
            }
            QCOMPARE(t, l);
        }
        // The replay fetches the second team incident by its team id through the reader role.
        const QJsonObject replay = history(QStringLiteral("killed"), {QStringLiteral("--incident"),
                                                                       QString::number(team[1].toObject().value(QStringLiteral("id")).toInteger()),
                                                                       QStringLiteral("--history-url"),
                                                                       url(QStringLiteral("morvane_reader"), m_pg.caPath())})
                                       .object();
        QCOMPARE(replay.value(QStringLiteral("server")).toString(), standin.address());
        QVERIFY(!replay.value(QStringLiteral("sessions")).toArray().isEmpty());
    }

    void refusedItSaysWhyAndRecordsLocally_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("ca");
        QTest::addColumn<QString>("fragment");
        // One row fails on the password, the other on the server's certificate; each expects its
        // own fragment in stderr.
        QTest::newRow("wrong-password") << "not-the-password" << "ca.pem" << "密码不对";
        QTest::newRow("unverified-certificate") << "writer-secret" << "stranger-ca.pem" << "无法验证";
    }
    void refusedItSaysWhyAndRecordsLocally()
    {
        QFETCH(QString, password);
        QFETCH(QString, ca);
        QFETCH(QString, fragment);
        StandinServer standin;
        QString error;
        QVERIFY2(standin.start(QStringLiteral("incident-phases.json"), &error), qPrintable(error));
        QCOMPARE(standin.nextPhase(), 1);
        // The data tag serves as the recorder name, so each row has its own state and password
        // file.
        const QString name = QString::fromLatin1(QTest::currentDataTag());
        QProcess recorder;
        // "ca.pem" selects the server's real CA; any other value selects a CA that did not sign
        // the server's certificate.
        startRecorder(&recorder, name, password, standin.address(),
                      ca == QLatin1String("ca.pem") ? m_pg.caPath() : m_pg.strangerCaPath());
        QVERIFY(recorder.waitForStarted());
        QByteArray err;
        QDeadlineTimer deadline(30000);
        // Stderr is read in pieces until the fragment shows up or 30 s pass, while the recorder
        // keeps running.
        while (!QString::fromUtf8(err).contains(fragment) && !deadline.hasExpired()) {
            recorder.waitForReadyRead(200);
            err += recorder.readAllStandardError();
        }
        QVERIFY2(QString::fromUtf8(err).contains(fragment), err.constData());
        // Alongside the reason, the recorder must say that local recording goes on.
        QVERIFY(QString::fromUtf8(err).contains(QStringLiteral("本地记录继续")));
        // The recorder keeps sampling after the refusal.
        QVERIFY(RecorderRun::waitSamples(standin, 2));
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        // At least one incident was recorded locally.
        QVERIFY(localCount(name, QStringLiteral("select count(*) from incidents")) >= 1);
        // Its items stay in the outbox because none could be sent.
        QVERIFY(localCount(name, QStringLiteral("select count(*) from outbox")) > 0);
        // The refused recorder wrote no sample to the team database.
        QCOMPARE(teamCount(QStringLiteral("select count(*) from morvane.team_samples where recorder_id like '%/%1'").arg(name)), 0);
    }

    // A read the reader's role may not make is an error with its reason, never "no
    // blocking" or "no such incident".
    void historySaysAReadFailed_data()
    {
        // Each row runs a different kind of read: the list, its JSON form, one incident and a
        // ranking.
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("list") << QStringList{QStringLiteral("--since"), QStringLiteral("1h")};
        QTest::newRow("json") << QStringList{QStringLiteral("--since"), QStringLiteral("1h"), QStringLiteral("--json")};
        QTest::newRow("incident") << QStringList{QStringLiteral("--incident"), QStringLiteral("28")};
        QTest::newRow("top") << QStringList{QStringLiteral("--top"), QStringLiteral("program")};
    }
    void historySaysAReadFailed()
    {
        QFETCH(QStringList, arguments);
        // Only these two tables lose their grant; the version table stays readable, so the failure
        // comes from the reads and not from the connection.
        QString error;
        // The version table stays readable: the connection opens, the reads fail.
        QVERIFY2(m_pg.exec(QStringLiteral("revoke select on morvane.team_incidents, morvane.team_sessions from morvane_reader"),
                           &error, nullptr, QStringLiteral("morvane")),
                 qPrintable(error));
        QProcess p;
        // The writer password passed here does not matter: the reader's line in the password file
        // always carries "reader-secret".
        p.setProcessEnvironment(environment(QStringLiteral("reader"), QStringLiteral("writer-secret")));
        p.start(QStringLiteral(MORVANE_TOOL_PATH),
                QStringList{QStringLiteral("--history"), QStringLiteral("--history-url"),
                            url(QStringLiteral("morvane_reader"), m_pg.caPath())}
                    + arguments);
        // The grant is restored before any check, so a failing check cannot leave the reader role
        // without rights for the later tests.
        const bool finished = p.waitForFinished(30000);
        m_pg.exec(QStringLiteral("grant select on morvane.team_incidents, morvane.team_sessions to morvane_reader"), &error,
                  nullptr, QStringLiteral("morvane"));
        QVERIFY(finished);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        // Exit code 1 and an empty stdout: nothing printed looks like an empty history.
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(err.contains(QStringLiteral("读取阻塞历史失败")) && err.contains(QStringLiteral("权限")), qPrintable(err));
        QVERIFY(p.readAllStandardOutput().isEmpty());
    }

    void teamSqlIsPrintedForTheRolesGiven_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        // Two roles print the setup SQL with the writer's name as a quoted identifier and exit 0.
        QTest::newRow("two-roles") << QStringList{QStringLiteral("w"), QStringLiteral("r")} << 0
                                   << QStringLiteral("CREATE SCHEMA IF NOT EXISTS morvane AUTHORIZATION \"w\";");
        // A wrong number of roles, or a "$" in a role name, exits with 2 and prints nothing.
        QTest::newRow("one-role") << QStringList{QStringLiteral("w")} << 2 << QString();
        QTest::newRow("three-roles") << QStringList{QStringLiteral("w"), QStringLiteral("r"), QStringLiteral("x")} << 2
                                     << QString();
        QTest::newRow("dollar-in-a-role") << QStringList{QStringLiteral("w$"), QStringLiteral("r")} << 2 << QString();
    }
    void teamSqlIsPrintedForTheRolesGiven()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QProcess p;
        p.start(QStringLiteral(MORVANE_TOOL_PATH), QStringList{QStringLiteral("--team-sql")} + arguments);
        QVERIFY(p.waitForFinished(30000));
        // The exit code alone tells a refused argument list from a printed script.
        QCOMPARE(p.exitCode(), exitCode);
        const QString printed = QString::fromUtf8(p.readAllStandardOutput());
        QVERIFY2(out.isEmpty() ? printed.isEmpty() : printed.contains(out), qPrintable(printed));
    }
};

QTEST_GUILESS_MAIN(TestTeamRecorder)
#include "tst_teamrecorder.moc"
