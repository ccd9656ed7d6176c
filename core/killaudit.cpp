#include "killaudit.h"

#include "report.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString timeText(const QDateTime &time)
{
    return time.isValid() ? time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) : QString();
}

Error failure(const QString &what, const QString &path)
{
    return Error{QString(), QStringLiteral("审计文件 %1 %2：%3").arg(path, what, QString::fromLocal8Bit(std::strerror(errno))), 0};
}

} // namespace

KillAudit::KillAudit(const QString &path) : m_path(path.isEmpty() ? defaultPath() : path)
{
}

QString KillAudit::defaultPath()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/morvane/kill.log");
}

QStringList KillAudit::headerFields()
{
    return {QStringLiteral("time"),    QStringLiteral("server"),  QStringLiteral("login"),
            QStringLiteral("session"), QStringLiteral("login_time"), QStringLiteral("host"),
            QStringLiteral("program"), QStringLiteral("statement"), QStringLiteral("answer")};
}

QStringList KillAudit::fields(const KillRecord &r)
{
    return {timeText(r.time), r.server,  r.login, r.session, timeText(r.loginTime), r.host,
            r.program,        r.statement.left(200), r.answer};
}

Outcome KillAudit::append(const KillRecord &record) const
{
    const QString folder = QFileInfo(m_path).absolutePath();
    const QString parent = QFileInfo(folder).absolutePath();
    if (!QDir().mkpath(parent))
        return failure(QStringLiteral("的上级文件夹无法创建"), m_path);
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
        return failure(QStringLiteral("的文件夹无法创建"), m_path);

    const QByteArray name = QFile::encodeName(m_path);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return failure(QStringLiteral("无法打开"), m_path);
    struct stat st{};
    QByteArray text;
    if (::fstat(fd, &st) == 0 && st.st_size == 0) {
        // New (or empty): the owner's alone whatever the umask, and self-describing.
        ::fchmod(fd, 0600);
        text = tsvLine(headerFields());
    }
    text += tsvLine(fields(record));
    const ssize_t written = ::write(fd, text.constData(), std::size_t(text.size()));
    const bool ok = written == text.size();
    Outcome outcome;
    if (!ok)
        outcome = failure(QStringLiteral("写入失败"), m_path);
    if (::close(fd) != 0 && !outcome)
        outcome = failure(QStringLiteral("写入失败"), m_path);
    return outcome;
}
