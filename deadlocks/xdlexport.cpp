/*
 * Saves exported files into a folder only after checking that folder. open() creates the folder
 * when it is missing and opens it as a directory descriptor without following a symbolic link at
 * its last component. It then checks the owner and mode on that same descriptor. write() creates
 * each file relative to that descriptor with openat, so files go into the folder that was checked,
 * whatever later happens to its path. open() must succeed before write() is called, and the
 * descriptor is closed on destruction.
 */
#include "xdlexport.h"

#include "privatefolders.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    // A write may take fewer bytes than asked, so the loop resumes at `done`. EINTR retries the
    // write. A return of 0 counts as failure so the loop cannot spin.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

XdlFolder::~XdlFolder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString XdlFolder::open()
{
    // cleanPath drops trailing slashes and "." or ".." parts, e.g. "a/b/../c/" becomes "a/c", so
    // the last component is the folder itself.
    const QByteArray folder = QFile::encodeName(QDir::cleanPath(m_path));
    // makePrivateFolders returns an errno value, and 0 on success.
    if (const int err = makePrivateFolders(folder))
        return QStringLiteral("%1 无法创建：%2").arg(m_path, errnoText(err));
    m_fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_fd < 0) {
        const int err = errno;
        // ELOOP comes from O_NOFOLLOW meeting a link, and ENOTDIR from O_DIRECTORY meeting
        // something else.
        return err == ELOOP || err == ENOTDIR ? QStringLiteral("%1 是符号链接或不是文件夹，不使用").arg(m_path)
                                              : QStringLiteral("%1 无法打开：%2").arg(m_path, errnoText(err));
    }
    struct stat st{};
    if (::fstat(m_fd, &st) != 0)
        return QStringLiteral("%1 无法读取：%2").arg(m_path, errnoText(errno));
    // fstat on the open descriptor describes the folder actually opened, not whatever the path
    // names now.
    if (st.st_uid != ::geteuid())
        return QStringLiteral("%1 不属于当前用户，不使用").arg(m_path);
    // 022 covers the write bits for group and others.
    if ((st.st_mode & 022) != 0)
        return QStringLiteral("%1 可被其他用户写入，不使用").arg(m_path);
    return QString();
}

QString XdlFolder::write(const QString &name, const QByteArray &content, QString *error)
{
    // "g.xdl" and "g" both give g.xdl, g-2.xdl, and so on.
    const QString stem = name.endsWith(QLatin1String(".xdl")) ? name.chopped(4) : name;
    // Up to 999 names: n=1 gives stem.xdl, n=2 gives stem-2.xdl, and the last is stem-999.xdl.
    for (int n = 1; n < 1000; ++n) {
        const QString file = n == 1 ? stem + QStringLiteral(".xdl") : QStringLiteral("%1-%2.xdl").arg(stem).arg(n);
        // O_EXCL: an existing name, a symbolic link's too, fails rather than being followed.
        const int fd = ::openat(m_fd, QFile::encodeName(file).constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a taken name moves on to the next number; any other error ends the attempt.
        if (fd < 0 && errno == EEXIST)
            continue;
        const QString path = QDir(m_path).filePath(file);
        if (fd < 0) {
            *error = QStringLiteral("%1：%2").arg(path, errnoText(errno));
            return QString();
        }
        const bool ok = writeAll(fd, content);
        // errno is saved before close() can change it. A failed write reports its own error; if
        // only close failed, close's errno is reported.
        const int err = errno;
        if (::close(fd) != 0 || !ok) {
            *error = QStringLiteral("%1：%2").arg(path, errnoText(ok ? errno : err));
            return QString();
        }
        return path;
    }
    *error = QStringLiteral("%1 里已有太多同名文件：%2").arg(m_path, name);
    return QString();
}
