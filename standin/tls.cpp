/*
 * Keeps one process-wide OpenSSL server context and wraps each connection's TLS in a session over
 * memory buffers. setUpTlsContext must run before any TlsSession is made, because a session built
 * without a context stays invalid. The caller feeds the peer's bytes in and calls handshake until
 * it returns Done, then uses decrypt and encrypt. After each of these calls it sends whatever
 * takeOutput returns.
 */
#include "tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QFile>

namespace standin {

namespace {

// Takes the oldest queued OpenSSL error, which removes it from the thread's queue, and prefixes it
// with the step that failed.
QString lastOpenSslError(const char *step)
{
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return QStringLiteral("TLS: %1: %2").arg(QLatin1String(step), QString::fromLatin1(text));
}

// With TDS 7.x SQL Server negotiates at most TLS 1.2; that also keeps the handshake
// free of messages after its end (no session tickets either).
void limitProtocol(SSL_CTX *ctx)
{
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
}

SSL_CTX *makeContext(QString *error)
{
    // Each call makes a fresh P-256 key, so the certificate differs from call to call.
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    bool ok = key && cert && ctx;
    if (ok) {
        // Version value 2 means X.509 v3. The certificate is valid from an hour before now to a
        // day after, and its issuer equals its subject, which makes it self-signed.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, name);
        // The && chain stops at the first failure and leaves the later steps undone.
        ok = X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0
             && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    }
    if (ok)
        limitProtocol(ctx);
    else if (error)
        *error = lastOpenSslError("cannot make the certificate");
    // The context holds its own references after a successful use, so the local ones are dropped
    // on both paths; the free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

} // namespace

// Written only by setUpTlsContext; sessions read it through standinTlsContext.
SSL_CTX *g_context = nullptr;

bool setUpTlsContext(const QString &certificateFile, const QString &keyFile, QString *error)
{
    // Both paths empty selects the in-memory certificate. A single empty path takes the file route
    // and fails to load.
    if (certificateFile.isEmpty() && keyFile.isEmpty()) {
        g_context = makeContext(error);
        return g_context != nullptr;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    const QByteArray cert = QFile::encodeName(certificateFile);
    const QByteArray key = QFile::encodeName(keyFile);
    // The chained conditional runs each step only if the ones before it succeeded and names the
    // first that failed, or gives null when all passed.
    const char *step = !ctx ? "cannot make the context"
                       : SSL_CTX_use_certificate_chain_file(ctx, cert.constData()) != 1
                           ? "cannot load the certificate"
                       : SSL_CTX_use_PrivateKey_file(ctx, key.constData(), SSL_FILETYPE_PEM) != 1
                           ? "cannot load the key"
                       : SSL_CTX_check_private_key(ctx) != 1 ? "the key does not match the certificate"
                                                              : nullptr;
    // On failure g_context keeps its earlier value; SSL_CTX_free accepts the null of a context
    // that was never made.
    if (step) {
        *error = lastOpenSslError(step);
        SSL_CTX_free(ctx);
        return false;
    }
    limitProtocol(ctx);
    g_context = ctx;
    return true;
}

SSL_CTX *standinTlsContext()
{
    return g_context;
}

TlsSession::TlsSession()
{
    SSL_CTX *ctx = standinTlsContext();
    if (!ctx)
        return;
    m_ssl = SSL_new(ctx);
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    if (!m_ssl || !m_in || !m_out) {
        SSL_free(m_ssl);
        BIO_free(m_in);
        BIO_free(m_out);
        m_ssl = nullptr;
        return;
    }
    // An empty input buffer then signals retry rather than end of file, so OpenSSL reports
    // WANT_READ instead of treating the peer as closed.
    BIO_set_mem_eof_return(m_in, -1);
    // From here the SSL object owns both buffers and frees them with itself.
    SSL_set_bio(m_ssl, m_in, m_out);
    // Server role: the handshake waits for the client's hello.
    SSL_set_accept_state(m_ssl);
}

TlsSession::~TlsSession()
{
    SSL_free(m_ssl);
}

void TlsSession::feed(const std::string &bytes)
{
    if (!bytes.empty())
        BIO_write(m_in, bytes.data(), int(bytes.size()));
}

std::string TlsSession::takeOutput()
{
    std::string out;
    char buf[16384];
    int n = 0;
    // Drains the output buffer in 16 KiB chunks until it is empty.
    while ((n = BIO_read(m_out, buf, sizeof buf)) > 0)
        out.append(buf, std::size_t(n));
    return out;
}

TlsSession::HandshakeState TlsSession::handshake()
{
    const int r = SSL_do_handshake(m_ssl);
    if (r == 1)
        return Done;
    const int e = SSL_get_error(m_ssl, r);
    ERR_clear_error();
    // Clearing the queue keeps this session's errors out of a later lastOpenSslError. WANT_READ or
    // WANT_WRITE means: send takeOutput, feed more bytes and call again.
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? InProgress : Failed;
}

bool TlsSession::decrypt(std::string *out)
{
    char buf[16384];
    // Reads until the fed records are used up; text already appended stays in out even when false
    // is returned.
    for (;;) {
        const int n = SSL_read(m_ssl, buf, sizeof buf);
        if (n > 0) {
            out->append(buf, std::size_t(n));
            continue;
        }
        const int e = SSL_get_error(m_ssl, n);
        ERR_clear_error();
        // Only running out of input counts as success; a close notify or a protocol error gives
        // false.
        return e == SSL_ERROR_WANT_READ;
    }
}

bool TlsSession::encrypt(const std::string &plain)
{
    std::size_t at = 0;
    // SSL_write may take only part of the text, so the loop resumes at the first byte not yet
    // written.
    while (at < plain.size()) {
        const int n = SSL_write(m_ssl, plain.data() + at, int(plain.size() - at));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        at += std::size_t(n);
    }
    return true;
}

QString TlsSession::version() const
{
    return QString::fromLatin1(SSL_get_version(m_ssl));
}

} // namespace standin
