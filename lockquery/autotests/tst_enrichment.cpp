#include "blockingread.h"
#include "connection.h"
#include "enrichment.h"
#include "sessioncontext.h"
#include "sqltext.h"
#include "standinserver.h"

#include <QtTest>

namespace {

QJsonObject loadScenario(const QString &name)
{
    QFile file(StandinServer::dataPath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The enrichment scenario with its version (and login) changed; `serverKeys` and
// `headKeys` (session 70's facts) add to it.
QByteArray variant(int version, bool withViewState = true, const QJsonObject &serverKeys = {},
                   const QJsonObject &headKeys = {}, const QJsonObject &loginKeys = {})
{
    QJsonObject root = loadScenario(QStringLiteral("enrich.json"));
    QJsonObject server = root.value("server").toObject();
    server.insert("version", version);
    for (auto it = serverKeys.begin(); it != serverKeys.end(); ++it)
        server.insert(it.key(), it.value());
    QJsonObject sessions = server.value("sessions").toObject();
    QJsonObject head = sessions.value("70").toObject();
    for (auto it = headKeys.begin(); it != headKeys.end(); ++it)
        head.insert(it.key(), it.value());
    sessions.insert("70", head);
    server.insert("sessions", sessions);
    root.insert("server", server);
    QJsonObject login{{"user", "sa"}, {"password", Settings().password}, {"view_server_state", withViewState}};
    for (auto it = loginKeys.begin(); it != loginKeys.end(); ++it)
        login.insert(it.key(), it.value());
    root.insert("logins", QJsonArray{login});
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

const QDateTime headLogin(QDate(2026, 12, 13), QTime(9, 0), Qt::UTC);

struct Read
{
    Enrichment enrichment;
    QHash<qint64, QString> objects; // spid → display of what it waits on
    QByteArray log;
};

// Reads the waits as the tool does, then enriches every blocked session and the head.
Read readAgainst(StandinServer &server, bool withStatements = true, const QHash<qint64, QString> &known = {})
{
    Read read;
    Connection cn;
    if (cn.setServerAddress(server.address()) || cn.open())
        return read;
    // The scenario's own rows: the waits are those of its sessions.
    const SessionContext context = readSessionContext(cn, true);
    QVector<EnrichTarget> targets;
    QHash<qint64, QString> resources;
    for (const WaitRow &w : context.waits) {
        if (w.ecid == 0) {
            targets.append({w.spid, w.loginTime, w.resource, withStatements});
            resources.insert(w.spid, w.resource);
        }
    }
    read.enrichment = readEnrichment(cn, targets, known);
    for (auto it = resources.cbegin(); it != resources.cend(); ++it) {
        if (const LockedObject *o = read.enrichment.object(*it))
            read.objects.insert(it.key(), o->display());
    }
    read.log = server.log();
    return read;
}

// The enrichment's batches in a stand-in log: guarded batches other than the reads of
// the login's right and of the waits; with `restoring`, those that also put the session's
// defaults back at their end.
int batchesLogged(const QByteArray &log, bool restoring = false)
{
    int count = 0;
    for (const QByteArray &line : log.split('\n')) {
        const QString text = QJsonDocument::fromJson(line).object().value(QLatin1String("text")).toString();
        if (text.startsWith(Sql::guardPrefix()) && text != Sql::sessionRightsQuery() && text != Sql::waitsQuery()
            && (!restoring || text.endsWith(Sql::guardSuffix())))
            ++count;
    }
    return count;
}

} // namespace

class TestEnrichment : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void namesEveryForm_data();
    void namesEveryForm();
    void readsSessionFactsByIdAndLoginTime();
    void sendsTwoBatchesWhateverTheDatabases();
    void versionDecidesWhatIsRead_data();
    void versionDecidesWhatIsRead();
    void statementComesFromTheDocumentedSource_data();
    void statementComesFromTheDocumentedSource();
    void inputBuffersReadOnEveryVersion_data();
    void inputBuffersReadOnEveryVersion();
    void noStatementTargetsReadNoStatements();
    void lockedDatabaseCatalogueLosesOnlyTheDatabases();
    void hiddenDatabaseReadsAsNotVisible_data();
    void hiddenDatabaseReadsAsNotVisible();
    void missingRightMarksOnlyWhatItWouldHaveRead();
    void readsSessionLocksGroupedAndCapped();

private:
    StandinServer m_server;
    Read m_read;
};

void TestEnrichment::initTestCase()
{
    QString error;
    QVERIFY2(m_server.start(QStringLiteral("enrich.json"), &error), qPrintable(error));
    m_read = readAgainst(m_server);
    QVERIFY(m_read.enrichment.attempted);
}

void TestEnrichment::cleanupTestCase()
{
    m_server.stop();
}

void TestEnrichment::namesEveryForm_data()
{
    QTest::addColumn<qint64>("spid");
    QTest::addColumn<QString>("display");
    QTest::newRow("key") << 71LL << "ERP.dbo.订单 (PK_订单) 键";
    QTest::newRow("rid-on-heap") << 72LL << "ERP.dbo.日志 行";
    QTest::newRow("freed-page") << 73LL << "ERP 页 1:888：页已释放";
    QTest::newRow("object") << 74LL << "ERP.dbo.库存 表";
    QTest::newRow("tab-with-index") << 75LL << "ERP.dbo.订单 (IX_订单_状态) 表";
    QTest::newRow("application") << 76LL << "ERP 应用程序锁 [月结]";
    QTest::newRow("metadata") << 77LL << "ERP 元数据 SCHEMA(schema_id = 1)";
    QTest::newRow("xact-with-key") << 78LL << "ERP.dbo.订单 (PK_订单) 事务";
    QTest::newRow("pfs-latch") << 79LL << "tempdb 页 PFS 1:1";
    QTest::newRow("temp-table") << 80LL << "tempdb.dbo.#t (PK_t) 键";
    QTest::newRow("offline-database") << 81LL << "归档库 键：数据库不在线（OFFLINE）";
    QTest::newRow("lock-timeout") << 82LL << "锁库 键：对象被锁定，未能读取名称";
    QTest::newRow("no-access") << 83LL << "机密库 键：无权限";
    QTest::newRow("unsupported") << 84LL << "不支持的格式";
    QTest::newRow("compile") << 85LL << "ERP.dbo.库存 表 编译";
    QTest::newRow("data-page-latch") << 86LL << "ERP.dbo.订单 (PK_订单) 页";
}

void TestEnrichment::namesEveryForm()
{
    QFETCH(qint64, spid);
    QFETCH(QString, display);
    QCOMPARE(m_read.objects.value(spid), display);
}

void TestEnrichment::readsSessionFactsByIdAndLoginTime()
{
    const Enrichment &e = m_read.enrichment;
    QCOMPARE(e.majorVersion, 16);
    const QDateTime login(QDate(2026, 12, 13), QTime(9, 0), Qt::UTC);
    const SessionFacts *head = e.session(70, login);
    QVERIFY(head);
    QVERIFY(!e.session(70, login.addSecs(1))); // a reused id is another session
    QCOMPARE(head->status, QStringLiteral("sleeping"));
    QCOMPARE(head->openTransactions, 2);
    QCOMPARE(head->isolation, 4);
    QVERIFY(head->implicitTransaction);
    QCOMPARE(head->transactionBegin, QDateTime(QDate(2026, 12, 13), QTime(8, 55), Qt::UTC));
    QCOMPARE(head->lastRequestEnd.msecsTo(e.serverNow), 10 * 60 * 1000);
    QVERIFY(head->statementFull.startsWith(QStringLiteral("begin tran")));
    QCOMPARE(e.database(7)->state, QStringLiteral("OFFLINE"));
    // What could not be read is said, once per database.
    const QString failures = e.failures.join(QLatin1Char('\n'));
    QVERIFY2(failures.contains(QStringLiteral("锁库")) && failures.contains(QStringLiteral("对象被锁定")), qPrintable(failures));
    QVERIFY2(failures.contains(QStringLiteral("机密库")) && failures.contains(QStringLiteral("无权限")), qPrintable(failures));
    QVERIFY2(failures.contains(QStringLiteral("归档库")), qPrintable(failures));
}

void TestEnrichment::sendsTwoBatchesWhateverTheDatabases()
{
    // The facts, then the names in tempdb, ERP, the locked and the denied database
    // together; the offline one is skipped.
    QCOMPARE(m_read.enrichment.batches, 2);
    QCOMPARE(batchesLogged(m_read.log), 2);
    // Every read restores the session's defaults at its end.
    QCOMPARE(batchesLogged(m_read.log, true), 2);
    QCOMPARE(m_read.log.count("quotename(db_name("), 4);
}

void TestEnrichment::versionDecidesWhatIsRead_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("pages");       // sys.dm_db_page_info
    QTest::addColumn<bool>("inputBuffer"); // sys.dm_exec_input_buffer
    QTest::newRow("2012") << 11 << false << false;
    QTest::newRow("2016") << 13 << false << true;
    QTest::newRow("2019") << 15 << true << true;
    QTest::newRow("2022") << 16 << true << true;
}

void TestEnrichment::versionDecidesWhatIsRead()
{
    QFETCH(int, version);
    QFETCH(bool, pages);
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(variant(version), &error), qPrintable(error));
    const Read read = readAgainst(server);
    QCOMPARE(read.enrichment.majorVersion, version);
    QCOMPARE(read.log.contains("sys.dm_db_page_info(db_id(), 1, 500"), pages);
    QCOMPARE(read.objects.value(72),
             pages ? QStringLiteral("ERP.dbo.日志 行") : QStringLiteral("ERP 行 1:500：此版本不能按页解析"));
    // Keys and objects are named on every version.
    QCOMPARE(read.objects.value(71), QStringLiteral("ERP.dbo.订单 (PK_订单) 键"));
    // The server decides within the batch whether it reads the input buffer; the text
    // comes either way.
    QVERIFY(read.enrichment.session(70, QDateTime(QDate(2026, 12, 13), QTime(9, 0), Qt::UTC))
                ->statementFull.startsWith(QStringLiteral("begin tran")));
}

void TestEnrichment::statementComesFromTheDocumentedSource_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("build");
    QTest::addColumn<bool>("mars");
    QTest::addColumn<bool>("inputBuffer"); // else the connection's most recent batch
    QTest::newRow("2012") << 11 << 7001 << false << false;
    QTest::newRow("2012-mars") << 11 << 7001 << true << false;
    QTest::newRow("2014-rtm-mars") << 12 << 2000 << true << false;
    QTest::newRow("2014-sp2") << 12 << 5000 << false << true;
    QTest::newRow("2016-mars") << 13 << 1601 << true << true;
}

void TestEnrichment::statementComesFromTheDocumentedSource()
{
    QFETCH(int, version);
    QFETCH(int, build);
    QFETCH(bool, mars);
    QFETCH(bool, inputBuffer);
    // A call of a procedure: the input buffer shows the call, the connection's most
    // recent handle the procedure's text.
    const QJsonObject head{{"mars", mars}, {"most_recent_sql", "create procedure dbo.月结 as update dbo.订单 set 状态 = 1"}};
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(variant(version, true, {{"build", build}}, head), &error), qPrintable(error));
    const Read read = readAgainst(server);
    const SessionFacts *facts = read.enrichment.session(70, headLogin);
    QVERIFY(facts);
    QCOMPARE(facts->statementFull.startsWith(QStringLiteral("begin tran")), inputBuffer);
    QCOMPARE(facts->statementFull.startsWith(QStringLiteral("create procedure dbo.月结")), !inputBuffer);
}

void TestEnrichment::inputBuffersReadOnEveryVersion_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("build");
    QTest::newRow("2012") << 11 << 7001;
    QTest::newRow("2014-rtm") << 12 << 2000;
    QTest::newRow("2014-sp2") << 12 << 5000;
    QTest::newRow("2022") << 16 << 1000;
}

void TestEnrichment::inputBuffersReadOnEveryVersion()
{
    QFETCH(int, version);
    QFETCH(int, build);
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(variant(version, true, {{"build", build}}), &error), qPrintable(error));
    Connection cn;
    QVERIFY(!cn.setServerAddress(server.address()));
    QVERIFY(!cn.open());
    QHash<qint64, QString> texts;
    const Outcome outcome = readInputBuffers(cn, {70, 71}, &texts);
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    QVERIFY(texts.value(70).startsWith(QStringLiteral("begin tran")));
    QCOMPARE(texts.value(71), QStringLiteral("select 1"));
}

void TestEnrichment::noStatementTargetsReadNoStatements()
{
    // The running victims have current statements; none was asked for.
    StandinServer server;
    QString error;
    QVERIFY2(server.start(QStringLiteral("enrich.json"), &error), qPrintable(error));
    const Read read = readAgainst(server, false);
    QVERIFY(!read.enrichment.sessions.isEmpty());
    for (const SessionFacts &s : read.enrichment.sessions) {
        QVERIFY2(s.currentStatement.isEmpty(), qPrintable(QString::number(s.spid)));
        QVERIFY(s.statementFull.isEmpty());
    }
}

void TestEnrichment::lockedDatabaseCatalogueLosesOnlyTheDatabases()
{
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(variant(16, true, {{"databases_locked", true}}), &error), qPrintable(error));
    const Read read = readAgainst(server);
    QVERIFY(read.enrichment.session(70, headLogin));
    QVERIFY(read.enrichment.databases.isEmpty());
    QVERIFY2(read.enrichment.failures.join(QString()).contains(QStringLiteral("对象被锁定，未能读取名称")),
             qPrintable(read.enrichment.failures.join(QLatin1Char('\n'))));
    // The names are still read, in the databases that name themselves.
    QCOMPARE(read.objects.value(71), QStringLiteral("ERP.dbo.订单 (PK_订单) 键"));
}

void TestEnrichment::hiddenDatabaseReadsAsNotVisible_data()
{
    QTest::addColumn<bool>("knownFromRows");
    QTest::addColumn<QString>("display");
    QTest::newRow("named-by-the-procedure") << true << "ERP 键：数据库不可见（可能脱机或无权限）";
    QTest::newRow("unknown") << false << "库 5 键：数据库不存在";
}

void TestEnrichment::hiddenDatabaseReadsAsNotVisible()
{
    QFETCH(bool, knownFromRows);
    QFETCH(QString, display);
    // Without VIEW ANY DATABASE sys.databases shows master, tempdb and the current one.
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(variant(16, true, {}, {}, {{"view_any_database", false}}), &error),
             qPrintable(error));
    QHash<qint64, QString> known;
    if (knownFromRows)
        known.insert(5, QStringLiteral("ERP"));
    const Read read = readAgainst(server, true, known);
    QCOMPARE(read.objects.value(71), display);
    QCOMPARE(read.objects.value(79), QStringLiteral("tempdb 页 PFS 1:1"));
}

void TestEnrichment::missingRightMarksOnlyWhatItWouldHaveRead()
{
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(variant(16, false), &error), qPrintable(error));
    Connection cn;
    QVERIFY(!cn.setServerAddress(server.address()));
    QVERIFY(!cn.open());
    const QVector<EnrichTarget> targets = {
        {70, QDateTime(QDate(2026, 12, 13), QTime(9, 0), Qt::UTC), QString()},
        {71, QDateTime(QDate(2026, 12, 13), QTime(9, 0), Qt::UTC), QStringLiteral("KEY: 5:72057594045136896 (0a)")},
    };
    const Enrichment e = readEnrichment(cn, targets);
    QVERIFY(e.sessions.isEmpty());
    QVERIFY2(e.failures.join(QString()).contains(QStringLiteral("无权限")), qPrintable(e.failures.join('\n')));
    // The catalog needs no server-wide right: the key is still named.
    QCOMPARE(e.object(targets[1].waitResource)->display(), QStringLiteral("ERP.dbo.订单 (PK_订单) 键"));
    const SessionLocks locks = readSessionLocks(cn, 70, 16);
    QVERIFY(locks.error);
    QCOMPARE(locks.error->number, 300);
    QVERIFY(locks.error->message.contains(QStringLiteral("VIEW SERVER PERFORMANCE STATE")));
}

void TestEnrichment::readsSessionLocksGroupedAndCapped()
{
    QJsonObject root = loadScenario(QStringLiteral("enrich.json"));
    QJsonObject server = root.value("server").toObject();
    QJsonObject sessions = server.value("sessions").toObject();
    QJsonObject head = sessions.value("70").toObject();
    head.insert("extra_locks", 1500);
    sessions.insert("70", head);
    server.insert("sessions", sessions);
    root.insert("server", server);
    StandinServer standin;
    QString error;
    QVERIFY2(standin.startWithJson(QJsonDocument(root).toJson(), &error), qPrintable(error));
    Connection cn;
    QVERIFY(!cn.setServerAddress(standin.address()));
    QVERIFY(!cn.open());
    const SessionLocks locks = readSessionLocks(cn, 70, 16);
    QVERIFY(!locks.error);
    QVERIFY(locks.cut);
    QCOMPARE(locks.rowsRead, SessionLockCap);
    int total = 0;
    bool keyOnOrders = false;
    for (const LockGroup &g : locks.groups) {
        total += g.count;
        if (g.database == QStringLiteral("ERP") && g.object == QStringLiteral("dbo.订单 (PK_订单)")
            && g.mode == QStringLiteral("X") && g.resourceType == QStringLiteral("KEY"))
            keyOnOrders = g.count > 1;
    }
    QCOMPARE(total, SessionLockCap);
    QVERIFY(keyOnOrders);
}

QTEST_GUILESS_MAIN(TestEnrichment)
#include "tst_enrichment.moc"
