#include "scenario.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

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

void checkKeys(const QJsonObject &object, const QString &path, const QStringList &allowed)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!allowed.contains(it.key()))
            fail(path.isEmpty() ? it.key() : path + QLatin1Char('.') + it.key(),
                 QStringLiteral("unknown key"));
    }
}

QString keyPath(const QString &path, const QString &key)
{
    return path.isEmpty() ? key : path + QLatin1Char('.') + key;
}

int toInt(const QJsonValue &v, const QString &key, qint64 min, qint64 max)
{
    if (!v.isDouble() || v.toDouble() != double(qint64(v.toDouble())))
        fail(key, QStringLiteral("expected an integer"));
    const qint64 n = qint64(v.toDouble());
    if (n < min || n > max)
        fail(key, QStringLiteral("out of range %1..%2").arg(min).arg(max));
    return int(n);
}

QString toText(const QJsonValue &v, const QString &key)
{
    if (!v.isString())
        fail(key, QStringLiteral("expected a string"));
    return v.toString();
}

bool toBool(const QJsonValue &v, const QString &key)
{
    if (!v.isBool())
        fail(key, QStringLiteral("expected true or false"));
    return v.toBool();
}

QJsonObject toObject(const QJsonValue &v, const QString &key)
{
    if (!v.isObject())
        fail(key, QStringLiteral("expected an object"));
    return v.toObject();
}

QJsonArray toArray(const QJsonValue &v, const QString &key)
{
    if (!v.isArray())
        fail(key, QStringLiteral("expected an array"));
    return v.toArray();
}

Session readSession(const QJsonObject &o, const QString &path)
{
    checkKeys(o, path,
              {"spid", "kpid", "blocked", "dbid", "uid", "loginame", "cpu", "login_time", "open_tran",
               "status", "hostname", "program_name", "hostprocess", "nt_domain", "net_address",
               "inputbuffer", "gone_before_inputbuffer"});
    Session s;
    if (!o.contains(QLatin1String("spid")))
        fail(keyPath(path, QStringLiteral("spid")), QStringLiteral("missing"));
    s.spid = toInt(o.value(QLatin1String("spid")), keyPath(path, "spid"), 1, 32767);
    const auto intField = [&](const char *key, int *field, qint64 min, qint64 max) {
        if (o.contains(QLatin1String(key)))
            *field = toInt(o.value(QLatin1String(key)), keyPath(path, key), min, max);
    };
    const auto textField = [&](const char *key, QString *field) {
        if (o.contains(QLatin1String(key)))
            *field = toText(o.value(QLatin1String(key)), keyPath(path, key));
    };
    intField("kpid", &s.kpid, -32768, 32767);
    intField("blocked", &s.blocked, 0, 32767);
    intField("dbid", &s.dbid, 0, 32767);
    intField("uid", &s.uid, -32768, 32767);
    intField("cpu", &s.cpu, INT32_MIN, INT32_MAX);
    intField("open_tran", &s.openTran, 0, 32767);
    textField("loginame", &s.loginame);
    textField("status", &s.status);
    textField("hostname", &s.hostname);
    textField("program_name", &s.programName);
    textField("hostprocess", &s.hostprocess);
    textField("nt_domain", &s.ntDomain);
    textField("net_address", &s.netAddress);
    if (o.contains(QLatin1String("login_time"))) {
        const QString key = keyPath(path, "login_time");
        if (!parseSqlDateTime(toText(o.value(QLatin1String("login_time")), key), &s.loginTime))
            fail(key, QStringLiteral("expected \"YYYY-MM-DD HH:MM:SS.mmm\""));
    } else {
        parseSqlDateTime(QStringLiteral("2026-12-13 09:00:00.000"), &s.loginTime);
    }
    const QJsonValue buffer = o.value(QLatin1String("inputbuffer"));
    if (!buffer.isNull() && !buffer.isUndefined())
        s.inputbuffer = toText(buffer, keyPath(path, "inputbuffer"));
    if (o.contains(QLatin1String("gone_before_inputbuffer")))
        s.goneBeforeInputbuffer = toBool(o.value(QLatin1String("gone_before_inputbuffer")),
                                         keyPath(path, "gone_before_inputbuffer"));
    return s;
}

Procedure readProcedure(const QJsonValue &v, const QString &path)
{
    Procedure p;
    if (v.isString()) {
        if (v.toString() != QLatin1String("standard"))
            fail(path, QStringLiteral("expected \"standard\" or an object with columns and rows"));
        return p;
    }
    const QJsonObject o = toObject(v, path);
    checkKeys(o, path, {"columns", "rows"});
    p.kind = Procedure::Foreign;
    const QJsonArray columns = toArray(o.value(QLatin1String("columns")), keyPath(path, "columns"));
    p.rows = o.contains(QLatin1String("rows")) ? toArray(o.value(QLatin1String("rows")), keyPath(path, "rows"))
                                              : QJsonArray();
    for (int i = 0; i < p.rows.size(); ++i) {
        const QString key = keyPath(path, QStringLiteral("rows[%1]").arg(i));
        const QJsonArray row = toArray(p.rows.at(i), key);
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
            const QJsonObject co = toObject(columns.at(i), key);
            checkKeys(co, key, {"name", "type"});
            c.name = toText(co.value(QLatin1String("name")), keyPath(key, "name"));
            const QString type = toText(co.value(QLatin1String("type")), keyPath(key, "type"));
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
    const QString then = toText(o.value(QLatin1String("then")), path + QStringLiteral(".then"));
    const auto kind = kinds.find(then);
    if (kind == kinds.end()) {
        QStringList names;
        for (const auto &k : kinds)
            names << QLatin1Char('"') + k.first + QLatin1Char('"');
        fail(path + QStringLiteral(".then"), QStringLiteral("expected one of ") + names.join(QStringLiteral(", ")));
    }
    f.kind = kind->second;
    if (o.contains(QLatin1String("after")))
        f.afterRows = toInt(o.value(QLatin1String("after")), path + QStringLiteral(".after"), 0, INT32_MAX);
    if (o.contains(QLatin1String("number")))
        f.number = toInt(o.value(QLatin1String("number")), path + QStringLiteral(".number"), 1, INT32_MAX);
    if (o.contains(QLatin1String("text")))
        f.text = toText(o.value(QLatin1String("text")), path + QStringLiteral(".text"));
    return f;
}

Faults readFaults(const QJsonObject &o)
{
    checkKeys(o, QStringLiteral("faults"),
              {"delay_ms", "disconnect_after_rows", "exec_returns_no_result_set", "error", "rows"});
    Faults f;
    if (o.contains(QLatin1String("delay_ms"))) {
        const QJsonObject d = toObject(o.value(QLatin1String("delay_ms")), QStringLiteral("faults.delay_ms"));
        checkKeys(d, QStringLiteral("faults.delay_ms"), {"prelogin", "login", "exists", "create", "exec"});
        for (auto it = d.begin(); it != d.end(); ++it)
            f.delayMs[it.key()] = toInt(it.value(), QStringLiteral("faults.delay_ms.") + it.key(), 0, 3600000);
    }
    if (o.contains(QLatin1String("disconnect_after_rows")))
        f.disconnectAfterRows = toInt(o.value(QLatin1String("disconnect_after_rows")),
                                      QStringLiteral("faults.disconnect_after_rows"), 0, INT32_MAX);
    if (o.contains(QLatin1String("exec_returns_no_result_set")))
        f.execReturnsNoResultSet = toBool(o.value(QLatin1String("exec_returns_no_result_set")),
                                          QStringLiteral("faults.exec_returns_no_result_set"));
    if (o.contains(QLatin1String("error"))) {
        const QString path = QStringLiteral("faults.error");
        const QJsonObject e = toObject(o.value(QLatin1String("error")), path);
        checkKeys(e, path, {"on", "number", "text"});
        f.errorOn = toText(e.value(QLatin1String("on")), path + QStringLiteral(".on"));
        if (f.errorOn != QLatin1String("exists") && f.errorOn != QLatin1String("create")
            && f.errorOn != QLatin1String("exec"))
            fail(path + QStringLiteral(".on"), QStringLiteral("expected \"exists\", \"create\" or \"exec\""));
        f.errorNumber = e.contains(QLatin1String("number"))
                            ? toInt(e.value(QLatin1String("number")), path + QStringLiteral(".number"), 1, INT32_MAX)
                            : 50000;
        f.errorText = QStringLiteral("Injected error.");
        const QJsonValue text = e.value(QLatin1String("text"));
        if (text.isArray()) {
            const QJsonArray texts = text.toArray();
            for (int i = 0; i < texts.size(); ++i)
                f.moreErrorTexts << toText(texts.at(i), path + QStringLiteral(".text[%1]").arg(i));
            if (f.moreErrorTexts.isEmpty())
                fail(path + QStringLiteral(".text"), QStringLiteral("expected at least one text"));
            f.errorText = f.moreErrorTexts.takeFirst();
        } else if (!text.isUndefined()) {
            f.errorText = toText(text, path + QStringLiteral(".text"));
        }
    }
    if (o.contains(QLatin1String("rows")))
        f.rows = readRowFault(toObject(o.value(QLatin1String("rows")), QStringLiteral("faults.rows")));
    return f;
}

void generateSessions(const QJsonObject &o, Scenario *s)
{
    const QString path = QStringLiteral("generate");
    checkKeys(o, path, {"count", "blocked_every", "statement_bytes", "seed"});
    const int count = toInt(o.value(QLatin1String("count")), path + QStringLiteral(".count"), 0, 1000000);
    const int every = o.contains(QLatin1String("blocked_every"))
                          ? toInt(o.value(QLatin1String("blocked_every")), path + QStringLiteral(".blocked_every"), 0, INT32_MAX)
                          : 0;
    const int bytes = o.contains(QLatin1String("statement_bytes"))
                          ? toInt(o.value(QLatin1String("statement_bytes")), path + QStringLiteral(".statement_bytes"), 0, 1 << 26)
                          : 100;
    const quint32 seed = o.contains(QLatin1String("seed"))
                             ? quint32(toInt(o.value(QLatin1String("seed")), path + QStringLiteral(".seed"), 0, INT32_MAX))
                             : 1;
    int first = 50;
    for (const Session &existing : s->sessions)
        first = std::max(first, existing.spid);
    // Spids right after the scenario's stay free for live connections.
    first += 65;

    // A pool of statements shared between sessions keeps memory flat for large counts.
    std::vector<QString> pool;
    const int poolSize = std::min(count, 64);
    for (int i = 0; i < poolSize; ++i)
        pool.push_back(generatedStatement(i, bytes, seed));
    static const QString hosts[] = {QStringLiteral("APP-SRV-01"), QStringLiteral("财务-PC07"),
                                    QStringLiteral("WEB-02"), QStringLiteral("仓库终端")};
    static const QString programs[] = {QStringLiteral("Microsoft SQL Server Management Studio"),
                                       QStringLiteral("订单服务"), QStringLiteral("jdbc"),
                                       QStringLiteral("报表中心")};
    QRandomGenerator random(seed);
    s->sessions.reserve(s->sessions.size() + std::size_t(count));
    for (int i = 0; i < count; ++i) {
        Session g;
        g.spid = first + i;
        g.kpid = int(random.bounded(1, 30000));
        if (every > 0 && i > 0 && (i + 1) % every == 0)
            g.blocked = first + int(random.bounded(i));
        g.dbid = 1 + int(random.bounded(2));
        g.loginame = i % 3 == 0 ? QStringLiteral("sa") : QStringLiteral("app_user");
        g.cpu = int(random.bounded(100000));
        parseSqlDateTime(QStringLiteral("2026-12-13 08:%1:%2.000")
                             .arg(i / 60 % 60, 2, 10, QLatin1Char('0'))
                             .arg(i % 60, 2, 10, QLatin1Char('0')),
                         &g.loginTime);
        g.openTran = g.blocked ? 1 : 0;
        g.status = g.blocked ? QStringLiteral("suspended") : QStringLiteral("sleeping");
        g.hostname = hosts[i % 4];
        g.programName = programs[i % 4];
        g.hostprocess = QString::number(1000 + i % 9000);
        g.netAddress = QStringLiteral("00155D0A%1").arg(i % 65536, 4, 16, QLatin1Char('0')).toUpper();
        g.inputbuffer = pool[std::size_t(i % poolSize)];
        s->sessions.push_back(std::move(g));
    }
}

void load(const QJsonObject &root, Scenario *s)
{
    checkKeys(root, QString(),
              {"logins", "collation", "databases", "procedures", "may_create_procedures", "sessions",
               "include_connections", "generate", "faults", "description", "tls"});
    if (root.contains(QLatin1String("logins"))) {
        const QJsonArray logins = toArray(root.value(QLatin1String("logins")), QStringLiteral("logins"));
        for (int i = 0; i < logins.size(); ++i) {
            const QString path = QStringLiteral("logins[%1]").arg(i);
            const QJsonObject o = toObject(logins.at(i), path);
            checkKeys(o, path, {"user", "password"});
            s->logins.push_back({toText(o.value(QLatin1String("user")), path + QStringLiteral(".user")),
                                 toText(o.value(QLatin1String("password")), path + QStringLiteral(".password"))});
        }
    } else {
        s->logins.push_back({QLatin1String(defaultLoginUser), QLatin1String(defaultLoginPassword)});
    }
    if (root.contains(QLatin1String("collation"))) {
        const QString name = toText(root.value(QLatin1String("collation")), QStringLiteral("collation"));
        if (!parseCollation(name, &s->collation))
            fail(QStringLiteral("collation"), QStringLiteral("unknown collation '%1'").arg(name));
    }
    if (root.contains(QLatin1String("databases"))) {
        const QJsonObject d = toObject(root.value(QLatin1String("databases")), QStringLiteral("databases"));
        for (auto it = d.begin(); it != d.end(); ++it) {
            bool ok = false;
            const int id = it.key().toInt(&ok);
            if (!ok || id < 0 || id > 32767)
                fail(QStringLiteral("databases.") + it.key(), QStringLiteral("the key must be a database id"));
            s->databases.insert(id, toText(it.value(), QStringLiteral("databases.") + it.key()));
        }
    } else {
        s->databases.insert(1, QStringLiteral("master"));
        s->databases.insert(2, QStringLiteral("tempdb"));
    }
    if (root.contains(QLatin1String("procedures"))) {
        const QJsonObject p = toObject(root.value(QLatin1String("procedures")), QStringLiteral("procedures"));
        for (auto it = p.begin(); it != p.end(); ++it)
            s->procedures[it.key()] = readProcedure(it.value(), QStringLiteral("procedures.") + it.key());
    }
    if (root.contains(QLatin1String("may_create_procedures")))
        s->mayCreateProcedures = toBool(root.value(QLatin1String("may_create_procedures")),
                                        QStringLiteral("may_create_procedures"));
    if (root.contains(QLatin1String("sessions"))) {
        const QJsonArray sessions = toArray(root.value(QLatin1String("sessions")), QStringLiteral("sessions"));
        QSet<int> seen;
        for (int i = 0; i < sessions.size(); ++i) {
            const QString path = QStringLiteral("sessions[%1]").arg(i);
            Session session = readSession(toObject(sessions.at(i), path), path);
            if (seen.contains(session.spid))
                fail(path + QStringLiteral(".spid"), QStringLiteral("duplicate spid %1").arg(session.spid));
            seen.insert(session.spid);
            s->sessions.push_back(std::move(session));
        }
    }
    if (root.contains(QLatin1String("include_connections")))
        s->includeConnections = toBool(root.value(QLatin1String("include_connections")),
                                       QStringLiteral("include_connections"));
    if (root.contains(QLatin1String("generate")))
        generateSessions(toObject(root.value(QLatin1String("generate")), QStringLiteral("generate")), s);
    if (root.contains(QLatin1String("faults")))
        s->faults = readFaults(toObject(root.value(QLatin1String("faults")), QStringLiteral("faults")));
    if (root.contains(QLatin1String("tls")))
        s->tls = toBool(root.value(QLatin1String("tls")), QStringLiteral("tls"));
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

QString generatedStatement(int index, int bytes, quint32 seed)
{
    static const QString pieces[] = {
        QStringLiteral("select o.order_id, o.amount from orders o where o.customer_id = 42 "),
        QStringLiteral("update 库存 set 数量 = 数量 - 1 where 商品编号 = 'A-1001' "),
        QStringLiteral("insert into audit_log(event, detail) values ('checkout', '订单已提交') "),
        QStringLiteral("delete from session_cache where expires < getdate() "),
        QStringLiteral("-- 月度报表 汇总\nselect sum(金额) from 销售明细 group by 地区 "),
    };
    QRandomGenerator random(seed + quint32(index) * 7919u);
    QString text = QStringLiteral("/* gen %1 */ ").arg(index);
    int used = int(text.toUtf8().size());
    while (used < bytes) {
        const QString &piece = pieces[random.bounded(5)];
        for (const QChar c : piece) {
            const int size = c.unicode() < 0x80 ? 1 : 3;
            if (used + size > bytes)
                return text;
            text += c;
            used += size;
        }
    }
    return text;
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
