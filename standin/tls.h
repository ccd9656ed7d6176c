#pragma once

#include <QString>

#include <string>

struct ssl_st;
struct bio_st;
struct ssl_ctx_st;

namespace standin {

// Makes the TLS server context all connections share: from a PEM certificate (chain)
// and its key, or, with both paths empty, from an ephemeral key and a self-signed
// certificate for CN=localhost made in memory. False, with `error` filled, when the
// files do not load or do not match.
bool setUpTlsContext(const QString &certificateFile, const QString &keyFile, QString *error);
// The context set up above; null before.
ssl_ctx_st *standinTlsContext();

// One server-side TLS session over memory buffers: the caller moves the bytes between
// the socket (or the TDS packets that carry the handshake) and this object.
class TlsSession
{
public:
    TlsSession();
    ~TlsSession();
    TlsSession(const TlsSession &) = delete;
    TlsSession &operator=(const TlsSession &) = delete;

    [[nodiscard]] bool valid() const { return m_ssl != nullptr; }

    // Bytes that arrived from the peer.
    void feed(const std::string &bytes);
    // Bytes to send to the peer; empties the output buffer.
    [[nodiscard]] std::string takeOutput();

    enum HandshakeState { InProgress, Done, Failed };
    // Advances the handshake with what was fed; the reply is in takeOutput().
    HandshakeState handshake();

    // Decrypts the records fed so far and appends the plain text to `out`; false when
    // the peer sent something that is not valid TLS or closed the session.
    bool decrypt(std::string *out);
    // Encrypts `plain`; the records are in takeOutput().
    bool encrypt(const std::string &plain);

    // The protocol version agreed ("TLSv1.2"), for the log.
    [[nodiscard]] QString version() const;

private:
    ssl_st *m_ssl = nullptr;
    bio_st *m_in = nullptr;  // owned by m_ssl
    bio_st *m_out = nullptr; // owned by m_ssl
};

} // namespace standin
