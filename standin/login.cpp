/*
 * Handles a client's steps before its first batch. prelogin chooses the encryption answer and
 * creates the TLS session. handshake relays TLS records inside prelogin packets until the TLS
 * session completes. login checks the credentials and the database against the scenario, registers
 * a session, and replies with environment changes and a login acknowledgement. handshake uses the
 * TLS session that prelogin creates, so prelogin must come first.
 */
#include "connection.h"

#include "requests.h"
#include "tls.h"

namespace standin {

bool Connection::prelogin(const std::string &payload)
{
    // A scripted fault can delay the reply; when delay returns false, prelogin returns false at
    // once.
    if (!delay(m_catalogue.scenario().faults.delay("prelogin")))
        return false;
    uint8_t answer = EncryptNotSupported;
    if (m_catalogue.scenario().tls) {
        const uint8_t asked = preloginEncryption(payload);
        // A client asking On or Required gets On, meaning full TLS. Off gets Off, which still sets
        // up TLS but not full TLS. Anything else gets not supported, and so does every client when
        // scenario.tls is unset.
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
    // Once the channel carries TLS, another wrapped handshake record fails the step.
    if (m_channel.tlsActive())
        return false;
    m_tls->feed(payload);
    const TlsSession::HandshakeState state = m_tls->handshake();
    const std::string reply = m_tls->takeOutput();
    // TLS output goes back wrapped in prelogin packets. The channel switches to TLS only after
    // Done, so the final handshake flight is still sent wrapped.
    if (!reply.empty() && !m_channel.sendMessage(PacketPreLogin, reply))
        return false;
    if (state == TlsSession::Done)
        m_channel.setTls(m_tls.get());
    return state != TlsSession::Failed;
}

QString Connection::encryptionText() const
{
    // Gives none, or full or login followed by the TLS version, for the login log entry.
    if (!m_tls)
        return QStringLiteral("none");
    return (m_fullTls ? QStringLiteral("full %1") : QStringLiteral("login %1")).arg(m_tls->version());
}

bool Connection::login(const std::string &payload)
{
    LoginRequest request;
    if (!parseLogin7(payload, &request))
        return false;
    m_user = request.userName;
    // An empty requested database means master.
    const QString database = request.database.isEmpty() ? QStringLiteral("master") : request.database;
    log(QStringLiteral("login"), QString(),
        {{"database", database},
         {"password", request.password.isEmpty() ? "(empty)" : "(given)"},
         {"host", request.hostName},
         {"server", request.serverName},
         {"program", request.appName},
         {"encryption", encryptionText()}});

    if (!delay(m_catalogue.scenario().faults.delay("login")))
        return false;

    const Scenario &scenario = m_catalogue.scenario();
    bool known = false;
    // The loop does not stop at a match: with duplicate entries the last matching login sets the
    // rights. m_viewServerPerformanceState is assigned only on major version 16 and later.
    for (const Login &l : scenario.logins) {
        if (m_catalogue.sameName(l.user, request.userName) && l.password == request.password) {
            known = true;
            // On 2022 VIEW SERVER STATE covers the narrower right, and either one shows
            // every session.
            const bool is2022 = scenario.server.majorVersion >= 16;
            if (is2022)
                m_viewServerPerformanceState = (l.viewServerState || l.viewServerPerformanceState) ? 1 : 0;
            m_viewServerState = l.viewServerState || (is2022 && l.viewServerPerformanceState);
            m_canKill = l.canKill;
            m_seesProcedure = l.seesProcedure;
            m_viewAnyDatabase = l.viewAnyDatabase;
            m_viewDatabaseState = l.viewDatabaseState;
        }
    }
    QString databaseName;
    // The name is taken as the scenario spells it, the last match winning, so the reply carries
    // the stored spelling.
    for (const QString &name : scenario.databases) {
        if (m_catalogue.sameName(name, database))
            databaseName = name;
    }
    // A wrong user or password gets only error 18456; a known login with an unknown database gets
    // 4060 first. Both then end with a DONE error and a closed channel.
    if (!known || databaseName.isEmpty()) {
        TokenWriter w;
        if (known)
            w.message(true, 4060, 1, 11,
                      QStringLiteral("Cannot open database \"%1\" requested by the login. The login failed.").arg(database));
        w.message(true, 18456, 1, 14, QStringLiteral("Login failed for user '%1'.").arg(request.userName));
        w.done(TokenDone, DoneError, CommandNone, 0);
        m_channel.send(w.buffer(), true);
        m_channel.close();
        return false;
    }
    m_database = databaseName;

    Session session;
    // kpid wraps the client pid into 0..32767 for its two-byte column, so 40000 gives 7232;
    // hostprocess keeps the full number.
    session.kpid = int(request.clientPid % 32768);
    session.loginame = request.userName;
    session.loginTime = currentSqlDateTime();
    session.status = QStringLiteral("runnable");
    session.hostname = request.hostName;
    session.programName = request.appName;
    session.hostprocess = QString::number(request.clientPid);
    session.netAddress = request.clientId;
    // The database id is its key in the scenario's map, or 1 when not found.
    session.dbid = scenario.databases.key(databaseName, 1);
    session.lastBatch = session.loginTime;
    m_spid = m_catalogue.addConnection(session, m_fd);

    // As SQL Server: the client's size when it lies in 512..32767, else the default.
    const uint32_t negotiated = request.packetSize >= 512 && request.packetSize <= 32767 ? request.packetSize : 4096;
    const QString packetSize = QString::number(negotiated);
    TokenWriter w;
    w.envChange(EnvDatabase, m_database, QString());
    w.message(false, 5701, 2, 0, QStringLiteral("Changed database context to '%1'.").arg(m_database));
    w.envChangeCollation(scenario.collation.bytes);
    w.envChange(EnvLanguage, QStringLiteral("us_english"), QString());
    w.message(false, 5703, 1, 0, QStringLiteral("Changed language setting to us_english."));
    w.loginAck(QStringLiteral("Microsoft SQL Server"));
    w.envChange(EnvPacketSize, packetSize, packetSize);
    w.done(TokenDone, DoneFinal, CommandNone, 0);
    const bool sent = m_channel.send(w.buffer(), true);
    // The negotiated size takes effect only after this reply, which goes out under the old size;
    // it is set even when the send failed.
    m_channel.setPacketSize(negotiated);
    return sent;
}

} // namespace standin
