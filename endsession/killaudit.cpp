/*
 * Keeps an append-only, tab-separated audit file of KILLs, with its descriptor held by one
 * KillAudit. open() creates private folders and opens the folder without following a symbolic
 * link. It checks the folder's owner and write bits, then creates or opens the file relative to
 * that folder's descriptor, checks that it is a regular file of this user, and narrows its mode to
 * 0600. append() opens if needed, adds a header to an empty file and writes the line in one call.
 * Open failures say that no KILL was sent.
 */
#include "killaudit.h"

#include "privatefolders.h"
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
    // An invalid time gives an empty field, as for an orphan's login time.
    return time.isValid() ? time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) : QString();
}

// `err` is the errno of the failing call, taken at once so no later call replaces it.
Error failure(const QString &path, const QString &what, int err = 0)
{
    // An err of 0 omits the system text, for refusals that are decisions rather than failed calls.
    QString text = QStringLiteral("审计文件 %1 %2").arg(path, what);
    if (err != 0)
        text += QStringLiteral("：%1").arg(QString::fromLocal8Bit(std::strerror(err)));
    return Error{QString(), text + QStringLiteral("。未发送 KILL。"), 0};
}

} // namespace

KillAudit::KillAudit(const QString &path) : m_path(path.isEmpty() ? defaultPath() : path)
{
}

QString KillAudit::defaultPath()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // Unset or relative values fall back, e.g. "state" gives the home folder's
    // .local/state/morvane/kill.log.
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
    // Same order as headerFields; the statement is cut to its first 200 characters.
    return {timeText(r.time), r.server,  r.login, r.session, timeText(r.loginTime), r.host,
            r.program,        r.statement.left(200), r.answer};
}

KillAudit::~KillAudit()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Outcome KillAudit::open()
{
    // Once open, the file is not checked again; later calls return at once.
    if (m_fd >= 0)
        return std::nullopt;
    const QByteArray folder = QFile::encodeName(QFileInfo(m_path).absolutePath());
    const QByteArray name = QFile::encodeName(QFileInfo(m_path).fileName());
    if (const int err = makePrivateFolders(folder))
        return failure(m_path, QStringLiteral("的文件夹无法创建"), err);

    // O_NOFOLLOW makes a symbolic-link folder fail with ELOOP or ENOTDIR, reported as a link
    // without the system text.
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        const int err = errno;
        return failure(m_path, err == ELOOP || err == ENOTDIR ? QStringLiteral("的文件夹是符号链接，不使用")
                                                              : QStringLiteral("的文件夹无法打开"),
                       err == ELOOP || err == ENOTDIR ? 0 : err);
    }
    struct stat st{};
    if (::fstat(dir, &st) != 0) {
        const int err = errno;
        ::close(dir);
        return failure(m_path, QStringLiteral("的文件夹无法读取"), err);
    }
    // 022 tests the group and others write bits: 0775 gives 020 and is refused, 0755 passes.
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        ::close(dir);
        return failure(m_path, st.st_uid != ::geteuid() ? QStringLiteral("的文件夹不属于当前用户")
                                                        : QStringLiteral("的文件夹可被其他用户写入"));
    }
    // Opening relative to the checked folder's descriptor uses that very folder even if its path
    // changes meanwhile. errno is saved before close can overwrite it.
    const int fd = ::openat(dir, name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    const int openErr = errno;
    ::close(dir);
    if (fd < 0)
        return failure(m_path, openErr == ELOOP ? QStringLiteral("是符号链接，不使用") : QStringLiteral("无法打开"),
                       openErr == ELOOP ? 0 : openErr);
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return failure(m_path, QStringLiteral("无法读取"), err);
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return failure(m_path, S_ISREG(st.st_mode) ? QStringLiteral("不属于当前用户") : QStringLiteral("不是普通文件"));
    }
    // The owner's alone whatever the umask or an earlier mode.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        return failure(m_path, QStringLiteral("的权限无法改为 0600"), err);
    }
    m_fd = fd;
    return std::nullopt;
}

Outcome KillAudit::append(const KillRecord &record)
{
    if (Outcome error = open())
        return error;
    struct stat st{};
    QByteArray text;
    // The header is written only when the file is empty; if fstat fails, no header is added.
    if (::fstat(m_fd, &st) == 0 && st.st_size == 0)
        text = tsvLine(headerFields());
    text += tsvLine(fields(record));
    // One write on an O_APPEND descriptor puts the whole text at the end. A short count with no
    // errno is reported as no space.
    const ssize_t written = ::write(m_fd, text.constData(), std::size_t(text.size()));
    if (written != text.size()) {
        const int err = written < 0 ? errno : ENOSPC;
        return Error{QString(), QStringLiteral("审计文件 %1 写入失败：%2").arg(m_path, QString::fromLocal8Bit(std::strerror(err))), 0};
    }
    return std::nullopt;
}
