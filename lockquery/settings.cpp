#include "settings.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSettings>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each reader takes a value that parses and returns false, leaving the setting, for one
// that does not.
bool readEncryption(const QString &value, QString *target)
{
    const QString level = value.trimmed().toLower();
    if (level != QLatin1String("request") && level != QLatin1String("require") && level != QLatin1String("off"))
        return false;
    *target = level;
    return true;
}

bool readTimeout(const QString &value, int *target)
{
    bool ok = false;
    const int seconds = value.trimmed().toInt(&ok);
    if (!ok || seconds < 0)
        return false;
    *target = seconds;
    return true;
}

bool readNumber(const QString &value, double min, double max, double *target)
{
    bool ok = false;
    const double v = value.trimmed().toDouble(&ok);
    if (!ok || v < min || v > max)
        return false;
    *target = v;
    return true;
}

bool readWhole(const QString &value, int min, int max, int *target)
{
    bool ok = false;
    const int v = value.trimmed().toInt(&ok);
    if (!ok || v < min || v > max)
        return false;
    *target = v;
    return true;
}

struct Key
{
    const char *iniKey;
    const char *variable;
    const char *help;
    // False when the value does not parse (the setting stays as it was).
    bool (*read)(const QString &value, Settings *settings);
    // The value as the help shows it; the password never shows.
    QString (*shown)(const Settings &settings);
};

const char passwordKey[] = "login/password";
const char passwordVariable[] = "MORVANE_PASSWORD";

// Every setting, in the order the help lists them; values that do not parse leave the
// setting as it was and are listed in Settings::invalid.
const Key keys[] = {
    {"login/user", "MORVANE_USER", "the login name",
     [](const QString &v, Settings *s) { s->user = v; return true; },
     [](const Settings &s) { return s.user; }},
    {passwordKey, passwordVariable,
     "its password; the system keyring (--set-password) comes before the file,\n"
     "      whose password is used only while the file's mode is 600",
     [](const QString &v, Settings *s) { s->password = v; return true; },
     [](const Settings &) { return QStringLiteral("the built-in one"); }},
    {"login/encryption", "MORVANE_ENCRYPTION",
     "TLS: request (when the server offers it), require or off",
     [](const QString &v, Settings *s) { return readEncryption(v, &s->encryption); },
     [](const Settings &s) { return s.encryption; }},
    {"login/ca_file", "MORVANE_CA_FILE",
     "PEM certificate authorities the server's certificate must chain to;\n"
     "      when set, encryption is required and the certificate's name and dates are checked",
     [](const QString &v, Settings *s) { s->caFile = v.trimmed(); return true; },
     [](const Settings &) { return QStringLiteral("none (no check)"); }},
    {"login/host_name_in_certificate", "MORVANE_HOST_NAME_IN_CERTIFICATE",
     "the name the server's certificate must carry (with ca_file)",
     [](const QString &v, Settings *s) { s->hostNameInCertificate = v.trimmed(); return true; },
     [](const Settings &) { return QStringLiteral("the host as typed"); }},
    {"login/database", "MORVANE_DATABASE",
     "the database to log in to when an address names none (HOST[,PORT]/DATABASE names one);\n"
     "      on Azure SQL Database the sessions of that database are read",
     [](const QString &v, Settings *s) { s->database = v.trimmed(); return true; },
     [](const Settings &) { return QStringLiteral("master"); }},
    {"timeouts/login", "MORVANE_LOGIN_TIMEOUT", "seconds to wait for the login",
     [](const QString &v, Settings *s) { return readTimeout(v, &s->loginTimeoutSeconds); },
     [](const Settings &s) { return QString::number(s.loginTimeoutSeconds); }},
    {"timeouts/query", "MORVANE_QUERY_TIMEOUT", "seconds to wait for each statement (0: for ever)",
     [](const QString &v, Settings *s) { return readTimeout(v, &s->queryTimeoutSeconds); },
     [](const Settings &s) { return QString::number(s.queryTimeoutSeconds); }},
    {"record/servers", "MORVANE_RECORD_SERVERS",
     "the servers the recorder's user unit samples, separated by blanks or \";\"",
     [](const QString &v, Settings *s) {
         s->recordServers = v.split(QRegularExpression(QStringLiteral("[\\s;]+")), Qt::SkipEmptyParts);
         return true;
     },
     [](const Settings &) { return QStringLiteral("none"); }},
    {"record/interval", "MORVANE_RECORD_INTERVAL", "seconds between samples when recording (1 to 3600)",
     [](const QString &v, Settings *s) { return readNumber(v, 1, 3600, &s->recordIntervalSeconds); },
     [](const Settings &s) { return QString::number(s.recordIntervalSeconds); }},
    {"record/deadlock_seconds", "MORVANE_RECORD_DEADLOCK_SECONDS",
     "seconds between the recorder's reads of each server's system_health deadlocks and long lock waits "
     "(the first at start; 0: none)",
     [](const QString &v, Settings *s) { return readWhole(v, 0, 86400, &s->recordDeadlockSeconds); },
     [](const Settings &s) { return QString::number(s.recordDeadlockSeconds); }},
    {"record/oldest_transaction_seconds", "MORVANE_RECORD_OLDEST_TRANSACTION_SECONDS",
     "seconds between the recorder's reads of the age of each server's oldest open transaction "
     "(the first at start; 0: none)",
     [](const QString &v, Settings *s) { return readWhole(v, 0, 86400, &s->recordOldestTransactionSeconds); },
     [](const Settings &s) { return QString::number(s.recordOldestTransactionSeconds); }},
    {"history/retention_days", "MORVANE_HISTORY_RETENTION_DAYS", "days the blocking history is kept",
     [](const QString &v, Settings *s) { return readWhole(v, 1, 36500, &s->historyRetentionDays); },
     [](const Settings &s) { return QString::number(s.historyRetentionDays); }},
    {"history/max_megabytes", "MORVANE_HISTORY_MAX_MEGABYTES",
     "megabytes the blocking history file is kept under, the oldest incidents removed first",
     [](const QString &v, Settings *s) { return readWhole(v, 1, 1048576, &s->historyMaxMegabytes); },
     [](const Settings &s) { return QString::number(s.historyMaxMegabytes); }},
    {"history/url", "MORVANE_HISTORY_URL",
     "a team's history in PostgreSQL, postgresql://USER@HOST:PORT/DB?sslmode=verify-full (as --history-url):"
     " recorders send to it, --history and the window read it",
     [](const QString &v, Settings *s) { s->historyUrl = v.trimmed(); return true; },
     [](const Settings &s) { return s.historyUrl.isEmpty() ? QStringLiteral("none") : s.historyUrl; }},
    {"history/recorder_id", "MORVANE_HISTORY_RECORDER_ID",
     "added to the host name as the recorder's id in the team's history",
     [](const QString &v, Settings *s) { s->historyRecorderId = v.trimmed(); return true; },
     [](const Settings &) { return QStringLiteral("none"); }},
    {"alerts/wait_seconds", "MORVANE_ALERT_WAIT_SECONDS", "an alert when the longest blocked wait reaches this",
     [](const QString &v, Settings *s) { return readNumber(v, 0, 86400, &s->alertWaitSeconds); },
     [](const Settings &s) { return QString::number(s.alertWaitSeconds); }},
    {"alerts/samples", "MORVANE_ALERT_SAMPLES", "how many consecutive samples must reach it",
     [](const QString &v, Settings *s) { return readWhole(v, 1, 10000, &s->alertSamples); },
     [](const Settings &s) { return QString::number(s.alertSamples); }},
    {"alerts/cooldown_seconds", "MORVANE_ALERT_COOLDOWN_SECONDS", "no new alert for a server this long after one",
     [](const QString &v, Settings *s) { return readWhole(v, 0, 86400 * 7, &s->alertCooldownSeconds); },
     [](const Settings &s) { return QString::number(s.alertCooldownSeconds); }},
    {"alerts/summed_wait_seconds", "MORVANE_ALERT_SUMMED_WAIT_SECONDS",
     "an alert also when the blocked waits of one chain add up to this (0: off)",
     [](const QString &v, Settings *s) { return readNumber(v, 0, 86400 * 365, &s->alertSummedWaitSeconds); },
     [](const Settings &s) { return QString::number(s.alertSummedWaitSeconds); }},
    {"alerts/quiet", "MORVANE_ALERT_QUIET",
     "weekly quiet hours, local time, when incidents are recorded but not alerted,\n"
     "      e.g. \"Sun 01:00-05:00; Mon-Fri 12:00-12:30\" (a window may cross midnight)",
     [](const QString &v, Settings *s) { s->alertQuiet = v.trimmed(); return true; },
     [](const Settings &) { return QStringLiteral("none"); }},
    {"alerts/command", "MORVANE_ALERT_COMMAND",
     "a program run (no shell) with each alert's incident JSON on stdin, as --alert-command",
     [](const QString &v, Settings *s) { s->alertCommand = v.trimmed(); return true; },
     [](const Settings &) { return QStringLiteral("none"); }},
    {"metrics/host_names", "MORVANE_METRICS_HOST_NAMES",
     "names, besides its IP addresses and this machine's host name, that the metrics endpoint\n"
     "      answers to in a request's Host (others get 421), separated by blanks or \";\"",
     [](const QString &v, Settings *s) {
         s->metricsHostNames = v.split(QRegularExpression(QStringLiteral("[\\s;]+")), Qt::SkipEmptyParts);
         return true;
     },
     [](const Settings &) { return QStringLiteral("none"); }},
};

PasswordStore &installedStore()
{
    static PasswordStore store;
    return store;
}

// The INI file's text, and whether the file it was read from is the user's own and no
// one else may read or write it. Mode and owner come from the descriptor the text is
// read through, so a file swapped after the check cannot lend its password.
struct IniFile
{
    QByteArray text;
    bool ownerOnly = false;
    bool othersOwn = false; // a file of another user
};

IniFile readIniFile(const QString &path)
{
    IniFile ini;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ini;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ini.othersOwn = st.st_uid != ::geteuid();
        ini.ownerOnly = !ini.othersOwn && (st.st_mode & 077) == 0;
        QFile file;
        if (file.open(fd, QIODevice::ReadOnly))
            ini.text = file.readAll();
    }
    ::close(fd);
    return ini;
}

// Calls `take(section, key, value)` for each `key = value` line of an INI text, in order.
template<typename Take>
void readIni(const QByteArray &text, Take take)
{
    QString section;
    for (const QByteArray &rawLine : text.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2).trimmed();
            take(section, QString(), QString());
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        QString value = line.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        take(section, line.left(equals).trimmed(), value);
    }
}

// The pattern of an "[alerts PATTERN]" section; empty for any other section.
QString alertSectionPattern(const QString &section)
{
    const QLatin1String alerts("alerts");
    if (!section.startsWith(alerts) || section.size() <= alerts.size() || !section.at(alerts.size()).isSpace())
        return QString();
    return section.mid(alerts.size()).trimmed();
}

} // namespace

QHash<QString, QString> parseIni(const QByteArray &text)
{
    QHash<QString, QString> values;
    readIni(text, [&](const QString &section, const QString &key, const QString &value) {
        if (!key.isEmpty())
            values.insert(section + QLatin1Char('/') + key, value);
    });
    return values;
}

QVector<IniSection> iniSections(const QByteArray &text)
{
    QVector<IniSection> sections;
    QHash<QString, int> index;
    readIni(text, [&](const QString &section, const QString &key, const QString &value) {
        auto it = index.constFind(section);
        if (it == index.constEnd()) {
            it = index.insert(section, int(sections.size()));
            sections.append({section, {}});
        }
        if (!key.isEmpty())
            sections[*it].values.insert(key, value);
    });
    return sections;
}

Settings Settings::load()
{
    Settings s;
    const QString path = filePath();
    const IniFile iniFile = readIniFile(path);
    const QHash<QString, QString> ini = parseIni(iniFile.text);
    const auto invalid = [&s](const QString &where, const QString &name, const QString &value) {
        s.invalid << QStringLiteral("[%1] %2 = %3").arg(where, name, value);
    };
    for (const Key &key : keys) {
        const auto it = ini.constFind(QLatin1String(key.iniKey));
        if (it != ini.constEnd() && !key.read(*it, &s)) {
            const QString name = QString::fromLatin1(key.iniKey);
            invalid(name.section(QLatin1Char('/'), 0, 0), name.section(QLatin1Char('/'), 1), *it);
        }
    }
    if (ini.contains(QLatin1String(passwordKey))) {
        s.passwordSource = PasswordSource::IniFile;
        if (iniFile.othersOwn) {
            s.password = Settings().password;
            s.passwordRefusal = QStringLiteral(
                "The password in %1 is not used: the file belongs to another user. "
                "Make it yours alone with: chown $(id -u) %1 && chmod 600 %1")
                                    .arg(path);
        } else if (!iniFile.ownerOnly) {
            s.password = Settings().password;
            s.passwordRefusal = QStringLiteral(
                "The password in %1 is not used: others may read that file. "
                "Make it yours alone with: chmod 600 %1")
                                    .arg(path);
        }
    }
    for (const Key &key : keys)
        if (qEnvironmentVariableIsSet(key.variable) && !key.read(qEnvironmentVariable(key.variable), &s))
            s.invalid << QStringLiteral("%1=%2").arg(QLatin1String(key.variable), qEnvironmentVariable(key.variable));

    if (qEnvironmentVariableIsSet(passwordVariable)) {
        s.passwordSource = PasswordSource::Environment;
    } else if (installedStore().lookup) {
        if (const std::optional<QString> stored = installedStore().lookup(s.user)) {
            s.password = *stored;
            s.passwordSource = PasswordSource::Keyring;
        }
    }
    if (s.passwordSource != PasswordSource::IniFile)
        s.passwordRefusal.clear();

    // Per-server alert sections: the global alert settings, environment included, with
    // the section's own keys over them.
    for (const IniSection &section : iniSections(iniFile.text)) {
        const QString pattern = alertSectionPattern(section.name);
        if (pattern.isEmpty())
            continue;
        Settings own = s;
        for (const Key &key : keys) {
            const QString name = QString::fromLatin1(key.iniKey);
            if (!name.startsWith(QLatin1String("alerts/")) || name == QLatin1String("alerts/command"))
                continue;
            const QString ownKey = name.mid(name.indexOf(QLatin1Char('/')) + 1);
            const auto it = section.values.constFind(ownKey);
            if (it != section.values.constEnd() && !key.read(*it, &own))
                invalid(section.name, ownKey, *it);
        }
        s.alertServers.append({pattern, own.alertWaitSeconds, own.alertSummedWaitSeconds, own.alertSamples,
                               own.alertCooldownSeconds, own.alertQuiet});
    }
    return s;
}

QVector<SettingInfo> Settings::describe()
{
    const Settings defaults;
    QVector<SettingInfo> infos;
    for (const Key &key : keys)
        infos << SettingInfo{key.iniKey, key.variable, key.help, key.shown(defaults)};
    return infos;
}

QString Settings::filePath()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("morvane"),
                     QStringLiteral("morvane"))
        .fileName();
}

void Settings::setPasswordStore(const PasswordStore &store)
{
    installedStore() = store;
}

const PasswordStore &Settings::passwordStore()
{
    return installedStore();
}
