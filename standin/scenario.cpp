#include "scenario.h"

#include "generator.h"
#include "settings.h"
#include "sysprocesses.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <stdexcept>

namespace standin {

namespace {

// Thrown inside loading only; loadScenario turns it into the error text.
struct ScenarioError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const QString &key, const QString &what)
{
    throw ScenarioError((key + QStringLiteral(": ") + what).toStdString());
}

QString keyPath(const QString &path, const QString &key)
{
    return path.isEmpty() ? key : path + QLatin1Char('.') + key;
}

void checkKeys(const QJsonObject &object, const QString &path, const QStringList &allowed)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!allowed.contains(it.key()))
            fail(keyPath(path, it.key()), QStringLiteral("unknown key"));
    }
}

void read(const QJsonValue &v, const QString &key, qint64 *target, qint64 min, qint64 max)
{
    if (!v.isDouble() || v.toDouble() != double(qint64(v.toDouble())))
        fail(key, QStringLiteral("expected an integer"));
    const qint64 n = qint64(v.toDouble());
    if (n < min || n > max)
        fail(key, QStringLiteral("out of range %1..%2").arg(min).arg(max));
    *target = n;
}

void read(const QJsonValue &v, const QString &key, int *target, qint64 min, qint64 max)
{
    qint64 n = 0;
    read(v, key, &n, min, max);
    *target = int(n);
}

void read(const QJsonValue &v, const QString &key, QString *target)
{
    if (!v.isString())
        fail(key, QStringLiteral("expected a string"));
    *target = v.toString();
}

void read(const QJsonValue &v, const QString &key, bool *target)
{
    if (!v.isBool())
        fail(key, QStringLiteral("expected true or false"));
    *target = v.toBool();
}

void read(const QJsonValue &v, const QString &key, QJsonObject *target)
{
    if (!v.isObject())
        fail(key, QStringLiteral("expected an object"));
    *target = v.toObject();
}

void read(const QJsonValue &v, const QString &key, QJsonArray *target)
{
    if (!v.isArray())
        fail(key, QStringLiteral("expected an array"));
    *target = v.toArray();
}

// Reads `key` of `o`, which stands at `path`; a missing key fails as a value of the
// wrong type. `limits`: the range of an integer.
template <typename T, typename... Limits>
void required(const QJsonObject &o, const QString &path, const char *key, T *target, Limits... limits)
{
    read(o.value(QLatin1String(key)), keyPath(path, QLatin1String(key)), target, limits...);
}

// As required(), but leaves `target` alone when `o` has no `key`; true when it has.
template <typename T, typename... Limits>
bool optional(const QJsonObject &o, const QString &path, const char *key, T *target, Limits... limits)
{
    if (!o.contains(QLatin1String(key)))
        return false;
    required(o, path, key, target, limits...);
    return true;
}

// Reads a value that stands at `key` itself, such as an array element.
template <typename T>
T as(const QJsonValue &v, const QString &key)
{
    T value;
    read(v, key, &value);
    return value;
}

SqlDateTime readDateTime(const QJsonObject &o, const QString &path, const char *key, const QString &fallback)
{
    QString text = fallback;
    optional(o, path, key, &text);
    SqlDateTime t;
    if (!parseSqlDateTime(text, &t))
        fail(keyPath(path, QLatin1String(key)), QStringLiteral("expected \"YYYY-MM-DD HH:MM:SS.mmm\""));
    return t;
}

void readWait(const QJsonObject &o, const QString &path, Session *s)
{
    const bool type = optional(o, path, "lastwaittype", &s->lastwaittype);
    const bool resource = optional(o, path, "waitresource", &s->waitresource);
    const bool time = optional(o, path, "waittime", &s->waittime, 0, INT64_C(1) << 53);
    fillWait(s, !type, !resource, !time);
}

// A session's rows: its own, then one per entry of "threads" (ecid 1, 2, ...), which
// share everything with it but kpid, blocked, status and the wait.
std::vector<Session> readSession(const QJsonObject &o, const QString &path)
{
    checkKeys(o, path,
              {"spid", "kpid", "blocked", "dbid", "uid", "loginame", "cpu", "login_time", "open_tran",
               "status", "hostname", "program_name", "hostprocess", "nt_domain", "net_address",
               "waittime", "lastwaittype", "waitresource", "last_batch", "threads",
               "inputbuffer", "gone_before_inputbuffer", "is_user_process", "rollback"});
    Session s;
    if (!o.contains(QLatin1String("spid")))
        fail(keyPath(path, QStringLiteral("spid")), QStringLiteral("missing"));
    required(o, path, "spid", &s.spid, 1, 32767);
    optional(o, path, "kpid", &s.kpid, -32768, 32767);
    optional(o, path, "blocked", &s.blocked, -32768, 32767);
    optional(o, path, "dbid", &s.dbid, 0, 32767);
    optional(o, path, "uid", &s.uid, -32768, 32767);
    optional(o, path, "cpu", &s.cpu, INT32_MIN, INT32_MAX);
    optional(o, path, "open_tran", &s.openTran, 0, 32767);
    optional(o, path, "loginame", &s.loginame);
    optional(o, path, "status", &s.status);
    optional(o, path, "hostname", &s.hostname);
    optional(o, path, "program_name", &s.programName);
    optional(o, path, "hostprocess", &s.hostprocess);
    optional(o, path, "nt_domain", &s.ntDomain);
    optional(o, path, "net_address", &s.netAddress);
    s.loginTime = readDateTime(o, path, "login_time", QStringLiteral("2026-12-13 09:00:00.000"));
    s.lastBatch = o.contains(QLatin1String("last_batch")) ? readDateTime(o, path, "last_batch", QString())
                                                          : s.loginTime;
    const QJsonValue buffer = o.value(QLatin1String("inputbuffer"));
    if (!buffer.isNull() && !buffer.isUndefined())
        s.inputbuffer = as<QString>(buffer, keyPath(path, "inputbuffer"));
    readWait(o, path, &s);
    optional(o, path, "gone_before_inputbuffer", &s.goneBeforeInputbuffer);
    s.userProcess = s.spid >= 51;
    optional(o, path, "is_user_process", &s.userProcess);
    QJsonObject rollback;
    if (optional(o, path, "rollback", &rollback)) {
        const QString rollbackPath = keyPath(path, QStringLiteral("rollback"));
        checkKeys(rollback, rollbackPath, {"percent", "seconds_left"});
        Session::Rollback r;
        required(rollback, rollbackPath, "percent", &r.percent, 0, 100);
        required(rollback, rollbackPath, "seconds_left", &r.secondsLeft, 0, INT32_MAX);
        s.rollback = r;
    }

    std::vector<Session> rows{s};
    QJsonArray threads;
    optional(o, path, "threads", &threads);
    QSet<int> kpids{s.kpid};
    for (int i = 0; i < threads.size(); ++i) {
        const QString threadPath = keyPath(path, QStringLiteral("threads[%1]").arg(i));
        const QJsonObject t = as<QJsonObject>(threads.at(i), threadPath);
        checkKeys(t, threadPath, {"kpid", "blocked", "status", "waittime", "lastwaittype", "waitresource"});
        Session thread = s;
        thread.ecid = i + 1;
        required(t, threadPath, "kpid", &thread.kpid, -32768, 32767);
        if (kpids.contains(thread.kpid))
            fail(keyPath(threadPath, "kpid"), QStringLiteral("duplicate kpid %1 in this session").arg(thread.kpid));
        kpids.insert(thread.kpid);
        thread.blocked = 0;
        optional(t, threadPath, "blocked", &thread.blocked, -32768, 32767);
        optional(t, threadPath, "status", &thread.status);
        thread.lastwaittype = Session().lastwaittype;
        thread.waitresource.clear();
        thread.waittime = 0;
        readWait(t, threadPath, &thread);
        rows.push_back(std::move(thread));
    }
    return rows;
}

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
        if (columns.at(i).isString()) {
            // Type inferred: int when every value is an integer or null, else text.
            c.name = columns.at(i).toString();
            bool allIntegers = true;
            for (const QJsonValue &row : std::as_const(p.rows)) {
                const QJsonValue value = row.toArray().at(i);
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
            if (!parseColumnType(type, &c))
                fail(keyPath(key, "type"), QStringLiteral("unknown type '%1'").arg(type));
        }
        p.columns.push_back(c);
    }
    return p;
}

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

Faults readFaults(const QJsonObject &o)
{
    const QString path = QStringLiteral("faults");
    checkKeys(o, path, {"delay_ms", "disconnect_after_rows", "exec_returns_no_result_set", "error", "rows"});
    Faults f;
    QJsonObject d;
    if (optional(o, path, "delay_ms", &d)) {
        const QString delayPath = keyPath(path, "delay_ms");
        checkKeys(d, delayPath, {"prelogin", "login", "exists", "create", "exec"});
        for (auto it = d.begin(); it != d.end(); ++it)
            read(it.value(), keyPath(delayPath, it.key()), &f.delayMs[it.key()], 0, 3600000);
    }
    optional(o, path, "disconnect_after_rows", &f.disconnectAfterRows, 0, INT32_MAX);
    optional(o, path, "exec_returns_no_result_set", &f.execReturnsNoResultSet);
    QJsonObject e;
    if (optional(o, path, "error", &e)) {
        const QString errorPath = keyPath(path, "error");
        checkKeys(e, errorPath, {"on", "number", "text"});
        required(e, errorPath, "on", &f.errorOn);
        if (f.errorOn != QLatin1String("exists") && f.errorOn != QLatin1String("create")
            && f.errorOn != QLatin1String("exec"))
            fail(keyPath(errorPath, "on"), QStringLiteral("expected \"exists\", \"create\" or \"exec\""));
        f.errorNumber = 50000;
        optional(e, errorPath, "number", &f.errorNumber, 1, INT32_MAX);
        f.errorText = QStringLiteral("Injected error.");
        const QJsonValue text = e.value(QLatin1String("text"));
        if (text.isArray()) {
            const QJsonArray texts = text.toArray();
            for (int i = 0; i < texts.size(); ++i)
                f.moreErrorTexts << as<QString>(texts.at(i), keyPath(errorPath, QStringLiteral("text[%1]").arg(i)));
            if (f.moreErrorTexts.isEmpty())
                fail(keyPath(errorPath, "text"), QStringLiteral("expected at least one text"));
            f.errorText = f.moreErrorTexts.takeFirst();
        } else {
            optional(e, errorPath, "text", &f.errorText);
        }
    }
    QJsonObject rows;
    if (optional(o, path, "rows", &rows))
        f.rows = readRowFault(rows);
    return f;
}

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

void load(const QJsonObject &root, Scenario *s)
{
    const QString path;
    checkKeys(root, path,
              {"logins", "collation", "databases", "procedures", "may_create_procedures", "sessions",
               "include_connections", "generate", "faults", "description", "tls",
               "orphaned_transactions"});
    QJsonArray logins;
    if (optional(root, path, "logins", &logins)) {
        for (int i = 0; i < logins.size(); ++i) {
            const QString loginPath = QStringLiteral("logins[%1]").arg(i);
            const QJsonObject o = as<QJsonObject>(logins.at(i), loginPath);
            checkKeys(o, loginPath, {"user", "password", "view_server_state", "can_kill"});
            Login login;
            required(o, loginPath, "user", &login.user);
            required(o, loginPath, "password", &login.password);
            optional(o, loginPath, "view_server_state", &login.viewServerState);
            optional(o, loginPath, "can_kill", &login.canKill);
            s->logins.push_back(login);
        }
    } else {
        // The one login of a scenario without "logins": the tool's default login.
        const Settings defaults;
        s->logins.push_back({defaults.user, defaults.password});
    }
    QString collation;
    if (optional(root, path, "collation", &collation) && !parseCollation(collation, &s->collation))
        fail(QStringLiteral("collation"), QStringLiteral("unknown collation '%1'").arg(collation));
    QJsonObject databases;
    if (optional(root, path, "databases", &databases)) {
        for (auto it = databases.begin(); it != databases.end(); ++it) {
            const QString key = keyPath(QStringLiteral("databases"), it.key());
            bool ok = false;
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
    for (auto it = procedures.begin(); it != procedures.end(); ++it)
        s->procedures[it.key()] = readProcedure(it.value(), keyPath(QStringLiteral("procedures"), it.key()));
    optional(root, path, "may_create_procedures", &s->mayCreateProcedures);
    QJsonArray sessions;
    optional(root, path, "sessions", &sessions);
    QSet<int> seen;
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
    QJsonArray orphans;
    optional(root, path, "orphaned_transactions", &orphans);
    for (int i = 0; i < orphans.size(); ++i) {
        const QString orphanPath = QStringLiteral("orphaned_transactions[%1]").arg(i);
        const QJsonObject o = as<QJsonObject>(orphans.at(i), orphanPath);
        checkKeys(o, orphanPath, {"uow", "database_id"});
        OrphanedTransaction t;
        required(o, orphanPath, "uow", &t.uow);
        if (QUuid(t.uow).isNull())
            fail(keyPath(orphanPath, "uow"), QStringLiteral("expected a GUID"));
        t.uow = QUuid(t.uow).toString(QUuid::WithoutBraces).toUpper();
        optional(o, orphanPath, "database_id", &t.databaseId, 0, 32767);
        s->orphanedTransactions.push_back(t);
    }
    QJsonObject generate;
    if (optional(root, path, "generate", &generate))
        generateSessions(readGeneration(generate), &s->sessions);
    QJsonObject faults;
    if (optional(root, path, "faults", &faults))
        s->faults = readFaults(faults);
    optional(root, path, "tls", &s->tls);
}

} // namespace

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
    out->bytes[4] = sqlSort ? (ci ? (ai ? 54 : 52) : 51) : 0;
    out->codePage = chinese ? 936 : 1252;
    out->caseSensitive = !ci;
    return true;
}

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
    *out = std::move(s);
    return true;
}

} // namespace standin
