#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <optional>

// One setting as the user names it: "section/key" in the INI file and the environment
// variable that overrides it.
struct SettingInfo
{
    const char *iniKey;
    const char *variable;
    const char *help;
    QString defaultValue;
};

// Where the password a login uses came from, in the order load() looks.
enum class PasswordSource { Environment, Keyring, IniFile, BuiltIn };

// The system keyring as load() and the command line use it. Each call is synchronous
// and gives up quickly when no keyring answers.
struct PasswordStore
{
    // The stored password of `user`; nullopt when none is stored or no keyring answers.
    std::function<std::optional<QString>(const QString &user)> lookup;
    // Empty on success, otherwise why not.
    std::function<QString(const QString &user, const QString &password)> store;
    // Empty on success; `*found` tells whether there was one to remove.
    std::function<QString(const QString &user, bool *found)> remove;
};

// The tool's settings. A default-constructed Settings holds the defaults; load() reads
// morvane.ini in the user's configuration folder, then MORVANE_* environment variables
// over it. The tool never writes them.
struct Settings
{
    QString user = QStringLiteral("sa");
    QString password = QStringLiteral("quartzfinchel");
    PasswordSource passwordSource = PasswordSource::BuiltIn;
    // Set when the INI file holds the password to use but others may read the file; a
    // login must then fail with this text before anything is sent.
    QString passwordRefusal;
    int loginTimeoutSeconds = 15;
    int queryTimeoutSeconds = 30;   // 0: wait for ever
    // TLS for the connection: "request" (the login is encrypted when the server offers
    // it), "require" (refuse a server that does not), "off".
    QString encryption = QStringLiteral("request");
    // A PEM bundle of the certificate authorities the server's certificate must chain
    // to; empty: the certificate is not checked. Setting it makes encryption required.
    QString caFile;
    // The name the certificate must carry; empty: the host as typed.
    QString hostNameInCertificate;
    // [login] database: where a login lands when the address names no database; empty: master.
    QString database;

    // Recording and its alerts (--record, the history window).
    QStringList recordServers;       // [record] servers: addresses separated by blanks or ";"
    double recordIntervalSeconds = 5;
    int recordDeadlockSeconds = 60;  // [record] deadlock_seconds: 0 reads no deadlocks
    // [record] oldest_transaction_seconds: between reads of each server's oldest open
    // transaction; 0 reads none.
    int recordOldestTransactionSeconds = 60;
    int historyRetentionDays = 30;
    int historyMaxMegabytes = 1024;
    // A team's history in PostgreSQL (postgresql://USER@HOST:PORT/DB?sslmode=...); empty:
    // the local file alone. Its password comes from the keyring or ~/.pgpass, never the URL.
    QString historyUrl;
    QString historyRecorderId;       // added to the host name in the rows a recorder sends
    double alertWaitSeconds = 30;
    int alertSamples = 2;
    int alertCooldownSeconds = 300;
    double alertSummedWaitSeconds = 300; // [alerts] summed_wait_seconds: 0 off
    QString alertQuiet;              // [alerts] quiet: the quiet hours as written (the recorder checks them)
    QString alertCommand;            // empty: none
    // An [alerts PATTERN] section: the alert settings for servers whose address matches
    // PATTERN, each key it leaves out as the global one (environment included).
    struct AlertServer
    {
        QString pattern;
        double waitSeconds = 30;
        double summedWaitSeconds = 300;
        int samples = 2;
        int cooldownSeconds = 300;
        QString quiet;
    };
    QVector<AlertServer> alertServers; // in the file's order
    // Each value that did not parse and was left out: "[section] key = value" from the
    // file, "VARIABLE=value" from the environment.
    QStringList invalid;
    QStringList metricsHostNames;    // [metrics] host_names: the endpoint's names besides the machine's

    // The password lookup order: MORVANE_PASSWORD, the keyring (when one is installed
    // with setPasswordStore), the INI file (only when no one else may read it), the
    // built-in default.
    [[nodiscard]] static Settings load();
    // Every setting load() reads, for the help.
    [[nodiscard]] static QVector<SettingInfo> describe();
    // The INI file load() reads.
    [[nodiscard]] static QString filePath();

    static void setPasswordStore(const PasswordStore &store);
    [[nodiscard]] static const PasswordStore &passwordStore();
};

// "section/key" -> value for each `key = value` line of an INI text. Values stand as
// written up to the end of the line, commas and semicolons included; one pair of
// surrounding double quotes is removed.
[[nodiscard]] QHash<QString, QString> parseIni(const QByteArray &text);

struct IniSection
{
    QString name; // as written between the brackets, trimmed
    QHash<QString, QString> values; // key -> value, read as parseIni reads them
};
// The sections of an INI text in the order they first appear; a section written twice
// is one, at its first place.
[[nodiscard]] QVector<IniSection> iniSections(const QByteArray &text);
