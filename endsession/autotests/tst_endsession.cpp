/*
 * Tests endSession against a server process that init() starts from kill.json for each test.
 * XDG_STATE_HOME points into a temporary folder, so the KillAudit log is written there and emptied
 * after every test. Each test lists sessions with runLockQuery, builds a KillTarget from a listed
 * row, and calls endSession. It then checks the result's kind and message, the statements the
 * server logged, and the audit file's lines and modes. Some tests replace the server with one
 * started under other settings before listing.
 */
#include "connection.h"
#include "endsession.h"
#include "killaudit.h"
#include "lockquery.h"
#include "report.h"
#include "resultset.h"
#include "settings.h"
#include "snapshot.h"
#include "sqltext.h"
#include "standinserver.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

// Ending a session from the list: the re-check, the KILL, its progress and its audit
// line, against the stand-in; and a row copied from the list.
class tst_EndSession : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls initTestCase once, then init and cleanup around each test function, and around
    // each row of a data-driven one.
    void initTestCase();
    void init();
    void refusesWhatChangedAndSendsNothing_data();
    void refusesWhatChangedAndSendsNothing();
    void confirmedKillEndsTheHeadAndIsAudited();
    void rollbackProgressIsReported();
    void serverErrorIsReturnedUnchanged();
    void endsAnAzureSessionByItsDatabasesViews();
    void orphanedTransactionEndsByUnitOfWork();
    void orphanRollbackProgressIsReported();
    void failedRecheckSendsNothing();
    void recheckAndKillTravelInOneBatch();
    void unwritableAuditSendsNothing_data();
    void unwritableAuditSendsNothing();
    void copiedRowIsItsTsvLine();
    void cleanup();

private:
    // Runs the lock query on `cn` as `user` and leaves its rows in `qry`.
    void listAs(Connection &cn, ResultSet &qry, const QString &user = QStringLiteral("sa"));
    // The target as the list shows it.
    KillTarget listed(const ResultSet &qry, qint64 spid);
    // The first result row of `spid`; -1 when it is not listed.
    static int rowOf(const ResultSet &qry, qint64 spid);
    [[nodiscard]] int loggedKills() const;
    [[nodiscard]] QList<QByteArray> auditLines() const;

    // The temporary folder that XDG_STATE_HOME points at, so the audit log never touches the
    // user's own state.
    QTemporaryDir m_state;
    // Replaced in init() and by the tests that need other server settings.
    std::unique_ptr<StandinServer> m_server;
};

// The password of the helpdesk login, which the server is started to refuse KILL.
const QString helpdeskPassword = QStringLiteral("Helpdesk-Only-2026");
// The unit of work of the single orphaned distributed transaction the default server reports.
const QString orphanUow = QStringLiteral("D5499C66-E398-45CA-BF7E-DC9C194B48CF");

void tst_EndSession::initTestCase()
{
    QVERIFY(m_state.isValid());
    // Set before any KillAudit is made, so defaultPath() resolves under the temporary folder.
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_state.path()));
}

void tst_EndSession::init()
{
    // Every test starts with no audit file, which auditLines() reports as no lines.
    QFile::remove(KillAudit::defaultPath());
    // sa uses the default settings' password; helpdesk has its own password and no right to KILL.
    const QJsonArray logins{QJsonObject{{"user", "sa"}, {"password", Settings().password}},
                            QJsonObject{{"user", "helpdesk"}, {"password", helpdeskPassword}, {"can_kill", false}}};
    m_server = std::make_unique<StandinServer>();
    QString error;
    // The logins key replaces the one in kill.json; a start failure ends the test with its error
    // text.
    QVERIFY2(m_server->startWithChanges(QStringLiteral("kill.json"), {{"logins", logins}}, &error), qPrintable(error));
}

void tst_EndSession::cleanup()
{
    // The state-home-is-a-file row points the variable at a file, so it is restored here.
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_state.path()));
    const QFileInfoList entries = QDir(m_state.path()).entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        // isDir() follows links, so links are removed as files first, which keeps a linked
        // folder's contents from being deleted.
        if (entry.isSymLink() || !entry.isDir()) {
            QFile::remove(entry.filePath());
        } else {
            // Owner rights are restored so removeRecursively can enter and delete a folder
            // whatever mode a test left on it.
            QFile::setPermissions(entry.filePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QDir(entry.filePath()).removeRecursively();
        }
    }
}

void tst_EndSession::listAs(Connection &cn, ResultSet &qry, const QString &user)
{
    Settings settings;
    settings.user = user;
    if (user != QLatin1String("sa"))
        settings.password = helpdeskPassword;
    cn.setSettings(settings);
    // The returned Outcome is empty on success and otherwise carries the message shown on failure.
    const Outcome error = runLockQuery(cn, qry, m_server->address(), Sql::creationScript());
    QVERIFY2(!error, error ? qPrintable(error->message) : "");
}

int tst_EndSession::rowOf(const ResultSet &qry, qint64 spid)
{
    // The index is a position in BlockingForest::rowsOf(qry), which listed() and nodeOfRow also
    // use.
    const QVector<BlockingRow> rows = BlockingForest::rowsOf(qry);
    for (int r = 0; r < rows.size(); ++r) {
        if (rows[r].spid == spid)
            return r;
    }
    return -1;
}

KillTarget tst_EndSession::listed(const ResultSet &qry, qint64 spid)
{
    const int row = rowOf(qry, spid);
    // A spid that is not listed gets an invalid login time; the own-session row relies on this for
    // spid 0.
    return KillTarget::session(spid, row < 0 ? QDateTime() : BlockingForest::rowsOf(qry).at(row).loginTime);
}

int tst_EndSession::loggedKills() const
{
    int kills = 0;
    // KILL statements sent, progress queries (WITH STATUSONLY) aside.
    for (const QByteArray &line : m_server->log().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        // The bool adds 0 or 1.
        kills += entry.value(QStringLiteral("kind")) == QLatin1String("kill")
                 && !entry.value(QStringLiteral("text")).toString().contains(QLatin1String("statusonly"), Qt::CaseInsensitive);
    }
    return kills;
}

QList<QByteArray> tst_EndSession::auditLines() const
{
    QFile file(KillAudit::defaultPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    // The file ends with a newline, which leaves an empty last piece. After dropping it, one kill
    // gives the header plus one line.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void tst_EndSession::refusesWhatChangedAndSendsNothing_data()
{
    QTest::addColumn<qint64>("spid"); // 0: the tool's own session
    QTest::addColumn<int>("loginTimeShiftMs");
    QTest::addColumn<QString>("meanwhile"); // sent by someone else between listing and confirming
    QTest::addColumn<QString>("message");

    // The list showed 61 with another login time: the id has been given to a new session.
    QTest::newRow("id-reused") << qint64(61) << 3 << QString()
                               << "进程 61 已是另一个会话（登录时间 2026-12-13 09:00:00.000，列表中为 2026-12-13 09:00:00.003）";
    // A 3 ms shift makes the target's login time differ from the server's, which endSession takes
    // as an id given to a new session.
    QTest::newRow("ended") << qint64(61) << 0 << "KILL 61" << "进程 61 已结束，未发送 KILL。";
    // Ending 62 first leaves 61 blocking no one.
    QTest::newRow("blocks-nobody-now") << qint64(61) << 0 << "KILL 62" << "进程 61 已不再阻塞其他进程，未发送 KILL。";
    QTest::newRow("system-session") << qint64(20) << 0 << QString() << "进程 20 不是用户会话，未发送 KILL。";
    QTest::newRow("own-session") << qint64(0) << 0 << QString() << "是本工具自己的会话，未发送 KILL。";
}

void tst_EndSession::refusesWhatChangedAndSendsNothing()
{
    QFETCH(qint64, spid);
    QFETCH(int, loginTimeShiftMs);
    QFETCH(QString, meanwhile);
    QFETCH(QString, message);

    Connection cn;
    ResultSet qry(&cn);
    listAs(cn, qry);
    KillTarget target = listed(qry, spid);
    // Every listed session has a login time; spid 0 is not listed and is filled in below.
    QVERIFY(spid == 0 || target.loginTime.isValid());
    // Sent on a second connection, so the change happens outside `cn` between listing and ending.
    if (!meanwhile.isEmpty()) {
        Connection other;
        QVERIFY(!other.setServerAddress(m_server->address()));
        QVERIFY(!other.open());
        QVERIFY(!other.execute(meanwhile));
    }
    // Counted after `meanwhile`, so a KILL it sent is not charged to endSession.
    const int killsBefore = loggedKills();
    // The tool's own session is not in the blocking list, so its id and login time come from the
    // waits query's row where the second column is 0.
    if (spid == 0) {
        const Snapshot snapshot = readSnapshot(cn, qry);
        ResultSet own(&cn);
        own.setCommandText(Sql::waitsQuery());
        QVERIFY(!own.open());
        for (int r = 0; r < own.recordCount(); ++r) {
            if (own.value(r, 0).toLongLong() == snapshot.context.ownSpid && own.value(r, 1).toLongLong() == 0)
                target = KillTarget::session(snapshot.context.ownSpid, own.value(r, 2).toDateTime());
        }
    }
    // The shift is applied after the target is chosen, also for the own session.
    target.loginTime = target.loginTime.addMSecs(loginTimeShiftMs);

    KillAudit audit;
    const KillResult result = endSession(cn, target, audit);
    QCOMPARE(result.kind, KillResult::Refused);
    QVERIFY2(result.message.contains(message), qPrintable(result.message));
    // A refusal sends nothing and writes nothing: no statement, no new KILL in the log, not even
    // the audit header.
    QVERIFY(result.statement.isEmpty());
    QCOMPARE(loggedKills(), killsBefore);
    QVERIFY(auditLines().isEmpty());
}

void tst_EndSession::confirmedKillEndsTheHeadAndIsAudited()
{
    Connection cn;
    ResultSet qry(&cn);
    listAs(cn, qry);
    const Snapshot snapshot = readSnapshot(cn, qry);
    const KillDetails details = killDetails(qry, snapshot.forest, snapshot.forest.nodeOfRow(rowOf(qry, 61)),
                                            m_server->address());
    const QStringList lines = details.lines();
    QVERIFY2(lines.contains(QStringLiteral("登录名：erp_app")), qPrintable(lines.join('|')));
    QVERIFY(lines.contains(QStringLiteral("打开的事务：2（结束后将回滚）")));
    QVERIFY(lines.contains(QStringLiteral("阻塞的进程：直接 1 个，共 2 个")));
    QVERIFY(lines.contains(QStringLiteral("语句：\nbegin tran\nupdate 库存 set 数量 = 数量 - 1\twhere 物料 = N'螺栓'\n-- 未提交")));
    // The last detail line is the statement that is sent if confirmed.
    QCOMPARE(lines.last(), QStringLiteral("将发送：KILL 61"));

    KillAudit auditFile;
    const KillResult result = endSession(cn, details.target, auditFile);
    QCOMPARE(result.kind, KillResult::Ended);
    QCOMPARE(result.message, QStringLiteral("进程 61 已结束"));
    // The statement sent is the one that was shown before confirming.
    QCOMPARE(result.statement, details.killStatement);
    QVERIFY(!result.auditError);

    // The next query: the head is gone and the session it held is free.
    listAs(cn, qry);
    const QVector<BlockingRow> rows = BlockingForest::rowsOf(qry);
    QVERIFY(std::none_of(rows.begin(), rows.end(), [](const BlockingRow &r) { return r.spid == 61; }));
    for (const BlockingRow &row : rows)
        QVERIFY2(row.spid != 62 || row.blocker == 0, "62 still blocked");

    struct stat file{}, folder{};
    QCOMPARE(::stat(QFile::encodeName(KillAudit::defaultPath()).constData(), &file), 0);
    QCOMPARE(::stat(QFile::encodeName(m_state.path() + "/morvane").constData(), &folder), 0);
    // The audit file is 0600 inside a 0700 folder under the state home.
    QCOMPARE(file.st_mode & 0777, mode_t(0600));
    QCOMPARE(folder.st_mode & 0777, mode_t(0700));
    const QList<QByteArray> audit = auditLines();
    QCOMPARE(audit.size(), 2);
    QCOMPARE(audit[0], QByteArray("time\tserver\tlogin\tsession\tlogin_time\thost\tprogram\tstatement\tanswer"));
    const QList<QByteArray> fields = audit[1].split('\t');
    QCOMPARE(fields.size(), 9);
    // Fields 1 to 7; the time (0) and the server's answer (8) vary and are left out.
    QCOMPARE(fields.mid(1, 7), QList<QByteArray>({m_server->address().toUtf8(), "sa", "61", "2026-12-13 09:00:00.000",
                                                  "ERP-APP01", QString("订单服务").toUtf8(), "KILL 61"}));
    QVERIFY(!audit.join('\n').contains(Settings().password.toUtf8()));
}

void tst_EndSession::rollbackProgressIsReported()
{
    Connection cn;
    ResultSet qry(&cn);
    listAs(cn, qry);
    KillAudit audit;
    const KillResult result = endSession(cn, listed(qry, 70), audit);
    QCOMPARE(result.kind, KillResult::RollingBack);
    QCOMPARE(result.message, QStringLiteral("进程 70 正在回滚：估计已完成 40%，约剩 12 秒"));
    // The answer column holds the server's own progress text.
    QVERIFY(auditLines().value(1).endsWith("Estimated time remaining: 12 seconds."));
}

void tst_EndSession::serverErrorIsReturnedUnchanged()
{
    Connection cn;
    ResultSet qry(&cn);
    // helpdesk may not KILL. The server's error 6102 is passed through, and the attempt is still
    // audited with the error as its answer.
    listAs(cn, qry, QStringLiteral("helpdesk"));
    KillAudit audit;
    const KillResult result = endSession(cn, listed(qry, 61), audit);
    QCOMPARE(result.kind, KillResult::Failed);
    QVERIFY(result.error);
    QCOMPARE(result.error->number, 6102);
    QCOMPARE(result.error->message, QStringLiteral("User does not have permission to use the KILL statement."));
    QCOMPARE(result.statement, QStringLiteral("KILL 61"));
    const QList<QByteArray> fields = auditLines().value(1).split('\t');
    QCOMPARE(fields.value(2), QByteArray("helpdesk"));
    QCOMPARE(fields.value(8), QByteArray("6102 User does not have permission to use the KILL statement."));
}

// Azure SQL Database has no process table: the re-check reads the database's views, and
// a login without KILL DATABASE CONNECTION is told the right's name.
void tst_EndSession::endsAnAzureSessionByItsDatabasesViews()
{
    const QJsonArray logins{QJsonObject{{"user", "sa"}, {"password", Settings().password}},
                            QJsonObject{{"user", "helpdesk"}, {"password", helpdeskPassword}, {"can_kill", false}}};
    m_server = std::make_unique<StandinServer>();
    QString error;
    // The server is started with another version and edition as well as the logins.
    QVERIFY2(m_server->startWithChanges(QStringLiteral("kill.json"),
                                        {{"logins", logins}, {"server", QJsonObject{{"version", 12}, {"engine_edition", 5}}}},
                                        &error),
             qPrintable(error));
    // helpdesk goes first, so its refusal comes before sa ends 61.
    for (const QString &user : {QStringLiteral("helpdesk"), QStringLiteral("sa")}) {
        Connection cn;
        ResultSet qry(&cn);
        Settings settings;
        settings.user = user;
        if (user != QLatin1String("sa"))
            settings.password = helpdeskPassword;
        cn.setSettings(settings);
        // The address has a database name appended for this server.
        const Outcome listing = runLockQuery(cn, qry, m_server->address() + QStringLiteral("/ERP"), Sql::creationScript());
        QVERIFY2(!listing, listing ? qPrintable(listing->message) : "");
        KillAudit audit;
        const KillResult result = endSession(cn, listed(qry, 61), audit);
        if (user == QLatin1String("helpdesk")) {
            QCOMPARE(result.kind, KillResult::Failed);
            QCOMPARE(result.error->number, 6102);
            QVERIFY2(result.error->message.contains(QLatin1String("KILL DATABASE CONNECTION")), qPrintable(result.error->message));
        } else {
            QCOMPARE(result.kind, KillResult::Ended);
        }
    }
    // The re-check never reads the process table on this edition.
    QVERIFY(!m_server->log().contains("sysprocesses"));
}

void tst_EndSession::orphanedTransactionEndsByUnitOfWork()
{
    Connection cn;
    ResultSet qry(&cn);
    listAs(cn, qry);
    QVector<QUuid> uows;
    // An empty Outcome means the read succeeded.
    QVERIFY(!readOrphanedUows(cn, &uows));
    QCOMPARE(uows, QVector<QUuid>({QUuid(orphanUow)}));

    const KillTarget target = KillTarget::orphan(uows.first());
    KillAudit audit;
    KillResult result = endSession(cn, target, audit);
    QCOMPARE(result.kind, KillResult::Ended);
    QCOMPARE(result.message, QStringLiteral("工作单元 %1 的分布式事务 已结束").arg(orphanUow));
    QCOMPARE(result.statement, QStringLiteral("KILL '%1'").arg(orphanUow));
    // Its rollback was asked about: none in progress (6121) means it ended.
    QVERIFY(m_server->log().toLower().contains(QStringLiteral("kill '%1' with statusonly").arg(orphanUow).toLower().toUtf8()));
    result = endSession(cn, target, audit);
    // The unit of work has ended, so the second call is refused. Status queries are not counted,
    // so one KILL is logged.
    QCOMPARE(result.kind, KillResult::Refused);
    QCOMPARE(loggedKills(), 1);

    listAs(cn, qry);
    for (const BlockingRow &row : BlockingForest::rowsOf(qry))
        QVERIFY2(row.spid != 81 || row.blocker == 0, "81 still waits on the orphaned transaction");
}

void tst_EndSession::failedRecheckSendsNothing()
{
    // A login that may not read sys.dm_tran_locks: the check fails, the verdict is null.
    const QJsonArray logins{QJsonObject{{"user", "sa"}, {"password", Settings().password}, {"view_server_state", false}}};
    m_server = std::make_unique<StandinServer>();
    QString error;
    QVERIFY2(m_server->startWithChanges(QStringLiteral("kill.json"), {{"logins", logins}}, &error), qPrintable(error));
    Connection cn;
    ResultSet qry(&cn);
    listAs(cn, qry);
    KillAudit audit;
    const KillResult result = endSession(cn, KillTarget::orphan(QUuid(orphanUow)), audit);
    // A failed check gives Failed rather than Refused, and no KILL and no audit line.
    QCOMPARE(result.kind, KillResult::Failed);
    QVERIFY(result.error);
    QVERIFY2(result.error->message.endsWith(QStringLiteral("未发送 KILL。")), qPrintable(result.error->message));
    QCOMPARE(loggedKills(), 0);
    QVERIFY(auditLines().isEmpty());
}

void tst_EndSession::orphanRollbackProgressIsReported()
{
    // The orphaned transaction is configured to report a rollback at 30% with 20 seconds left.
    const QJsonArray orphans{QJsonObject{{"uow", orphanUow}, {"database_id", 5},
                                         {"rollback", QJsonObject{{"percent", 30}, {"seconds_left", 20}}}}};
    m_server = std::make_unique<StandinServer>();
    QString error;
    QVERIFY2(m_server->startWithChanges(QStringLiteral("kill.json"), {{"orphaned_transactions", orphans}}, &error),
             qPrintable(error));
    Connection cn;
    ResultSet qry(&cn);
    listAs(cn, qry);
    KillAudit audit;
    const KillResult result = endSession(cn, KillTarget::orphan(QUuid(orphanUow)), audit);
    QCOMPARE(result.kind, KillResult::RollingBack);
    QCOMPARE(result.message, QStringLiteral("工作单元 %1 的分布式事务 正在回滚：估计已完成 30%，约剩 20 秒").arg(orphanUow));
    // The audit's answer holds the server's 6119 message.
    QVERIFY(auditLines().value(1).contains("6119 Distributed transaction with UOW"));
}

void tst_EndSession::recheckAndKillTravelInOneBatch()
{
    Connection cn;
    ResultSet qry(&cn);
    listAs(cn, qry);
    KillAudit audit;
    QCOMPARE(endSession(cn, listed(qry, 61), audit).kind, KillResult::Ended);
    QStringList withKill;
    for (const QByteArray &line : m_server->log().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        const QString text = entry.value(QStringLiteral("text")).toString().toLower();
        if (entry.value(QStringLiteral("kind")) == QLatin1String("batch") && text.contains(QLatin1String("kill 61")))
            withKill << text;
    }
    QCOMPARE(withKill.size(), 2); // the guarded KILL, then WITH STATUSONLY
    // The check on spid and login time travels in the same batch as the KILL, so nothing can
    // change between them.
    QVERIFY(withKill[0].contains(QLatin1String("from master..sysprocesses where spid = 61 and ecid = 0")));
    // The lowercase 't' follows from lowering the text.
    QVERIFY(withKill[0].contains(QLatin1String("convert(datetime, '2026-12-13t09:00:00.000', 126)")));
    QVERIFY(withKill[1].startsWith(QLatin1String("kill 61 with statusonly")));
}

void tst_EndSession::unwritableAuditSendsNothing_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("reason");
    // With the state home a regular file, the log's folder cannot be made under it, so mkdir fails
    // with ENOTDIR.
    QTest::newRow("state-home-is-a-file") << "state-home-file"
                                          << "的文件夹无法创建：" + QString::fromLocal8Bit(std::strerror(ENOTDIR));
    QTest::newRow("log-is-a-symlink") << "log-symlink" << "是符号链接，不使用";
    QTest::newRow("folder-is-a-symlink") << "folder-symlink" << "的文件夹是符号链接，不使用";
    QTest::newRow("folder-writable-by-others") << "folder-0777" << "的文件夹可被其他用户写入";
}

void tst_EndSession::unwritableAuditSendsNothing()
{
    QFETCH(QString, setup);
    QFETCH(QString, reason);
    // The folder the audit log goes into under the state home.
    const QString folder = m_state.path() + QStringLiteral("/morvane");
    const QString elsewhere = m_state.path() + QStringLiteral("/elsewhere");
    {
        QFile file(elsewhere);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kept\n");
    }
    if (setup == QLatin1String("state-home-file")) {
        qputenv("XDG_STATE_HOME", QFile::encodeName(elsewhere));
    } else if (setup == QLatin1String("log-symlink")) {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::link(elsewhere, folder + QStringLiteral("/kill.log")));
    } else if (setup == QLatin1String("folder-symlink")) {
        QVERIFY(QDir().mkpath(m_state.path() + QStringLiteral("/real")));
        QVERIFY(QFile::link(m_state.path() + QStringLiteral("/real"), folder));
    } else {
        QVERIFY(QDir().mkpath(folder));
        // chmod is needed because mkpath applies the umask.
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    }

    Connection cn;
    ResultSet qry(&cn);
    listAs(cn, qry);
    KillAudit audit;
    const KillResult result = endSession(cn, listed(qry, 61), audit);
    QCOMPARE(result.kind, KillResult::Failed);
    QVERIFY(result.error);
    QVERIFY2(result.error->message.contains(reason), qPrintable(result.error->message));
    QVERIFY(result.error->message.endsWith(QStringLiteral("未发送 KILL。")));
    QVERIFY(result.statement.isEmpty());
    QCOMPARE(loggedKills(), 0);
    // The KILL appears in no batch at all, not only as no kill entry.
    QVERIFY(!m_server->log().toLower().contains("kill 61"));
    QFile file(elsewhere);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("kept\n"));
}

void tst_EndSession::copiedRowIsItsTsvLine()
{
    Connection cn;
    ResultSet qry(&cn);
    listAs(cn, qry);
    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    // writeTsv writes a header line and then one line per row, so row r is line r + 1.
    writeTsv(qry, &buffer);
    const QStringList tsv = QString::fromUtf8(buffer.data()).split(QLatin1Char('\n'));

    const int index = rowOf(qry, 61);
    QVERIFY(index >= 0);
    // 61's statement holds a tab and line breaks, escaped alike in both.
    QVERIFY(tsv.at(index + 1).contains(QStringLiteral("begin tran\\r\\nupdate")));
    // tsvText for one row gives the header and that row, each ending in a newline, exactly as the
    // full export writes them.
    QCOMPARE(tsvText(qry, {index}), tsv.at(0) + '\n' + tsv.at(index + 1) + '\n');
}

QTEST_GUILESS_MAIN(tst_EndSession)
#include "tst_endsession.moc"
