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
    QVERIFY(loggedKills().first().startsWith(statement.toLower()));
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
    ResultSet set(&cn);
    set.setCommandText(Sql::sessionRecheckQuery(61));
    QVERIFY(!set.open());
    QCOMPARE(set.recordCount(), 0);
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
    recheck.setCommandText(Sql::sessionRecheckQuery(spid));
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

QTEST_GUILESS_MAIN(tst_StandinKill)
#include "tst_standinkill.moc"
