#pragma once

#include "columns.h"

#include <QJsonObject>
#include <QSet>
#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace standin {

struct Session;

// What the scenario's "server" key adds: the version, the clock, per-database catalogs
// and options, and per-session facts of the dynamic management views.
struct IndexModel
{
    int indexId = 1;
    QString name; // empty for a heap
    qint64 hobtId = 0;
    int file = 1;
    int firstPage = 0;
};

struct TableModel
{
    qint64 objectId = 0;
    QString schema = QStringLiteral("dbo");
    QString name;
    std::vector<IndexModel> indexes;
    // sys.tables.lock_escalation_desc, and the sums over its indexes of
    // sys.dm_db_index_operational_stats' index_lock_promotion_attempt_count and
    // index_lock_promotion_count since the server started.
    QString lockEscalation = QStringLiteral("TABLE");
    qint64 lockPromotionAttempts = 0;
    qint64 lockPromotions = 0;
};

struct DatabaseModel
{
    QString state = QStringLiteral("ONLINE");
    QString collation; // empty: the server's
    bool readCommittedSnapshot = false;
    bool allowSnapshotIsolation = false;
    // sys.dm_tran_version_store_space_usage.reserved_space_kb for the database.
    qint64 versionStoreKb = 0;
    // "availability_group": {"redo_queue_kb", "lag_seconds"}: the database is a secondary
    // replica here, its local row of sys.dm_hadr_database_replica_states that far behind.
    struct Replica
    {
        qint64 redoQueueKb = 0;
        qint64 lagSeconds = 0;
    };
    std::optional<Replica> replica;
    // Every catalog read waits on a schema lock until the caller's LOCK_TIMEOUT.
    bool catalogLocked = false;
    bool accessDenied = false;
    std::vector<TableModel> tables;
    QSet<QString> freedPages; // "file:page"
};

struct LockRow
{
    int spid = 0;
    int databaseId = 0;
    QString type; // KEY, PAGE, RID, OBJECT, APPLICATION, METADATA, DATABASE, XACT
    qint64 entity = 0;
    QString mode;
    QString status = QStringLiteral("GRANT");
};

struct SessionModel
{
    int isolation = 2;
    std::optional<SqlDateTime> lastRequestEnd;
    std::optional<SqlDateTime> transactionBegin;
    bool implicitTransaction = false;
    QString command;
    int percentComplete = 0;
    qint64 msLeft = 0;
    QString currentStatement;
    int extraLocks = 0; // KEY X locks held besides those the waits imply
    // A MARS connection: its rows in sys.dm_exec_connections all have net_transport
    // "Session"; the connection's own row is the one with no parent_connection_id.
    bool mars = false;
    // The text of the connection's most_recent_sql_handle when it differs from the input
    // buffer (a procedure's whole text where the buffer holds its call).
    QString mostRecentSql;
    // The plan the server caches for the session's statement: a bundled plan's name
    // (":/standin/plans/NAME.sqlplan"), "nested:N" (N operators each inside the last) or
    // "size_mb:N" (a plan of N MB); empty for none.
    QString plan;
};

struct ServerModel
{
    int majorVersion = 16;
    int build = 0; // the third part of the product version (12.0.5000 is 2014 SP2)
    // SERVERPROPERTY('EngineEdition'): 3 an on-premises server, 5 Azure SQL Database, 8 a
    // managed instance. The two cloud editions report version 12 though they are newer.
    int engineEdition = 3;
    [[nodiscard]] bool isCloud() const { return engineEdition == 5 || engineEdition == 8; }
    [[nodiscard]] bool isAzureSqlDatabase() const { return engineEdition == 5; }
    // sys.databases waits on a schema lock until the caller's LOCK_TIMEOUT.
    bool databasesLocked = false;
    // Lightweight query profiling, which sys.dm_exec_query_statistics_xml needs for a
    // live plan: on by default from SQL Server 2019, a trace flag before.
    std::optional<bool> lightweightProfiling;
    // LAST_QUERY_PLAN_STATS in the sessions' databases (off by default).
    bool lastQueryPlanStats = false;
    std::optional<SqlDateTime> now;
    // "denied_views": system views and functions ("dm_tran_version_store_space_usage") on
    // which the login was denied SELECT; reading one fails with error 229.
    QSet<QString> deniedViews;
    // The text of error 229 for the view `name`.
    [[nodiscard]] static QString selectDenied(const QString &name);

    // sys.dm_exec_input_buffer: 2016 on, 2014 from SP2, and both cloud editions.
    [[nodiscard]] bool hasInputBufferFunction() const
    {
        return isCloud() || majorVersion > 12 || (majorVersion == 12 && build >= 5000);
    }
    std::map<int, DatabaseModel> databases;
    std::map<int, SessionModel> sessions;
    std::vector<LockRow> locks;

    [[nodiscard]] const DatabaseModel *database(int id) const;
    [[nodiscard]] const SessionModel *session(int spid) const;
};

// Reads "server" of a scenario into `model` and gives the sessions whose facts say
// "waits_on" a wait resource, wait type and locks that the catalog's ids make.
void readServerModel(const QJsonObject &server, std::vector<Session> *sessions, ServerModel *model);

} // namespace standin
