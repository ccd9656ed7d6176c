#include "connection.h"
#include "resultset.h"
#include "settings.h"
#include "sqltext.h"
#include "standinserver.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// KILL as the stand-in answers it, through the tool's own connection.
class tst_StandinKill : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void answersAsTheServer_data();
    void answersAsTheServer();
    void killEndsTheSessionAndFreesItsVictims();
    void rollbackKeepsTheSessionAndItsLocks();
    void killClosesALiveConnection();
    void orphanedTransactionEndsByUnitOfWork();
    void orphanRollbackReportsItsProgress();
    void guardedKillRunsOnlyOnTheSameSession_data();
    void guardedKillRunsOnlyOnTheSameSession();

private:
    // Opens `cn` on the stand-in as `user` (sa with the tool's password by default).
    void open(Connection &cn, const QString &user = QStringLiteral("sa"));
    // spid -> blocked, from the process table's own rows.
    QMap<qint64, qint64> blockers(Connection &cn);
    [[nodiscard]] QStringList loggedKills() const;

    std::unique_ptr<StandinServer> m_server;
};

const QString helpdeskPassword = QStringLiteral("Helpdesk-Only-2026");

void tst_StandinKill::init()
{
    const QJsonArray logins{QJsonObject{{"user", "sa"}, {"password", Settings().password}},
                            QJsonObject{{"user", "helpdesk"}, {"password", helpdeskPassword}, {"can_kill", false}}};
    m_server = std::make_unique<StandinServer>();
    QString error;
    QVERIFY2(m_server->startWithChanges(QStringLiteral("kill.json"), {{"logins", logins}}, &error), qPrintable(error));
}

void tst_StandinKill::open(Connection &cn, const QString &user)
{
    Settings settings;
    settings.user = user;
    if (user != QLatin1String("sa"))
        settings.password = helpdeskPassword;
    cn.setSettings(settings);
    QVERIFY(!cn.setServerAddress(m_server->address()));
    const Outcome error = cn.open();
    QVERIFY2(!error, error ? qPrintable(error->message) : "");
}

QMap<qint64, qint64> tst_StandinKill::blockers(Connection &cn)
{
    QMap<qint64, qint64> out;
    ResultSet set(&cn);
    set.setCommandText(QStringLiteral("select spid, blocked from master..sysprocesses"));
    if (set.open())
        return out;
    for (int r = 0; r < set.recordCount(); ++r)
        out.insert(set.value(r, 0).toLongLong(), set.value(r, 1).toLongLong());
    return out;
}

QStringList tst_StandinKill::loggedKills() const
{
    QStringList kills;
    for (const QByteArray &line : m_server->log().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.value(QStringLiteral("kind")) == QLatin1String("kill"))
            kills << entry.value(QStringLiteral("text")).toString() + QLatin1Char(' ') + entry.value(QStringLiteral("answer")).toString();
    }
    return kills;
}

void tst_StandinKill::answersAsTheServer_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("statement"); // {own}: the caller's spid
    QTest::addColumn<int>("error");         // 0: none
    QTest::addColumn<QString>("text");      // the error's or the notice's text

    QTest::newRow("own-session") << "sa" << "KILL {own}" << 6104 << "Cannot use KILL to kill your own process.";
    QTest::newRow("unknown-session") << "sa" << "KILL 999" << 6106 << "Process ID 999 is not an active process ID.";
    QTest::newRow("no-right") << "helpdesk" << "KILL 61" << 6102 << "User does not have permission to use the KILL statement.";
    QTest::newRow("system-session") << "sa" << "KILL 20" << 6107 << "Only user processes can be killed.";
    QTest::newRow("status-not-rolling-back") << "sa" << "KILL 61 WITH STATUSONLY" << 6120
                                             << "Status report cannot be obtained. Rollback operation for Process ID 61 is not in progress.";
    QTest::newRow("status-unknown-session") << "sa" << "kill 999 with statusonly" << 6106 << "Process ID 999 is not an active process ID.";
    QTest::newRow("rollback-starts") << "sa" << "KILL 70" << 0
                                     << "SPID 70: transaction rollback in progress. Estimated rollback completion: 40%. Estimated time remaining: 12 seconds.";
    QTest::newRow("unknown-uow") << "sa" << "KILL '00000000-0000-0000-0000-000000000001'" << 6110
                                 << "The distributed transaction with UOW 00000000-0000-0000-0000-000000000001 does not exist.";
    QTest::newRow("uow-status-not-rolling-back")
        << "sa" << "KILL 'D5499C66-E398-45CA-BF7E-DC9C194B48CF' WITH STATUSONLY" << 6121
        << "Status report cannot be obtained. Rollback operation for UOW D5499C66-E398-45CA-BF7E-DC9C194B48CF is not in progress.";
}

void tst_StandinKill::answersAsTheServer()
{
    QFETCH(QString, user);
    QFETCH(QString, statement);
    QFETCH(int, error);
    QFETCH(QString, text);

    Connection cn;
    open(cn, user);
    ResultSet own(&cn);
    own.setCommandText(QStringLiteral("select @@spid"));
    QVERIFY(!own.open());
    statement.replace(QStringLiteral("{own}"), own.value(0, 0).toString());

    QVector<Error> notices;
    const Outcome outcome = cn.execute(statement, &notices);
    if (error) {
        QVERIFY(outcome);
        QCOMPARE(outcome->number, error);
        QCOMPARE(outcome->message, text);
    } else {
        QVERIFY2(!outcome, outcome ? qPrintable(outcome->message) : "");
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.first().number, 6109);
        QCOMPARE(notices.first().message, text);
    }
    QVERIFY(cn.isOpen());
    QCOMPARE(loggedKills().size(), 1);
    QVERIFY(loggedKills().first().startsWith(statement, Qt::CaseInsensitive));
}

void tst_StandinKill::killEndsTheSessionAndFreesItsVictims()
{
    Connection cn;
    open(cn);
    QCOMPARE(blockers(cn).value(62), 61);
    QVERIFY(!cn.execute(Sql::killStatement(61)));

    const QMap<qint64, qint64> after = blockers(cn);
    QVERIFY(!after.contains(61));
    QCOMPARE(after.value(62, -1), 0);  // free
    QCOMPARE(after.value(63, -1), 62); // still behind 62
    const Outcome status = cn.execute(Sql::killStatusStatement(61));
    QVERIFY(status);
    QCOMPARE(status->number, 6106);
    QCOMPARE(loggedKills(), QStringList({"kill 61 killed", "kill 61 with statusonly error 6106"}));
}

void tst_StandinKill::rollbackKeepsTheSessionAndItsLocks()
{
    Connection cn;
    open(cn);
    for (const QString &statement : {Sql::killStatement(70), Sql::killStatusStatement(70), Sql::killStatement(70)}) {
        QVector<Error> notices;
        QVERIFY(!cn.execute(statement, &notices));
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.first().number, 6109);
    }
    const QMap<qint64, qint64> after = blockers(cn);
    QVERIFY(after.contains(70));
    QCOMPARE(after.value(71), 70);
}

void tst_StandinKill::killClosesALiveConnection()
{
    Connection victim;
    open(victim);
    ResultSet own(&victim);
    own.setCommandText(QStringLiteral("select @@spid"));
    QVERIFY(!own.open());
    const qint64 spid = own.value(0, 0).toLongLong();

    Connection cn;
    open(cn);
    ResultSet recheck(&cn);
    recheck.setCommandText(QStringLiteral("select session_id, is_user_process from sys.dm_exec_sessions where session_id = %1").arg(spid));
    QVERIFY(!recheck.open());
    QCOMPARE(recheck.recordCount(), 1);
    QCOMPARE(recheck.value(0, recheck.fieldIndex(QStringLiteral("is_user_process"))).toLongLong(), 1);
    QVERIFY(!cn.execute(Sql::killStatement(spid)));

    QVERIFY(victim.execute(QStringLiteral("select 1")));
    QVERIFY(!victim.isOpen());
    QVERIFY(!blockers(cn).contains(spid));
}

void tst_StandinKill::orphanedTransactionEndsByUnitOfWork()
{
    Connection cn;
    open(cn);
    ResultSet set(&cn);
    set.setCommandText(Sql::orphanedUowQuery());
    QVERIFY(!set.open());
    QCOMPARE(set.recordCount(), 1);
    const QUuid uow(set.value(0, 0).toString());
    QCOMPARE(uow, QUuid(QStringLiteral("D5499C66-E398-45CA-BF7E-DC9C194B48CF")));
    set.close();

    QVERIFY(!cn.execute(Sql::killUowStatement(uow)));
    QCOMPARE(blockers(cn).value(81, -1), 0);
    QVERIFY(!set.open());
    QCOMPARE(set.recordCount(), 0);
    const Outcome again = cn.execute(Sql::killUowStatement(uow));
    QVERIFY(again);
    QCOMPARE(again->number, 6110);
}

void tst_StandinKill::orphanRollbackReportsItsProgress()
{
    const QString uow = QStringLiteral("D5499C66-E398-45CA-BF7E-DC9C194B48CF");
    const QJsonArray orphans{QJsonObject{{"uow", uow}, {"database_id", 5},
                                         {"rollback", QJsonObject{{"percent", 30}, {"seconds_left", 20}}}}};
    m_server = std::make_unique<StandinServer>();
    QString error;
    QVERIFY2(m_server->startWithChanges(QStringLiteral("kill.json"), {{"orphaned_transactions", orphans}}, &error),
             qPrintable(error));
    Connection cn;
    open(cn);
    const QString progress = QStringLiteral("Distributed transaction with UOW %1 is rolling back: estimated rollback "
                                            "completion: 30%, estimated time left 20 seconds.").arg(uow);
    for (const QString &statement : {Sql::killUowStatement(QUuid(uow)), Sql::killUowStatusStatement(QUuid(uow))}) {
        QVector<Error> notices;
        const Outcome outcome = cn.execute(statement, &notices);
        QVERIFY2(!outcome, outcome ? qPrintable(outcome->message) : "");
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.first().number, 6119);
        QCOMPARE(notices.first().message, progress);
    }
    // Rolling back, it keeps its locks.
    QCOMPARE(blockers(cn).value(81), -2);
}

void tst_StandinKill::guardedKillRunsOnlyOnTheSameSession_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<qint64>("spid"); // 0: the caller's own
    QTest::addColumn<QString>("loginTime");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<int>("killError"); // in the row; 0: none
    QTest::addColumn<int>("notice");    // 0: none

    QTest::newRow("same-session") << "sa" << qint64(61) << "2026-12-13 09:00:00.000" << 0 << 0 << 0;
    QTest::newRow("gone") << "sa" << qint64(999) << "2026-12-13 09:00:00.000" << 1 << 0 << 0;
    QTest::newRow("id-reused") << "sa" << qint64(61) << "2026-12-13 09:00:00.003" << 2 << 0 << 0;
    QTest::newRow("own-session") << "sa" << qint64(0) << "" << 3 << 0 << 0;
    QTest::newRow("system-session") << "sa" << qint64(20) << "2026-12-13 06:00:00.000" << 4 << 0 << 0;
    QTest::newRow("blocks-nobody") << "sa" << qint64(75) << "2026-12-13 09:06:00.000" << 5 << 0 << 0;
    QTest::newRow("no-right") << "helpdesk" << qint64(61) << "2026-12-13 09:00:00.000" << 0 << 6102 << 0;
    QTest::newRow("rolls-back") << "sa" << qint64(70) << "2026-12-13 08:30:00.000" << 0 << 0 << 6109;
}

void tst_StandinKill::guardedKillRunsOnlyOnTheSameSession()
{
    QFETCH(QString, user);
    QFETCH(qint64, spid);
    QFETCH(QString, loginTime);
    QFETCH(int, verdict);
    QFETCH(int, killError);
    QFETCH(int, notice);

    Connection cn;
    open(cn, user);
    QDateTime login = QDateTime::fromString(loginTime, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    if (spid == 0) {
        ResultSet own(&cn);
        own.setCommandText(QStringLiteral("select @@spid"));
        QVERIFY(!own.open());
        spid = own.value(0, 0).toLongLong();
        own.setCommandText(QStringLiteral("select session_id, login_time from sys.dm_exec_sessions where session_id = %1").arg(spid));
        QVERIFY(!own.open());
        login = own.value(0, 1).toDateTime();
    }
    ResultSet set(&cn);
    set.setCommandText(Sql::sessionKillBatch(spid, login));
    QVector<Error> notices;
    const Outcome outcome = set.open(&notices);
    QVERIFY2(!outcome, outcome ? qPrintable(outcome->message) : "");
    QCOMPARE(set.recordCount(), 1);
    const auto value = [&](const char *name) { return set.value(0, set.fieldIndex(QLatin1String(name))); };
    QCOMPARE(value("verdict").toInt(), verdict);
    QCOMPARE(value("kill_error").toInt(), killError);
    QCOMPARE(value("kill_error").isNull(), killError == 0);
    QCOMPARE(notices.size(), notice ? 1 : 0);
    if (notice)
        QCOMPARE(notices.first().number, notice);
    QCOMPARE(loggedKills().size(), verdict == 0 ? 1 : 0);
    if (verdict == 1)
        QVERIFY(value("login_time").isNull());
    else
        QCOMPARE(value("own_spid").toLongLong() == spid, verdict == 3);
    QCOMPARE(blockers(cn).contains(61), !(spid == 61 && verdict == 0 && killError == 0));
}

QTEST_GUILESS_MAIN(tst_StandinKill)
#include "tst_standinkill.moc"
