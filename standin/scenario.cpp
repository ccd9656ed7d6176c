/*
 * Turns a scenario's JSON text into a Scenario. loadScenario parses the document; load then walks
 * the top-level keys and hands each block to a reader for procedures, sessions, phases, generated
 * sessions, faults, TLS, the server model and system_health. Every reader rejects unknown keys
 * with checkKeys and reads values through the scenariokeys getters, which throw ScenarioError
 * carrying the key's dotted path. loadScenario catches that error and returns its text. The result
 * is built in a local Scenario and moved into the caller's only after the whole load succeeds.
 * parseCollation maps a collation name to its wire bytes, code page and case flag.
 */
#include "scenario.h"

#include "generator.h"
#include "scenariokeys.h"
#include "scenariosessions.h"
#include "settings.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>


namespace standin {

using namespace scenariokeys;

namespace {

// The value is either the string "standard", which gives a default Standard procedure, or an
// object with "columns" and optional "rows", which gives a Foreign procedure with fixed rows.
Procedure readProcedure(const QJsonValue &v, const QString &path)
{
    Procedure p;
    if (v.isString()) {
        if (v.toString() != QLatin1String("standard"))
            fail(path, QStringLiteral("expected \"standard\" or an object with columns and rows"));
        return p;
    }
    const QJsonObject o = as<QJsonObject>(v, path);
    checkKeys(o, path, {"columns", "rows"});
    p.kind = Procedure::Foreign;
    QJsonArray columns;
    required(o, path, "columns", &columns);
    optional(o, path, "rows", &p.rows);
    // Rows are checked before the columns are typed because type inference indexes every row by
    // column position; the width check guarantees that index exists in every row.
    for (int i = 0; i < p.rows.size(); ++i) {
        const QString key = keyPath(path, QStringLiteral("rows[%1]").arg(i));
        const QJsonArray row = as<QJsonArray>(p.rows.at(i), key);
        if (row.size() != columns.size())
            fail(key, QStringLiteral("has %1 values for %2 columns").arg(row.size()).arg(columns.size()));
        for (int j = 0; j < row.size(); ++j) {
            if (row.at(j).isArray() || row.at(j).isObject())
                fail(QStringLiteral("%1[%2]").arg(key).arg(j), QStringLiteral("expected a scalar"));
        }
    }
    for (int i = 0; i < columns.size(); ++i) {
        const QString key = keyPath(path, QStringLiteral("columns[%1]").arg(i));
        Column c;
        // A column given as a bare name gets its type from the data. Values 3, null and 7 give
        // Int, while 3.5 or "x" anywhere gives NVarCharMax. With no rows, allIntegers stays true
        // and the column is Int.
        if (columns.at(i).isString()) {
            // Type inferred: int when every value is an integer or null, else text.
            c.name = columns.at(i).toString();
            bool allIntegers = true;
            for (const QJsonValue &row : std::as_const(p.rows)) {
                const QJsonValue value = row.toArray().at(i);
                // A value counts as an integer when it is a JSON number equal to its truncation to
                // qint64: 2.0 passes and 2.5 fails. Strings and booleans fail isDouble.
                if (!value.isNull() && !(value.isDouble() && value.toDouble() == double(qint64(value.toDouble()))))
                    allIntegers = false;
            }
            c.type = allIntegers ? Column::Int : Column::NVarCharMax;
        } else {
            const QJsonObject co = as<QJsonObject>(columns.at(i), key);
            checkKeys(co, key, {"name", "type"});
            required(co, key, "name", &c.name);
            QString type;
            required(co, key, "type", &type);
            // An object column names its type explicitly; a type parseColumnType does not know
            // fails at columns[i].type.
            if (!parseColumnType(type, &c))
                fail(keyPath(key, "type"), QStringLiteral("unknown type '%1'").arg(type));
        }
        p.columns.push_back(c);
    }
    return p;
}

// "then" is required and picks the kind from the table below. "after" keeps its default of 0 when
// absent, and "number" must be at least 1.
RowFault readRowFault(const QJsonObject &o)
{
    const QString path = QStringLiteral("faults.rows");
    checkKeys(o, path, {"after", "then", "number", "text"});
    static const std::map<QString, RowFault::Kind> kinds = {
        {"stall", RowFault::Stall},
        {"disconnect", RowFault::Disconnect},
        {"cut_packet", RowFault::CutPacket},
        {"truncated_token", RowFault::TruncatedToken},
        {"unknown_token", RowFault::UnknownToken},
        {"packet_longer_than_announced", RowFault::LongPacket},
        {"zero_length_packet", RowFault::ZeroLengthPacket},
        {"error", RowFault::Error},
    };
    RowFault f;
    QString then;
    required(o, path, "then", &then);
    const auto kind = kinds.find(then);
    if (kind == kinds.end()) {
        QStringList names;
        // std::map iterates in key order, so the error lists the accepted names alphabetically.
        for (const auto &k : kinds)
            names << QLatin1Char('"') + k.first + QLatin1Char('"');
        fail(keyPath(path, "then"), QStringLiteral("expected one of ") + names.join(QStringLiteral(", ")));
    }
    f.kind = kind->second;
    optional(o, path, "after", &f.afterRows, 0, INT32_MAX);
    optional(o, path, "number", &f.number, 1, INT32_MAX);
    optional(o, path, "text", &f.text);
    return f;
}

// Absent keys keep the Faults defaults: no delays, disconnectAfterRows -1, no injected error and
// RowFault::None.
Faults readFaults(const QJsonObject &o)
{
    const QString path = QStringLiteral("faults");
    checkKeys(o, path, {"delay_ms", "disconnect_after_rows", "exec_returns_no_result_set", "error", "rows",
                        "ignore_attention"});
    Faults f;
    QJsonObject d;
    if (optional(o, path, "delay_ms", &d)) {
        const QString delayPath = keyPath(path, "delay_ms");
        checkKeys(d, delayPath, {"prelogin", "login", "exists", "create", "exec", "kill", "read"});
        // checkKeys has already limited the names to the seven steps, so each entry matches a name
        // that delay() looks up. Each value is 0..3600000 milliseconds.
        for (auto it = d.begin(); it != d.end(); ++it)
            read(it.value(), keyPath(delayPath, it.key()), &f.delayMs[it.key()], 0, 3600000);
    }
    optional(o, path, "disconnect_after_rows", &f.disconnectAfterRows, 0, INT32_MAX);
    optional(o, path, "exec_returns_no_result_set", &f.execReturnsNoResultSet);
    optional(o, path, "ignore_attention", &f.ignoreAttention);
    QJsonObject e;
    if (optional(o, path, "error", &e)) {
        const QString errorPath = keyPath(path, "error");
        checkKeys(e, errorPath, {"on", "number", "text"});
        required(e, errorPath, "on", &f.errorOn);
        if (f.errorOn != QLatin1String("exists") && f.errorOn != QLatin1String("create")
            && f.errorOn != QLatin1String("exec"))
            fail(keyPath(errorPath, "on"), QStringLiteral("expected \"exists\", \"create\" or \"exec\""));
        // The defaults are set before the optional reads, so an error block without "number" or
        // "text" yields 50000 and "Injected error.". They apply only when an "error" block is
        // present.
        f.errorNumber = 50000;
        optional(e, errorPath, "number", &f.errorNumber, 1, INT32_MAX);
        f.errorText = QStringLiteral("Injected error.");
        const QJsonValue text = e.value(QLatin1String("text"));
        // For an array, every element must be a string. The first becomes errorText and the rest
        // stay in moreErrorTexts: ["a","b","c"] gives "a" plus ["b","c"]. An empty array fails.
        if (text.isArray()) {
            const QJsonArray texts = text.toArray();
            for (int i = 0; i < texts.size(); ++i)
                f.moreErrorTexts << as<QString>(texts.at(i), keyPath(errorPath, QStringLiteral("text[%1]").arg(i)));
            if (f.moreErrorTexts.isEmpty())
                fail(keyPath(errorPath, "text"), QStringLiteral("expected at least one text"));
            f.errorText = f.moreErrorTexts.takeFirst();
        } else {
            // Any value that is neither an array nor a string fails here with "expected a string".
            optional(e, errorPath, "text", &f.errorText);
        }
    }
    QJsonObject rows;
    if (optional(o, path, "rows", &rows))
        f.rows = readRowFault(rows);
    return f;
}

// "count" is required (0..1000000); statement_bytes may go up to 1 << 26 = 67108864. The seed is 1
// when absent and is read as an int before widening to quint32.
Generation readGeneration(const QJsonObject &o)
{
    const QString path = QStringLiteral("generate");
    checkKeys(o, path, {"count", "blocked_every", "statement_bytes", "gone_every", "seed"});
    Generation g;
    required(o, path, "count", &g.count, 0, 1000000);
    optional(o, path, "blocked_every", &g.blockedEvery, 0, INT32_MAX);
    optional(o, path, "statement_bytes", &g.statementBytes, 0, 1 << 26);
    optional(o, path, "gone_every", &g.goneEvery, 0, INT32_MAX);
    int seed = 1;
    optional(o, path, "seed", &seed, 0, INT32_MAX);
    g.seed = quint32(seed);
    return g;
}

// A phase's sessions are checked for duplicate spids only against each other, because `seen` is
// local to this phase. Generated sessions are appended after the listed ones without that check.
Phase readPhase(const QJsonObject &o, const QString &path)
{
    checkKeys(o, path, {"sessions", "generate", "down", "stalls", "description"});
    Phase phase;
    optional(o, path, "down", &phase.down);
    optional(o, path, "stalls", &phase.stalls);
    QJsonArray sessions;
    optional(o, path, "sessions", &sessions);
    QSet<int> seen;
    for (int i = 0; i < sessions.size(); ++i) {
        const QString sessionPath = keyPath(path, QStringLiteral("sessions[%1]").arg(i));
        std::vector<Session> rows = readSession(as<QJsonObject>(sessions.at(i), sessionPath), sessionPath);
        // readSession yields several rows for one session entry, so the duplicate check uses the
        // spid of its first row.
        if (seen.contains(rows.front().spid))
            fail(keyPath(sessionPath, "spid"), QStringLiteral("duplicate spid %1").arg(rows.front().spid));
        seen.insert(rows.front().spid);
        std::move(rows.begin(), rows.end(), std::back_inserter(phase.sessions));
    }
    QJsonObject generate;
    if (optional(o, path, "generate", &generate))
        generateSessions(readGeneration(generate), &phase.sessions);
    return phase;
}

// The empty path makes keyPath report top-level keys by their bare names, such as "collation".
void load(const QJsonObject &root, Scenario *s)
{
    const QString path;
    checkKeys(root, path,
              {"logins", "collation", "databases", "procedures", "may_create_procedures", "sessions",
               "include_connections", "dbcc_no_infomsgs", "generate", "faults", "description", "tls",
               "orphaned_transactions", "procedure_created_meanwhile", "server", "phases", "phase_seconds",
               "system_health"});
    // A present but empty "logins" array leaves the scenario with no login at all. Only an absent
    // key falls back to the default login.
    QJsonArray logins;
    if (optional(root, path, "logins", &logins)) {
        for (int i = 0; i < logins.size(); ++i) {
            const QString loginPath = QStringLiteral("logins[%1]").arg(i);
            const QJsonObject o = as<QJsonObject>(logins.at(i), loginPath);
            checkKeys(o, loginPath, {"user", "password", "view_server_state", "can_kill",
                                     "view_server_performance_state", "sees_procedure", "view_any_database",
                                     "view_database_state"});
            Login login;
            required(o, loginPath, "user", &login.user);
            required(o, loginPath, "password", &login.password);
            optional(o, loginPath, "view_server_state", &login.viewServerState);
            optional(o, loginPath, "can_kill", &login.canKill);
            optional(o, loginPath, "view_server_performance_state", &login.viewServerPerformanceState);
            optional(o, loginPath, "sees_procedure", &login.seesProcedure);
            optional(o, loginPath, "view_any_database", &login.viewAnyDatabase);
            optional(o, loginPath, "view_database_state", &login.viewDatabaseState);
            s->logins.push_back(login);
        }
    } else {
        // The one login of a scenario without "logins": the tool's default login.
        const Settings defaults;
        // Only user and password come from Settings; the login's permission flags keep their
        // struct defaults.
        s->logins.push_back({defaults.user, defaults.password});
    }
    QString collation;
    // Without "collation" the Collation defaults stay, which are Chinese_PRC_CI_AS.
    if (optional(root, path, "collation", &collation) && !parseCollation(collation, &s->collation))
        fail(QStringLiteral("collation"), QStringLiteral("unknown collation '%1'").arg(collation));
    QJsonObject databases;
    if (optional(root, path, "databases", &databases)) {
        for (auto it = databases.begin(); it != databases.end(); ++it) {
            const QString key = keyPath(QStringLiteral("databases"), it.key());
            bool ok = false;
            // Keys must parse as an integer in 0..32767: "5" is accepted, while "abc" and "40000"
            // fail. A given object replaces the master/tempdb defaults entirely, so {} leaves no
            // databases.
            const int id = it.key().toInt(&ok);
            if (!ok || id < 0 || id > 32767)
                fail(key, QStringLiteral("the key must be a database id"));
            s->databases.insert(id, as<QString>(it.value(), key));
        }
    } else {
        s->databases.insert(1, QStringLiteral("master"));
        s->databases.insert(2, QStringLiteral("tempdb"));
    }
    QJsonObject procedures;
    optional(root, path, "procedures", &procedures);
    // Procedures are keyed by their JSON key, so each name appears once.
    for (auto it = procedures.begin(); it != procedures.end(); ++it)
        s->procedures[it.key()] = readProcedure(it.value(), keyPath(QStringLiteral("procedures"), it.key()));
    optional(root, path, "may_create_procedures", &s->mayCreateProcedures);
    QJsonArray sessions;
    optional(root, path, "sessions", &sessions);
    QSet<int> seen;
    // Listed sessions come first in s->sessions; the generated ones are appended further down, and
    // readServerModel sees both.
    for (int i = 0; i < sessions.size(); ++i) {
        const QString sessionPath = QStringLiteral("sessions[%1]").arg(i);
        std::vector<Session> rows = readSession(as<QJsonObject>(sessions.at(i), sessionPath), sessionPath);
        const int spid = rows.front().spid;
        if (seen.contains(spid))
            fail(keyPath(sessionPath, "spid"), QStringLiteral("duplicate spid %1").arg(spid));
        seen.insert(spid);
        std::move(rows.begin(), rows.end(), std::back_inserter(s->sessions));
    }
    optional(root, path, "include_connections", &s->includeConnections);
    optional(root, path, "procedure_created_meanwhile", &s->procedureCreatedMeanwhile);
    optional(root, path, "dbcc_no_infomsgs", &s->dbccNoInfoMessages);
    QJsonArray orphans;
    optional(root, path, "orphaned_transactions", &orphans);
    for (int i = 0; i < orphans.size(); ++i) {
        const QString orphanPath = QStringLiteral("orphaned_transactions[%1]").arg(i);
        const QJsonObject o = as<QJsonObject>(orphans.at(i), orphanPath);
        checkKeys(o, orphanPath, {"uow", "database_id", "rollback"});
        OrphanedTransaction t;
        required(o, orphanPath, "uow", &t.uow);
        // A uow that QUuid cannot parse becomes the null UUID and fails. A valid one is normalised
        // to upper case without braces, so "{ab…}" is stored as "AB…".
        if (QUuid(t.uow).isNull())
            fail(keyPath(orphanPath, "uow"), QStringLiteral("expected a GUID"));
        t.uow = QUuid(t.uow).toString(QUuid::WithoutBraces).toUpper();
        optional(o, orphanPath, "database_id", &t.databaseId, 0, 32767);
        QJsonObject rollback;
        if (optional(o, orphanPath, "rollback", &rollback)) {
            const QString rollbackPath = keyPath(orphanPath, QStringLiteral("rollback"));
            checkKeys(rollback, rollbackPath, {"percent", "seconds_left"});
            Session::Rollback r;
            // A rollback block needs both fields: percent in 0..100, seconds_left non-negative.
            required(rollback, rollbackPath, "percent", &r.percent, 0, 100);
            required(rollback, rollbackPath, "seconds_left", &r.secondsLeft, 0, INT32_MAX);
            t.rollback = r;
        }
        s->orphanedTransactions.push_back(t);
    }
    QJsonObject generate;
    // Generation runs after the listed sessions are read, so generated rows follow them, and
    // before the server model, which receives the finished session list.
    if (optional(root, path, "generate", &generate))
        generateSessions(readGeneration(generate), &s->sessions);
    QJsonObject server;
    if (optional(root, path, "server", &server))
        readServerModel(server, &s->sessions, &s->server);
    // The server's engine edition holds for its system_health unless that says otherwise.
    s->systemHealth.engineEdition = s->server.engineEdition;
    s->systemHealth.eventFilesInBlobStorage = s->server.engineEdition == 8;
    QJsonObject systemHealth;
    if (optional(root, path, "system_health", &systemHealth))
        readSystemHealth(systemHealth, QStringLiteral("system_health"), &s->systemHealth);
    QJsonArray phases;
    optional(root, path, "phases", &phases);
    for (int i = 0; i < phases.size(); ++i)
        s->phases.push_back(readPhase(as<QJsonObject>(phases.at(i), QStringLiteral("phases[%1]").arg(i)),
                                      QStringLiteral("phases[%1]").arg(i)));
    // phase_seconds is 0..86400; it keeps its default of 0 when absent.
    optional(root, path, "phase_seconds", &s->phaseSeconds, 0, 86400);
    QJsonObject faults;
    if (optional(root, path, "faults", &faults))
        s->faults = readFaults(faults);
    // "tls" is either an object, whose "cert" and "key" are both required and which turns TLS on,
    // or a boolean. Any other type fails as "expected true or false".
    if (root.value(QLatin1String("tls")).isObject()) {
        QJsonObject tls;
        required(root, path, "tls", &tls);
        checkKeys(tls, QStringLiteral("tls"), {"cert", "key"});
        required(tls, QStringLiteral("tls"), "cert", &s->tlsCertificate);
        required(tls, QStringLiteral("tls"), "key", &s->tlsKey);
        s->tls = true;
    } else {
        optional(root, path, "tls", &s->tls);
    }
}

} // namespace

// The pattern accepts twelve names: three families, each with CI or CS and AS or AI.
bool parseCollation(const QString &name, Collation *out)
{
    static const QRegularExpression re(
        QStringLiteral("^(Chinese_PRC|Latin1_General|SQL_Latin1_General_CP1)_(CI|CS)_(AS|AI)$"));
    const QRegularExpressionMatch m = re.match(name);
    if (!m.hasMatch())
        return false;
    const bool chinese = m.captured(1) == QLatin1String("Chinese_PRC");
    const bool sqlSort = m.captured(1) == QLatin1String("SQL_Latin1_General_CP1");
    const bool ci = m.captured(2) == QLatin1String("CI");
    const bool ai = m.captured(3) == QLatin1String("AI");
    const uint32_t lcid = chinese ? 0x0804 : 0x0409;
    // Bits 20..23: ignore case, ignore accent, ignore width, ignore kana.
    uint32_t info = lcid | 0x00C00000u;
    if (ci)
        info |= 0x00100000u;
    if (ai)
        info |= 0x00200000u;
    out->name = name;
    out->bytes[0] = uint8_t(info);
    out->bytes[1] = uint8_t(info >> 8);
    out->bytes[2] = uint8_t(info >> 16);
    out->bytes[3] = uint8_t(info >> 24);
    // Only the SQL_ family sets the fifth byte: CI_AI gives 54 and CI_AS gives 52, while both CS
    // forms give 51.
    out->bytes[4] = sqlSort ? (ci ? (ai ? 54 : 52) : 51) : 0;
    out->codePage = chinese ? 936 : 1252;
    out->caseSensitive = !ci;
    return true;
}

// Empty or whitespace-only input is read as {}, giving a scenario made only of defaults. `out` is
// written only on success, so a failed load leaves it unchanged.
bool loadScenario(const QByteArray &json, const QString &source, Scenario *out, QString *error)
{
    Scenario s;
    QJsonParseError parseError;
    const QJsonDocument doc = json.trimmed().isEmpty() ? QJsonDocument(QJsonObject())
                                                       : QJsonDocument::fromJson(json, &parseError);
    if (doc.isNull()) {
        *error = QStringLiteral("%1: offset %2: %3").arg(source).arg(parseError.offset).arg(parseError.errorString());
        return false;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral("%1: the top level must be an object").arg(source);
        return false;
    }
    try {
        load(doc.object(), &s);
    } catch (const ScenarioError &e) {
        *error = source + QStringLiteral(": ") + QString::fromStdString(e.what());
        return false;
    }
    // Relative certificate and key paths are resolved against the scenario file's folder; absolute
    // paths pass through QDir::absoluteFilePath unchanged, and empty ones stay empty.
    const QDir folder = QFileInfo(source).absoluteDir();
    for (QString *file : {&s.tlsCertificate, &s.tlsKey}) {
        if (!file->isEmpty())
            *file = folder.absoluteFilePath(*file);
    }
    *out = std::move(s);
    return true;
}

} // namespace standin
