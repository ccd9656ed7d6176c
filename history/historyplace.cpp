/*
 * Validates the history file's folder and file through one directory descriptor: the folder is
 * opened without following links, its owner and mode are checked on that descriptor, and the file
 * is then examined or created by name relative to it with fstatat and openat, so every check and
 * the creation apply to the folder that was opened. Each step records at most one refusal, and
 * later steps run only while none is recorded.
 */
#include "historyplace.h"

#include "privatefolders.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The path comes before the description, and a nonzero errno appends the system's text for it.
QString reason(const QString &path, const QString &what, int err = 0)
{
    QString text = QStringLiteral("历史文件 %1 %2").arg(path, what);
    if (err != 0)
        text += QStringLiteral("：%1").arg(QString::fromLocal8Bit(std::strerror(err)));
    return text;
}

} // namespace

QString checkHistoryPlace(const QString &path, bool create, bool *missing)
{
    if (missing)
        *missing = false;
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    if (create) {
        if (const int err = makePrivateFolders(folder))
            return reason(path, QStringLiteral("的文件夹无法创建"), err);
    }
    // With O_NOFOLLOW and O_DIRECTORY a symbolic link as the folder fails with ELOOP or ENOTDIR;
    // either is reported with the symlink reason and no errno text.
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        const int err = errno;
        // An absent folder counts as missing only when the caller passed a pointer; otherwise it
        // is reported as an open failure with the errno text.
        if (err == ENOENT && missing) {
            *missing = true;
            return reason(path, QStringLiteral("不存在"));
        }
        return reason(path, err == ELOOP || err == ENOTDIR ? QStringLiteral("的文件夹是符号链接，不使用")
                                                           : QStringLiteral("的文件夹无法打开"),
                      err == ELOOP || err == ENOTDIR ? 0 : err);
    }
    struct stat st{};
    QString refused;
    // Owner and the group and other write bits (022) are taken from the opened descriptor, not
    // from the path.
    if (::fstat(dir, &st) != 0)
        refused = reason(path, QStringLiteral("的文件夹无法读取"), errno);
    else if (st.st_uid != ::geteuid())
        refused = reason(path, QStringLiteral("的文件夹不属于当前用户"));
    else if ((st.st_mode & 022) != 0)
        refused = reason(path, QStringLiteral("的文件夹可被其他用户写入"));
    if (refused.isEmpty() && ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err != ENOENT) {
            refused = reason(path, QStringLiteral("无法读取"), err);
        } else if (!create) {
            if (missing)
                *missing = true;
            refused = reason(path, QStringLiteral("不存在"));
        } else {
            // A new inode: closing it drops no lock of another connection.
            const int fd = ::openat(dir, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            // EEXIST means the file appeared between the fstatat and the openat; it is then
            // stat'ed again like a file found there.
            if (fd < 0 && errno != EEXIST)
                refused = reason(path, QStringLiteral("无法创建"), errno);
            if (fd >= 0)
                ::close(fd);
            if (refused.isEmpty() && ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                refused = reason(path, QStringLiteral("无法读取"), errno);
        }
    }
    if (refused.isEmpty()) {
        // The mode is reset to 0600 only with create; without it, group or other bits (077) are
        // accepted.
        if (S_ISLNK(st.st_mode))
            refused = reason(path, QStringLiteral("是符号链接，不使用"));
        else if (!S_ISREG(st.st_mode))
            refused = reason(path, QStringLiteral("不是普通文件"));
        else if (st.st_uid != ::geteuid())
            refused = reason(path, QStringLiteral("不属于当前用户"));
        else if (create && (st.st_mode & 077) != 0 && ::fchmodat(dir, name.constData(), 0600, 0) != 0)
            refused = reason(path, QStringLiteral("的权限无法改为 0600"), errno);
    }
    ::close(dir);
    return refused;
}

// False both when the filesystem is writable and when statvfs fails.
bool onReadOnlyFilesystem(const QString &path)
{
    struct statvfs fs{};
    return ::statvfs(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &fs) == 0
           && (fs.f_flag & ST_RDONLY) != 0;
}
