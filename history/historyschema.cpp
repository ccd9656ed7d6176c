#include "historystore.h"
#include "historytime.h"

#include <QSqlError>
#include <QSqlQuery>

#include <functional>
#include <vector>

using namespace historytime;

namespace {

// Version 3 keeps statements compressed (zlib through qCompress, found by the SHA-256 of
// their UTF-8 text); the old rows are converted here.
bool compressStatements(QSqlDatabase db, QString *error)
{
    QSqlQuery read(db);
    QSqlQuery insert(db);
    if (!read.exec(QStringLiteral("select id, hash, text from statements_v2"))
        || !insert.prepare(QStringLiteral("insert into statements(id, hash, body) values(?, ?, ?)"))) {
        *error = sqlError(read.lastError().isValid() ? read : insert);
        return false;
    }
    while (read.next()) {
        insert.addBindValue(read.value(0));
        insert.addBindValue(read.value(1));
        insert.addBindValue(qCompress(read.value(2).toString().toUtf8()));
        if (!insert.exec()) {
            *error = sqlError(insert);
            return false;
        }
    }
    return true;
}

struct Step
{
    std::vector<const char *> statements;
    // Runs after the statements when given.
    std::function<bool(QSqlDatabase, QString *)> convert;
    std::vector<const char *> after;
};

// Each step takes the file from the version before it to the next; version 0 is a new
// file. A later version appends a step.
const std::vector<Step> steps = {
    // Version 1: servers, statements, samples and incidents.
    {{
        "create table servers(id integer primary key, address text not null unique)",
        "create table statements(id integer primary key, hash blob not null unique, text text not null)",
        "create table samples(id integer primary key, server_id integer not null, t integer not null, ok integer not null,"
        " error text, duration_ms integer, statements integer, blocked integer, heads integer, longest_ms integer,"
        " sum_ms integer, depth integer, sleeping_open_tran integer, incident_id integer)",
        "create index samples_server_t on samples(server_id, t)",
        "create index samples_incident on samples(incident_id) where incident_id is not null",
        "create table incidents(id integer primary key, server_id integer not null, first_t integer not null,"
        " last_t integer not null, open integer not null, end_unknown integer not null, samples integer,"
        " peak_blocked integer, peak_wait_ms integer, peak_wait_sum_ms integer, blocked_session_seconds real,"
        " head_spid integer, head_login text, head_host text, head_program text, head_statement_id integer, object text)",
        "create index incidents_first on incidents(first_t)",
        "create index incidents_last on incidents(last_t)",
        "create table incident_sessions(incident_id integer not null, spid integer not null, login_time text not null,"
        " login text, host text, program text, db text, first_t integer, last_t integer, longest_wait_ms integer,"
        " wait_type text, wait_resource text, was_head integer, was_blocked integer, blocked_session_seconds real,"
        " primary key(incident_id, spid, login_time))",
        "create table incident_statements(incident_id integer not null, spid integer not null, login_time text not null,"
        " seq integer not null, statement_id integer not null, primary key(incident_id, spid, login_time, statement_id))",
        "create table incident_heads(incident_id integer not null, t integer not null, spid integer not null,"
        " login_time text)",
        "create index incident_heads_incident on incident_heads(incident_id)",
        "create table incident_chain(incident_id integer not null, spid integer not null, blocker integer,"
        " login_time text, wait_ms integer, wait_type text, wait_resource text, login text, host text, program text,"
        " db text, status text, open_tran integer, statement_id integer)",
        "create index incident_chain_incident on incident_chain(incident_id)",
    }},
    // Version 2: the locked object and the cause line of sessions.
    {{
        "alter table incident_sessions add column object text",
        "alter table incident_sessions add column cause text",
        "alter table incident_chain add column object text",
        "alter table incident_chain add column cause text",
    }},
    // Version 3: ids never reused (an alert, a notification or a ticket naming incident N
    // always means the same one, and a cached statement id never names another text);
    // statements compressed.
    {
        {
            "alter table servers rename to servers_v2",
            "create table servers(id integer primary key autoincrement, address text not null unique)",
            "insert into servers(id, address) select id, address from servers_v2",
            "drop table servers_v2",
            "alter table statements rename to statements_v2",
            "create table statements(id integer primary key autoincrement, hash blob not null unique, body blob not null)",
        },
        compressStatements,
        {
            "drop table statements_v2",
            "alter table incidents rename to incidents_v2",
            "drop index incidents_first",
            "drop index incidents_last",
            "create table incidents(id integer primary key autoincrement, server_id integer not null,"
            " first_t integer not null, last_t integer not null, open integer not null, end_unknown integer not null,"
            " samples integer, peak_blocked integer, peak_wait_ms integer, peak_wait_sum_ms integer,"
            " blocked_session_seconds real, head_spid integer, head_login text, head_host text, head_program text,"
            " head_statement_id integer, object text)",
            "insert into incidents select * from incidents_v2",
            "drop table incidents_v2",
            "create index incidents_first on incidents(first_t)",
            "create index incidents_last on incidents(last_t)",
        },
    },
};

} // namespace

bool HistoryStore::migrate(QString *error)
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("pragma user_version")) || !q.next()) {
        *error = sqlError(q);
        return false;
    }
    const int version = q.value(0).toInt();
    // A statement still stepping would keep the tables the steps drop locked.
    q.finish();
    if (version > schemaVersion) {
        *error = QStringLiteral("历史文件的版本 %1 比本程序新").arg(version);
        return false;
    }
    if (version == schemaVersion)
        return true;
    Q_ASSERT(int(steps.size()) == schemaVersion);
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    for (int i = version; i < schemaVersion; ++i) {
        const Step &step = steps[std::size_t(i)];
        bool ok = true;
        for (const char *statement : step.statements)
            ok = ok && execText(db, QString::fromLatin1(statement), error);
        ok = ok && (!step.convert || step.convert(db, error));
        for (const char *statement : step.after)
            ok = ok && execText(db, QString::fromLatin1(statement), error);
        if (!ok) {
            db.rollback();
            return false;
        }
    }
    if (!execText(db, QStringLiteral("pragma user_version = %1").arg(schemaVersion), error)) {
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        *error = db.lastError().text();
        return false;
    }
    return true;
}

