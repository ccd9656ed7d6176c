#pragma once

#include "error.h"
#include "settings.h"

#include <QByteArray>
#include <optional>

// The FreeTDS configuration file one login uses, written from the settings: a
// [global] section only, so the typed address still reaches dbopen unchanged.
// With a CA file the library requires encryption, verifies the chain and checks the
// certificate against `host`; it reports only that the handshake failed, so the
// reason is read back from its error-level log, which the file turns on.
class ClientConfiguration
{
public:
    // Null, with `error` filled, when the settings ask for what the library cannot
    // do or name a CA file that cannot be read. `host` is the host as typed.
    [[nodiscard]] static std::optional<ClientConfiguration> prepare(const Settings &settings, const QString &host,
                                                                    Error *error);

    // For FREETDSCONF.
    [[nodiscard]] QByteArray path() const { return m_path; }

    // After a failed login: which certificate check failed, when one did.
    [[nodiscard]] std::optional<Error> certificateFailure() const;

private:
    QByteArray m_path;
    QString m_caFile;
    QString m_host;
    qint64 m_logStart = -1;   // -1: no certificate checks
};
