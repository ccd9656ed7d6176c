#include "connection.h"

#include "requests.h"
#include "tls.h"

#include <QJsonObject>
#include <QRegularExpression>

#include <unistd.h>

namespace {

constexpr uint16_t selectCommand = 0xC1;
constexpr uint16_t execCommand = 0xE0;

QString quoted(const QString &s)
{
    return QLatin1Char('\'') + s + QLatin1Char('\'');
}

} // namespace

Connection::Connection(int fd, int number, Catalogue &catalogue, EventLog &log)
    : m_fd(fd), m_number(number), m_catalogue(catalogue), m_log(log), m_channel(fd)
{
}

Connection::~Connection()
{
    if (m_spid)
        m_catalogue.removeConnection(m_spid);
    ::close(m_fd);
}

void Connection::run()
{
    uint8_t type = 0;
    std::string payload;
    for (;;) {
        if (m_channel.readMessage(&type, &payload) != PacketChannel::Message)
            return;
        if (type == PacketChannel::PreLogin) {
            if (!(m_tls ? handshake(payload) : prelogin(payload)))
                return;
        } else if (type == PacketChannel::Login7) {
            // A client that agreed to TLS may not log in outside it.
            if (m_tls && !m_channel.tlsActive())
                return;
            if (m_tls && !m_fullTls)
                m_channel.setTls(nullptr);
            if (!login(payload))
                return;
            break;
        } else {
            return;
        }
    }
    while (!m_channel.closed()) {
        if (m_channel.readMessage(&type, &payload) != PacketChannel::Message)
            return;
        if (type == PacketChannel::SqlBatch) {
            QString text;
            parseSqlBatch(payload, &text);
            serveBatch(text, QStringLiteral("batch"));
        } else if (type == PacketChannel::Rpc) {
            serveRpc(payload);
        } else if (type == PacketChannel::Attention) {
            acknowledgeAttention(false);
        } else {
            return;
        }
    }
}

bool Connection::prelogin(const std::string &payload)
{
    if (!delay(m_catalogue.scenario().faults.delay("prelogin")))
        return false;
    uint8_t answer = EncryptNotSupported;
    if (m_catalogue.scenario().tls) {
        const uint8_t asked = preloginEncryption(payload);
        answer = asked == EncryptOn || asked == EncryptRequired ? EncryptOn
                 : asked == EncryptOff                          ? EncryptOff
                                                                : EncryptNotSupported;
    }
    if (answer != EncryptNotSupported) {
        m_tls = std::make_unique<TlsSession>();
        m_fullTls = answer == EncryptOn;
        if (!m_tls->valid())
            return false;
    }
    return m_channel.send(preloginReply(answer), true);
}

bool Connection::handshake(const std::string &payload)
{
    if (m_channel.tlsActive())
        return false;
    m_tls->feed(payload);
    const TlsSession::HandshakeState state = m_tls->handshake();
    const std::string reply = m_tls->takeOutput();
    if (!reply.empty() && !m_channel.sendMessage(PacketChannel::PreLogin, reply))
        return false;
    if (state == TlsSession::Done)
        m_channel.setTls(m_tls.get());
    return state != TlsSession::Failed;
}

bool Connection::login(const std::string &payload)
{
    LoginRequest request;
    if (!parseLogin7(payload, &request))
        return false;
    m_user = request.userName;
    const QString database = request.database.isEmpty() ? QStringLiteral("master") : request.database;
    m_log.write({{"connection", m_number},
                 {"kind", "login"},
                 {"user", request.userName},
                 {"database", database},
                 {"password", request.password.isEmpty() ? "(empty)" : "(given)"},
                 {"host", request.hostName},
                 {"program", request.appName},
                 {"encryption", !m_tls ? QStringLiteral("none")
                                : m_fullTls ? QStringLiteral("full %1").arg(m_tls->version())
                                            : QStringLiteral("login %1").arg(m_tls->version())},
                 {"text", QString()}});

    if (!delay(m_catalogue.scenario().faults.delay("login")))
        return false;

    const Scenario &scenario = m_catalogue.scenario();
    bool known = false;
    for (const Login &l : scenario.logins) {
        if (m_catalogue.sameName(l.user, request.userName) && l.password == request.password)
            known = true;
    }
    QString databaseName;
    for (const QString &name : scenario.databases) {
        if (m_catalogue.sameName(name, database))
            databaseName = name;
    }
    const QString failed = QStringLiteral("Login failed for user '%1'.").arg(request.userName);
    if (!known || databaseName.isEmpty()) {
        TokenWriter w;
        if (known)
            w.message(true, 4060, 1, 11,
                      QStringLiteral("Cannot open database \"%1\" requested by the login. The login failed.").arg(database));
        w.message(true, 18456, 1, 14, failed);
        w.done(TokenWriter::Done, TokenWriter::DoneError, 0, 0);
        m_channel.send(w.buffer(), true);
        m_channel.close();
        return false;
    }
    m_database = databaseName;

    Session session;
    session.kpid = int(request.clientPid % 32768);
    session.loginame = request.userName;
    session.loginTime = currentSqlDateTime();
    session.status = QStringLiteral("runnable");
    session.hostname = request.hostName;
    session.programName = request.appName;
    session.hostprocess = QString::number(request.clientPid);
    session.netAddress = request.clientId;
    session.dbid = scenario.databases.key(databaseName, 1);
    m_spid = m_catalogue.addConnection(session);

    const QString packetSize = QString::number(request.packetSize >= 512 && request.packetSize <= 32767
                                                   ? request.packetSize
                                                   : 4096);
    TokenWriter w;
    w.envChange(1, m_database, QString());
    w.message(false, 5701, 2, 0, QStringLiteral("Changed database context to '%1'.").arg(m_database));
    w.envChangeCollation(scenario.collation.bytes);
    w.envChange(2, QStringLiteral("us_english"), QString());
    w.message(false, 5703, 1, 0, QStringLiteral("Changed language setting to us_english."));
    w.loginAck(QStringLiteral("Microsoft SQL Server"));
    w.envChange(4, packetSize, packetSize);
    w.done(TokenWriter::Done, TokenWriter::DoneFinal, 0, 0);
    return m_channel.send(w.buffer(), true);
}

void Connection::serveBatch(const QString &text, const QString &kind)
{
    m_log.write({{"connection", m_number}, {"kind", kind}, {"user", m_user}, {"database", m_database}, {"text", text}});
    m_catalogue.setLastBatch(m_spid, text);
    execute(recogniseBatch(text));
}

void Connection::serveRpc(const std::string &payload)
{
    RpcRequest rpc;
    if (!parseRpc(payload, &rpc)) {
        errorReply(8009, 1, 16, QStringLiteral("The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream is incorrect."));
        return;
    }
    if (rpc.procedure.compare(QLatin1String("sp_executesql"), Qt::CaseInsensitive) == 0) {
        const QString text = rpc.parameters.empty() || !rpc.parameters.front().text
                                 ? QString()
                                 : *rpc.parameters.front().text;
        serveBatch(text, QStringLiteral("rpc"));
        return;
    }
    QString text = rpc.procedure;
    Command command;
    command.kind = Command::Exec;
    command.name = plainObjectName(rpc.procedure);
    for (const RpcParameter &p : rpc.parameters) {
        Command::Argument a;
        a.name = p.name;
        a.value = p.number ? QString::number(*p.number) : p.text ? quoted(*p.text) : QStringLiteral("null");
        text += QLatin1Char(' ') + (a.name.isEmpty() ? QString() : a.name + QStringLiteral(" = ")) + a.value;
        command.arguments.push_back(a);
    }
    m_log.write({{"connection", m_number}, {"kind", "rpc"}, {"user", m_user}, {"database", m_database}, {"text", text}});
    m_catalogue.setLastBatch(m_spid, rpc.procedure);
    execute(command);
}

QString Connection::faultStep(const Command &command) const
{
    switch (command.kind) {
    case Command::Existence: return QStringLiteral("exists");
    case Command::Create: return QStringLiteral("create");
    case Command::Exec: return QStringLiteral("exec");
    default: return QString();
    }
}

void Connection::execute(const Command &command)
{
    const Faults &faults = m_catalogue.scenario().faults;
    const QString step = faultStep(command);
    if (!step.isEmpty()) {
        if (!delay(faults.delay(step)))
            return;
        if (faults.errorOn == step) {
            TokenWriter w;
            w.message(true, faults.errorNumber, 1, 16, faults.errorText);
            for (const QString &text : faults.moreErrorTexts)
                w.message(true, faults.errorNumber, 1, 16, text);
            w.done(TokenWriter::Done, TokenWriter::DoneError, 0, 0);
            finish(w);
            return;
        }
    }
    switch (command.kind) {
    case Command::Empty:
    case Command::Set: {
        TokenWriter w;
        w.done(TokenWriter::Done, TokenWriter::DoneFinal, 0, 0);
        finish(w);
        return;
    }
    case Command::Existence: existence(command); return;
    case Command::Create: create(command); return;
    case Command::Exec: exec(command); return;
    case Command::SelectValue: selectValue(command); return;
    case Command::Use: use(command); return;
    case Command::SyntaxError: break;
    }
    errorReply(102, 1, 15, QStringLiteral("Incorrect syntax near '%1'.").arg(command.near));
}

void Connection::errorReply(int number, int state, int severity, const QString &text)
{
    TokenWriter w;
    w.message(true, number, state, severity, text);
    w.done(TokenWriter::Done, TokenWriter::DoneError, 0, 0);
    finish(w);
}

bool Connection::delay(int ms)
{
    if (ms <= 0)
        return true;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return true;
        uint8_t type = 0;
        std::string payload;
        const PacketChannel::ReadResult r = m_channel.readMessage(&type, &payload, int(left));
        if (r == PacketChannel::Closed)
            return false;
        if (r == PacketChannel::Message && type == PacketChannel::Attention) {
            acknowledgeAttention(true);
            return false;
        }
    }
}

void Connection::acknowledgeAttention(bool interrupted)
{
    m_log.write({{"connection", m_number}, {"kind", "attention"}, {"user", m_user}, {"database", m_database}, {"text", QString()}});
    m_channel.clearAttention();
    if (interrupted && !m_channel.midMessage()) {
        // Nothing of the interrupted reply went out. Clients that read one reply
        // message per request before looking for the acknowledgement (tedious) need
        // that reply ended as a message of its own first.
        TokenWriter end;
        end.done(TokenWriter::Done, TokenWriter::DoneFinal, 0, 0);
        if (!m_channel.send(end.buffer(), true))
            return;
    }
    TokenWriter w;
    w.done(TokenWriter::Done, TokenWriter::DoneAttention, 0, 0);
    m_channel.send(w.buffer(), true);
}

void Connection::finish(TokenWriter &w)
{
    if (!m_channel.send(w.buffer(), true) && m_channel.attentionSeen()) {
        m_channel.send(std::string(), false);
        acknowledgeAttention(true);
    }
}

bool Connection::flushSome(TokenWriter &w)
{
    if (w.size() < (1u << 18))
        return true;
    if (m_channel.sendFullPackets(&w.buffer()))
        return true;
    if (m_channel.attentionSeen())
        acknowledgeAttention(true);
    return false;
}

void Connection::existence(const Command &command)
{
    const bool cs = m_catalogue.collation().caseSensitive;
    const auto is = [&](const QString &spelt, const char *name) {
        return spelt.compare(QLatin1String(name), cs ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0;
    };
    TokenWriter w;
    bool failed = false;
    if (!is(command.table, "sysobjects")) {
        w.message(true, 208, 1, 16, QStringLiteral("Invalid object name '%1'.").arg(command.table));
        failed = true;
    } else {
        for (const QString &column : {command.selectColumn, command.whereColumns[0], command.whereColumns[1]}) {
            if (!is(column, "name") && !is(column, "type")) {
                w.message(true, 207, 1, 16, QStringLiteral("Invalid column name '%1'.").arg(column));
                failed = true;
            }
        }
    }
    if (failed) {
        w.done(TokenWriter::Done, TokenWriter::DoneError, selectCommand, 0);
        finish(w);
        return;
    }
    bool nameMatches = false;
    bool typeMatches = true;
    for (int i = 0; i < 2; ++i) {
        if (is(command.whereColumns[i], "type")) {
            typeMatches = typeMatches && m_catalogue.sameName(command.whereValues[i], QStringLiteral("P"));
        } else {
            nameMatches = m_catalogue.procedure(command.whereValues[i]).has_value();
        }
    }
    const bool found = nameMatches && typeMatches;
    const QString procedureName = is(command.whereColumns[0], "name") ? command.whereValues[0] : command.whereValues[1];
    Column column{command.selectColumn, Column::NVarChar, 128};
    if (is(command.selectColumn, "type"))
        column.length = 2;
    writeColumnMetadata(w, {column}, m_catalogue.collation().bytes);
    if (found) {
        const QString value = is(command.selectColumn, "type") ? QStringLiteral("P ") : procedureName;
        w.u8(0xD1);
        writeNVarCharValue(w, &value, column.length);
    }
    w.done(TokenWriter::Done, TokenWriter::DoneCount, selectCommand, found ? 1 : 0);
    finish(w);
}

void Connection::create(const Command &command)
{
    const Scenario &scenario = m_catalogue.scenario();
    if (!scenario.mayCreateProcedures) {
        errorReply(262, 1, 14, QStringLiteral("CREATE PROCEDURE permission denied in database '%1'.").arg(m_database));
        return;
    }
    Procedure procedure;
    if (m_catalogue.sameName(command.name, QStringLiteral("p_lockinfo"))) {
        static const QRegularExpression plainFlag(QStringLiteral("(?<![Nn])'死锁的进程'"));
        static const QRegularExpression textColumn(QStringLiteral(R"(EventInfo\s+(?:text|varchar)\b)"),
                                                   QRegularExpression::CaseInsensitiveOption);
        procedure.kind = Procedure::Standard;
        procedure.plainFlagLiterals = plainFlag.match(command.text).hasMatch();
        procedure.statementInCodePage = textColumn.match(command.text).hasMatch();
    } else {
        procedure.kind = Procedure::Empty;
    }
    if (!m_catalogue.createProcedure(command.name, procedure)) {
        errorReply(2714, 3, 16, QStringLiteral("There is already an object named '%1' in the database.").arg(command.name));
        return;
    }
    TokenWriter w;
    w.done(TokenWriter::Done, TokenWriter::DoneFinal, 0, 0);
    finish(w);
}

void Connection::exec(const Command &command)
{
    const std::optional<Procedure> procedure = m_catalogue.procedure(command.name);
    if (!procedure) {
        errorReply(2812, 62, 16, QStringLiteral("Could not find stored procedure '%1'.").arg(command.name));
        return;
    }
    const bool noResultSet = m_catalogue.scenario().faults.execReturnsNoResultSet;
    if (procedure->kind == Procedure::Foreign && !noResultSet) {
        runForeign(*procedure);
        return;
    }
    // Only the standard procedure's parameters are modelled; other procedures take any.
    static const std::vector<Command::Argument> none;
    const std::vector<Command::Argument> &arguments =
        procedure->kind == Procedure::Standard ? command.arguments : none;
    static const QString parameters[] = {QStringLiteral("@kill_lock_spid"), QStringLiteral("@show_spid_if_nolock")};
    int values[] = {0, 1};
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Command::Argument &a = arguments[i];
        int index = -1;
        if (a.name.isEmpty()) {
            if (i >= 2) {
                errorReply(8144, 2, 16, QStringLiteral("Procedure or function %1 has too many arguments specified.").arg(command.name));
                return;
            }
            index = int(i);
        } else {
            for (int p = 0; p < 2; ++p) {
                if (m_catalogue.sameName(a.name, parameters[p]))
                    index = p;
            }
            if (index < 0) {
                errorReply(8145, 2, 16, QStringLiteral("%1 is not a parameter for procedure %2.").arg(a.name, command.name));
                return;
            }
        }
        if (a.value.compare(QLatin1String("default"), Qt::CaseInsensitive) == 0)
            continue;
        bool ok = false;
        const qint64 v = a.value.toLongLong(&ok);
        values[index] = ok && v != 0 ? 1 : 0;
    }
    if (noResultSet || procedure->kind != Procedure::Standard) {
        TokenWriter w;
        w.returnStatus(0);
        w.done(TokenWriter::DoneProc, TokenWriter::DoneFinal, execCommand, 0);
        finish(w);
        return;
    }
    runStandard(*procedure, values[0] == 1, values[1] == 1);
}

void Connection::runStandard(const Procedure &procedure, bool kill, bool show)
{
    std::vector<Session> live;
    const std::vector<const Session *> table = m_catalogue.processTable(&live);
    std::vector<LockInfoRow> rows = computeLockInfo(table, show);
    const Scenario &scenario = m_catalogue.scenario();
    const int codePage = scenario.collation.codePage;
    const QString procName = QStringLiteral("p_lockinfo");

    TokenWriter w;
    if (rows.empty()) {
        w.returnStatus(0);
        w.done(TokenWriter::DoneProc, TokenWriter::DoneFinal, execCommand, 0);
        finish(w);
        return;
    }

    // The input buffers are read in id order; a session gone by then gets an error.
    std::vector<const LockInfoRow *> byId(rows.size());
    for (const LockInfoRow &row : rows)
        byId[std::size_t(row.id - 1)] = &row;
    for (const LockInfoRow *row : byId) {
        if (row->session->goneBeforeInputbuffer) {
            w.message(true, 7940, 1, 16, QStringLiteral("Invalid SPID %1 specified.").arg(row->session->spid), procName, 1);
            w.done(TokenWriter::DoneInProc, TokenWriter::DoneMore | TokenWriter::DoneError, 0, 0);
        }
        if (kill && row->flag == LockInfoRow::Head) {
            m_catalogue.kill(row->session->spid);
            m_log.write({{"connection", m_number}, {"kind", "kill"}, {"user", m_user}, {"database", m_database},
                         {"text", QStringLiteral("kill %1").arg(row->session->spid)}});
        }
    }

    int maxSpid = 0;
    for (const LockInfoRow &row : rows)
        maxSpid = std::max({maxSpid, row.session->spid, row.session->blocked});
    const Column::Type spidType = maxSpid > 32767 ? Column::Int : Column::SmallInt;
    const int spidBytes = spidType == Column::Int ? 4 : 2;
    const std::vector<Column> columns = {
        {QStringLiteral("id"), Column::Int, 0},
        {QStringLiteral("标志"), Column::NVarChar, 10},
        {QStringLiteral("进程ID"), spidType, 0},
        {QStringLiteral("线程ID"), Column::SmallInt, 0},
        {QStringLiteral("块进程ID"), spidType, 0},
        {QStringLiteral("数据库ID"), Column::SmallInt, 0},
        {QStringLiteral("数据库名"), Column::NVarChar, 128},
        {QStringLiteral("用户ID"), Column::SmallInt, 0},
        {QStringLiteral("用户名"), Column::NChar, 128},
        {QStringLiteral("累计CPU时间"), Column::Int, 0},
        {QStringLiteral("登陆时间"), Column::DateTime, 0},
        {QStringLiteral("打开事务数"), Column::SmallInt, 0},
        {QStringLiteral("进程状态"), Column::NChar, 30},
        {QStringLiteral("工作站名"), Column::NChar, 128},
        {QStringLiteral("应用程序名"), Column::NChar, 128},
        {QStringLiteral("工作站进程ID"), Column::NChar, 10},
        {QStringLiteral("域名"), Column::NChar, 128},
        {QStringLiteral("网卡地址"), Column::NChar, 12},
        {QStringLiteral("进程的SQL语句"), Column::NVarCharMax, 0},
    };
    writeColumnMetadata(w, columns, scenario.collation.bytes);

    QString flags[3];
    for (int f = 0; f < 3; ++f) {
        flags[f] = flagText(LockInfoRow::Flag(f));
        if (procedure.plainFlagLiterals)
            flags[f] = throughCodePage(flags[f], codePage);
    }
    const int disconnectAfter = scenario.faults.disconnectAfterRows;
    const RowFault &rowFault = scenario.faults.rows;
    int sent = 0;
    for (const LockInfoRow &row : rows) {
        if (rowFault.kind != RowFault::None && sent == rowFault.afterRows) {
            breakReply(w, rowFault, sent);
            return;
        }
        if (disconnectAfter >= 0 && sent >= disconnectAfter) {
            m_channel.send(w.buffer(), false);
            m_channel.close();
            return;
        }
        const Session &s = *row.session;
        w.u8(0xD1);
        writeIntValue(w, 4, row.id);
        writeNVarCharValue(w, &flags[row.flag], 10);
        writeIntValue(w, spidBytes, s.spid);
        writeIntValue(w, 2, s.kpid);
        writeIntValue(w, spidBytes, s.blocked);
        writeIntValue(w, 2, s.dbid);
        const auto db = scenario.databases.constFind(s.dbid);
        writeNVarCharValue(w, db == scenario.databases.cend() ? nullptr : &*db, 128);
        writeIntValue(w, 2, s.uid);
        writeNCharValue(w, &s.loginame, 128);
        writeIntValue(w, 4, s.cpu);
        writeDateTimeValue(w, s.loginTime);
        writeIntValue(w, 2, s.openTran);
        writeNCharValue(w, &s.status, 30);
        writeNCharValue(w, &s.hostname, 128);
        writeNCharValue(w, &s.programName, 128);
        writeNCharValue(w, &s.hostprocess, 10);
        writeNCharValue(w, &s.ntDomain, 128);
        writeNCharValue(w, &s.netAddress, 12);
        if (s.goneBeforeInputbuffer || !s.inputbuffer) {
            writeNVarCharMaxValue(w, nullptr);
        } else if (procedure.statementInCodePage) {
            const QString converted = throughCodePage(*s.inputbuffer, codePage);
            writeNVarCharMaxValue(w, &converted);
        } else {
            writeNVarCharMaxValue(w, &*s.inputbuffer);
        }
        ++sent;
        if (!flushSome(w))
            return;
    }
    if (rowFault.kind != RowFault::None && sent <= rowFault.afterRows) {
        breakReply(w, rowFault, sent);
        return;
    }
    w.done(TokenWriter::DoneInProc, TokenWriter::DoneMore | TokenWriter::DoneCount, selectCommand, uint64_t(rows.size()));
    w.returnStatus(0);
    w.done(TokenWriter::DoneProc, TokenWriter::DoneFinal, execCommand, 0);
    finish(w);
}

void Connection::runForeign(const Procedure &procedure)
{
    TokenWriter w;
    const int disconnectAfter = m_catalogue.scenario().faults.disconnectAfterRows;
    if (!procedure.columns.empty()) {
        writeColumnMetadata(w, procedure.columns, m_catalogue.collation().bytes);
        int sent = 0;
        for (const QJsonValue &rowValue : procedure.rows) {
            if (disconnectAfter >= 0 && sent >= disconnectAfter) {
                m_channel.send(w.buffer(), false);
                m_channel.close();
                return;
            }
            const QJsonArray row = rowValue.toArray();
            w.u8(0xD1);
            for (std::size_t i = 0; i < procedure.columns.size(); ++i)
                writeJsonValue(w, procedure.columns[i], row.at(qsizetype(i)));
            ++sent;
        }
        w.done(TokenWriter::DoneInProc, TokenWriter::DoneMore | TokenWriter::DoneCount, selectCommand,
               uint64_t(procedure.rows.size()));
    }
    w.returnStatus(0);
    w.done(TokenWriter::DoneProc, TokenWriter::DoneFinal, execCommand, 0);
    finish(w);
}

void Connection::selectValue(const Command &command)
{
    TokenWriter w;
    Column column{QString(), Column::NVarChar, 4000};
    QString text;
    qint64 number = 0;
    if (command.valueKind == QLatin1String("int")) {
        column.type = Column::Int;
        number = command.value.toLongLong();
    } else if (command.valueKind == QLatin1String("spid")) {
        column.type = Column::SmallInt;
        number = m_spid;
    } else if (command.valueKind == QLatin1String("version")) {
        text = QStringLiteral("Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64) (Morvane stand-in)");
    } else if (command.valueKind == QLatin1String("db_name")) {
        column.length = 128;
        text = m_database;
    } else {
        text = command.value;
    }
    writeColumnMetadata(w, {column}, m_catalogue.collation().bytes);
    w.u8(0xD1);
    if (column.type == Column::NVarChar)
        writeNVarCharValue(w, &text, column.length);
    else
        writeIntValue(w, column.type == Column::Int ? 4 : 2, number);
    w.done(TokenWriter::Done, TokenWriter::DoneCount, selectCommand, 1);
    finish(w);
}

void Connection::use(const Command &command)
{
    for (const QString &name : m_catalogue.scenario().databases) {
        if (m_catalogue.sameName(name, command.name)) {
            TokenWriter w;
            w.envChange(1, name, m_database);
            w.message(false, 5701, 1, 0, QStringLiteral("Changed database context to '%1'.").arg(name));
            w.done(TokenWriter::Done, TokenWriter::DoneFinal, 0, 0);
            m_database = name;
            finish(w);
            return;
        }
    }
    errorReply(911, 1, 16,
               QStringLiteral("Database '%1' does not exist. Make sure that the name is entered correctly.").arg(command.name));
}
