#include "connection.h"

#include "requests.h"
#include "tls.h"

#include <chrono>

#include <unistd.h>

namespace standin {

namespace {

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
    if (m_catalogue.isDown())
        return;
    for (;;) {
        if (m_channel.readMessage(&type, &payload) != PacketChannel::Message)
            return;
        if (type == PacketPreLogin) {
            if (!(m_tls ? handshake(payload) : prelogin(payload)))
                return;
        } else if (type == PacketLogin7) {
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
        if (m_channel.readMessage(&type, &payload) != PacketChannel::Message || m_catalogue.isDown())
            return;
        if (type == PacketSqlBatch) {
            QString text;
            parseSqlBatch(payload, &text);
            serveBatch(text, QStringLiteral("batch"));
        } else if (type == PacketRpc) {
            serveRpc(payload);
        } else if (type == PacketAttention) {
            acknowledgeAttention(false);
        } else {
            return;
        }
    }
}

void Connection::log(const QString &kind, const QString &text, const QJsonObject &more)
{
    QJsonObject entry{{"connection", m_number}, {"kind", kind}, {"user", m_user}, {"database", m_database},
                      {"text", text}};
    for (auto it = more.begin(); it != more.end(); ++it)
        entry.insert(it.key(), it.value());
    m_log.write(entry);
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
    log(QStringLiteral("rpc"), text);
    m_catalogue.setLastBatch(m_spid, rpc.procedure);
    execute(command);
}

QString Connection::faultStep(const Command &command) const
{
    switch (command.kind) {
    case Command::Existence: return QStringLiteral("exists");
    case Command::Create: return QStringLiteral("create");
    case Command::Exec: return QStringLiteral("exec");
    case Command::Kill:
    case Command::GuardedKill: return QStringLiteral("kill");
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
            w.done(TokenDone, DoneError, CommandNone, 0);
            finish(w);
            return;
        }
    }
    switch (command.kind) {
    case Command::Empty:
    case Command::Set: {
        TokenWriter w;
        w.done(TokenDone, DoneFinal, CommandNone, 0);
        finish(w);
        return;
    }
    case Command::Existence: existence(command); return;
    case Command::Create: create(command); return;
    case Command::Exec: exec(command); return;
    case Command::SelectValue: selectValue(command); return;
    case Command::Permission: permission(command); return;
    case Command::Processes: processes(command); return;
    case Command::Use: use(command); return;
    case Command::Kill: kill(command); return;
    case Command::GuardedKill: guardedKill(command); return;
    case Command::Sessions: sessions(command); return;
    case Command::TranLocks: tranLocks(command); return;
    case Command::BlockingSample: blockingSample(); return;
    case Command::InputBuffers: inputBuffers(command); return;
    case Command::SyntaxError: break;
    }
    errorReply(102, 1, 15, QStringLiteral("Incorrect syntax near '%1'.").arg(command.near));
}

void Connection::errorReply(int number, int state, int severity, const QString &text)
{
    TokenWriter w;
    w.message(true, number, state, severity, text);
    w.done(TokenDone, DoneError, CommandNone, 0);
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
        if (r == PacketChannel::Message && type == PacketAttention) {
            if (m_catalogue.scenario().faults.ignoreAttention) {
                log(QStringLiteral("attention"), QStringLiteral("ignored"));
                m_channel.clearAttention();
                continue;
            }
            acknowledgeAttention(true);
            return false;
        }
    }
}

void Connection::acknowledgeAttention(bool interrupted)
{
    m_interrupted = m_interrupted || interrupted;
    log(QStringLiteral("attention"), QString());
    m_channel.clearAttention();
    if (interrupted && !m_channel.midMessage()) {
        // Nothing of the interrupted reply went out. Clients that read one reply
        // message per request before looking for the acknowledgement (tedious) need
        // that reply ended as a message of its own first.
        TokenWriter end;
        end.done(TokenDone, DoneFinal, CommandNone, 0);
        if (!m_channel.send(end.buffer(), true))
            return;
    }
    TokenWriter w;
    w.done(TokenDone, DoneAttention, CommandNone, 0);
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

void Connection::sendAndClose(TokenWriter &w)
{
    m_channel.send(w.buffer(), false);
    m_channel.close();
}

} // namespace standin
