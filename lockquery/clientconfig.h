#pragma once

#include "address.h"
#include "error.h"
#include "settings.h"

#include <QByteArray>
#include <functional>
#include <memory>
#include <optional>

// The FreeTDS configuration the tool's logins use: one file in a folder of the tool's
// own, holding a section for every server name the tool hands to dbopen, with the host,
// the port or instance, the encryption level and the certificate checks. FreeTDS stops
// looking for configuration at the first file that has a section for that name, so no
// freetds.conf of the user or the system, and no FreeTDS variable, has a say.
//
// With a CA file the library verifies the chain and checks the certificate against the
// host as typed; it reports only that the handshake failed. Logins run side by side, none
// of them logging; after one with certificate checks has failed, a second, diagnosing
// attempt to that server reads the reason back from the library's error-level log. The
// log is one per process: while a diagnosing attempt runs, no other login does, and what
// the log gained meanwhile is that attempt's.
// Whether `host` is an Azure SQL gateway's name (Azure SQL Database and managed instances).
[[nodiscard]] bool isAzureSqlHost(const QString &host);

class ClientConfiguration
{
public:
    // Once per process, before any thread other than the main one starts: removes
    // FreeTDS's variables from the environment, makes the folder and points the library
    // at the file. Removing the folder is registered for the process's exit.
    static void prepareProcess();
    // The folder, or empty when it could not be made.
    [[nodiscard]] static QString folder();
    // Removes the folder and everything in it; no login can start afterwards.
    static void removeFiles();
    // As removeFiles(), from a signal handler: only async-signal-safe calls.
    static void removeFilesInSignalHandler();

    ~ClientConfiguration();
    ClientConfiguration(const ClientConfiguration &) = delete;
    ClientConfiguration &operator=(const ClientConfiguration &) = delete;

    // The section for one login, written to the file; it stays as written while the
    // returned object lives. An Azure SQL host (*.database.windows.net and the national
    // clouds' names) is always encrypted, its certificate checked against `ca_file` or
    // else the system's authorities. Null, with `error` filled, when the settings ask for what
    // the library cannot do, name a CA file that cannot be read, or the file cannot be
    // written.
    [[nodiscard]] static std::unique_ptr<ClientConfiguration> acquire(const Settings &settings,
                                                                      const ServerAddress &address, Error *error);

    // The name to hand to dbopen: the section's.
    [[nodiscard]] QByteArray serverName() const { return m_name; }
    [[nodiscard]] bool checksCertificate() const { return !m_caFile.isEmpty(); }

    // Around dbopen. Waits only for a diagnosing attempt to finish, giving up when `stop`
    // says so: false then.
    [[nodiscard]] bool beginLogin(const std::function<bool()> &stop);
    void endLogin();

    // Around the second dbopen after a failed login with certificate checks: the section
    // then logs the library's errors, and this attempt runs alone. False when `stop`
    // said so or the section could not be written.
    [[nodiscard]] bool beginDiagnosis(const std::function<bool()> &stop);
    void endDiagnosis();

    // After a failed diagnosing attempt: which certificate check failed, when one did.
    [[nodiscard]] std::optional<Error> certificateFailure() const;

private:
    ClientConfiguration() = default;

    QByteArray m_name;
    QString m_caFile;
    QString m_host;
    QByteArray m_body;
    bool m_exclusive = false;
    bool m_inLogin = false;
    qint64 m_logStart = -1;
    qint64 m_logEnd = -1;
};
