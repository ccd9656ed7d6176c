#pragma once

#include "error.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

// One KILL the tool sent, as the audit file keeps it. Never holds the password.
struct KillRecord
{
    QDateTime time; // the client's local time when the answer came
    QString server; // the address as typed
    QString login;  // the login the tool used
    QString session; // the session id, or -2 for an orphaned transaction
    QDateTime loginTime; // of that session; null for an orphaned transaction
    QString host;
    QString program;
    QString statement; // the first 200 characters of what was sent
    QString answer;    // what the server answered, or what the tool made of it
};

// The audit file: one line per KILL sent, appended, never rewritten. Lines are
// tab-separated with the escapes of --tsv (\t \n \r \\), fields in KillRecord's order,
// datetimes as "yyyy-MM-dd HH:mm:ss.zzz"; a new file starts with a header line.
class KillAudit
{
public:
    // `path` empty: defaultPath().
    explicit KillAudit(const QString &path = QString());
    ~KillAudit();
    KillAudit(const KillAudit &) = delete;
    KillAudit &operator=(const KillAudit &) = delete;

    // $XDG_STATE_HOME/morvane/kill.log, or ~/.local/state/morvane/kill.log when the
    // variable is unset or not an absolute path.
    [[nodiscard]] static QString defaultPath();
    [[nodiscard]] QString path() const { return m_path; }

    // Opens the file for appending, creating what is missing: folders 0700, the file
    // 0600. Refused when the file or its folder is a symbolic link, is not this user's,
    // or the folder is writable by others; the error names the reason. A KILL is sent
    // only once this succeeded.
    [[nodiscard]] Outcome open();
    [[nodiscard]] bool isOpen() const { return m_fd >= 0; }
    // Appends the record in one write to the opened file (opening it first if needed).
    [[nodiscard]] Outcome append(const KillRecord &record);

    [[nodiscard]] static QStringList headerFields();
    [[nodiscard]] static QStringList fields(const KillRecord &record);

private:
    QString m_path;
    int m_fd = -1;
};
