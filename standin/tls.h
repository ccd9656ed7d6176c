#pragma once

#include <QString>

#include <string>

struct ssl_st;
struct bio_st;
struct ssl_ctx_st;

namespace standin {

// The stand-in's TLS server context: an ephemeral key and a self-signed certificate
// for CN=localhost, made in memory on first use and shared by all connections.
// Null, with `error` filled, when OpenSSL cannot make them.
ssl_ctx_st *standinTlsContext(QString *error = nullptr);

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
