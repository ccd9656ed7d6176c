#include "connection.h"
#include "oldesttransaction.h"
#include "standinserver.h"

#include <QtTest>

namespace {

// 53 idles in a transaction since 08:46:58.120 and blocks 54, whose transaction began
// with its last batch; 30 is a system session with an older one; 58 has run one
// autocommit SELECT since 08:40:00 (a read-only transaction, none open). The server's
// clock stands at 09:12:30.000.
QJsonObject scenario()
{
    const auto session = [](int spid, const char *login, const char *loginTime, int openTran, const char *status) {
        return QJsonObject{{"spid", spid}, {"dbid", 5}, {"loginame", login}, {"login_time", loginTime},
                           {"open_tran", openTran}, {"status", status}};
    };
    QJsonObject system = session(30, "sa", "2026-12-13 06:00:00.000", 1, "background");
    system.insert("is_user_process", false);
    QJsonObject blocked = session(54, "erp_app", "2026-12-13 08:31:17.450", 1, "suspended");
    blocked.insert("blocked", 53);
    blocked.insert("last_batch", "2026-12-13 09:12:15.000");
    return QJsonObject{
        {"databases", QJsonObject{{"1", "master"}, {"2", "tempdb"}, {"5", "ERP"}}},
        {"sessions", QJsonArray{system, session(53, "erp_app", "2026-12-13 08:30:02.003", 2, "sleeping"), blocked,
                                session(58, "report", "2026-12-13 08:39:59.000", 0, "runnable")}},
        {"server", QJsonObject{{"version", 16},
                               {"now", "2026-12-13 09:12:30.000"},
                               {"sessions", QJsonObject{{"53", QJsonObject{{"transaction_begin", "2026-12-13 08:46:58.120"}}},
                                                        {"58", QJsonObject{{"transaction_begin", "2026-12-13 08:40:00.000"}}}}}}},
    };
}

QDateTime at(const char *text)
{
    QDateTime t = QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    t.setTimeSpec(Qt::UTC);
    return t;
}

} // namespace

// The read of the oldest open transaction against the stand-in: what it finds on each
// version, what it leaves out, and what a login without the right gets.
class tst_OldestTransaction : public QObject
{
    Q_OBJECT

private slots:
    void readsTheOldestOpenTransaction_data();
    void readsTheOldestOpenTransaction();
};

void tst_OldestTransaction::readsTheOldestOpenTransaction_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("edition");         // SERVERPROPERTY('EngineEdition')
    QTest::addColumn<bool>("right");
    QTest::addColumn<bool>("beginKnown");     // 53's transaction_begin is in the scenario
    QTest::addColumn<bool>("anyOpen");        // the user sessions have transactions open
    QTest::addColumn<qint64>("sessionId");    // 0: none found
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<int>("errorNumber");     // 0: the read succeeds
    QTest::addColumn<QString>("errorText");

    QTest::newRow("2022") << 16 << 3 << true << true << true << qint64(53) << qint64(1531880) << 0 << QString();
    // Before 2016 there is no DATEDIFF_BIG: whole days and the rest, to the same figure.
    QTest::newRow("2014") << 12 << 3 << true << true << true << qint64(53) << qint64(1531880) << 0 << QString();
    QTest::newRow("2012") << 11 << 3 << true << true << true << qint64(53) << qint64(1531880) << 0 << QString();
    // Without its own begin time 53's transaction began with its last batch, at login.
    QTest::newRow("begun-at-last-batch") << 16 << 3 << true << false << true << qint64(53) << qint64(2547997) << 0 << QString();
    QTest::newRow("none-open") << 16 << 3 << true << true << false << qint64(0) << qint64(0) << 0 << QString();
    // Azure SQL Database and a managed instance report version 12 yet have DATEDIFF_BIG;
    // Azure reads from the database the address names.
    QTest::newRow("azure-sql-database") << 12 << 5 << true << true << true << qint64(53) << qint64(1531880) << 0 << QString();
    QTest::newRow("managed-instance") << 12 << 8 << true << true << true << qint64(53) << qint64(1531880) << 0 << QString();
    QTest::newRow("azure-without-view-database-state") << 12 << 5 << false << true << true << qint64(0) << qint64(0) << 300
                                                       << QStringLiteral("VIEW DATABASE STATE permission denied");
    QTest::newRow("no-right-2019") << 15 << 3 << false << true << true << qint64(0) << qint64(0) << 300
                                   << QStringLiteral("VIEW SERVER STATE permission was denied");
    QTest::newRow("no-right-2022") << 16 << 3 << false << true << true << qint64(0) << qint64(0) << 300
                                   << QStringLiteral("VIEW SERVER PERFORMANCE STATE permission was denied");
}

void tst_OldestTransaction::readsTheOldestOpenTransaction()
{
    QFETCH(int, version);
    QFETCH(int, edition);
    QFETCH(bool, right);
    QFETCH(bool, beginKnown);
    QFETCH(bool, anyOpen);
    QFETCH(qint64, sessionId);
    QFETCH(qint64, ageMs);
    QFETCH(int, errorNumber);
    QFETCH(QString, errorText);

    QJsonObject root = scenario();
    QJsonObject server = root.value("server").toObject();
    server.insert("version", version);
    server.insert("engine_edition", edition);
    if (version == 12 && edition == 3)
        server.insert("build", 5000);
    if (!beginKnown)
        server.remove("sessions");
    root.insert("server", server);
    if (!anyOpen) {
        QJsonArray sessions = root.value("sessions").toArray();
        for (int i = 1; i < sessions.size(); ++i) {
            QJsonObject s = sessions[i].toObject();
            s.insert("open_tran", 0);
            sessions[i] = s;
        }
        root.insert("sessions", sessions);
    }
    root.insert("logins", QJsonArray{QJsonObject{{"user", "sa"}, {"password", Settings().password},
                                                 {"view_server_state", right}, {"view_database_state", right}}});
    StandinServer standin;
    QString error;
    QVERIFY2(standin.startWithJson(QJsonDocument(root).toJson(), &error), qPrintable(error));

    Connection cn;
    QVERIFY(!cn.setServerAddress(standin.address() + (edition == 5 ? QStringLiteral("/ERP") : QString())));
    QVERIFY(!cn.open());
    std::optional<OldestTransaction> oldest;
    const Outcome outcome = readOldestTransaction(cn, &oldest);
    QCOMPARE(outcome ? outcome->number : 0, errorNumber);
    if (outcome)
        QVERIFY2(outcome->message.contains(errorText), qPrintable(outcome->message));
    QCOMPARE(oldest ? oldest->sessionId : 0, sessionId);
    if (sessionId) {
        QCOMPARE(oldest->ageMs, ageMs);
        QCOMPARE(oldest->login, QStringLiteral("erp_app"));
        QCOMPARE(oldest->database, QStringLiteral("ERP"));
        QCOMPARE(oldest->loginTime, at("2026-12-13 08:30:02.003"));
        QCOMPARE(oldest->begin, at(beginKnown ? "2026-12-13 08:46:58.120" : "2026-12-13 08:30:02.003"));
    }

    // Sent as the tool's other extra reads are: never waiting on a lock for more than a
    // second, giving way in a deadlock, holding no shared locks.
    bool guarded = false;
    for (const QByteArray &line : standin.log().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (!entry.value("text").toString().contains(QLatin1String("sys.dm_tran_active_transactions")))
            continue;
        const QJsonObject options = entry.value("options").toObject();
        guarded = options.value("lock_timeout").toInt() == 1000 && options.value("deadlock_priority").toString() == "low"
                  && options.value("isolation").toString() == "read uncommitted";
    }
    QVERIFY(guarded);
}

QTEST_GUILESS_MAIN(tst_OldestTransaction)
#include "tst_oldesttransaction.moc"
