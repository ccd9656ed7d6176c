#include "historystore.h"
#include "historytime.h"

#include <QSqlError>
#include <QSqlQuery>

#include <vector>

using namespace historytime;

namespace {

// Each step takes the file from the version before it to the next; version 0 is a new
// file. A later version appends a step.
const std::vector<std::vector<const char *>> steps = {
    // Version 1: servers, statements, samples and incidents.
    {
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
    },
    // Version 2: the locked object and the cause line of sessions.
    {
        "alter table incident_sessions add column object text",
        "alter table incident_sessions add column cause text",
        "alter table incident_chain add column object text",
        "alter table incident_chain add column cause text",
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
    for (int step = version; step < schemaVersion; ++step) {
        for (const char *statement : steps[std::size_t(step)])
            if (!execText(db, QString::fromLatin1(statement), error)) {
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

