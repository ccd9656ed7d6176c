/*
 * Writes plan XML to a file that did not exist before, trying numbered names when one is taken. It
 * returns the path only after every byte is written and the descriptor is closed without error.
 */
#include "sqlplanfile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

QString saveSqlPlan(const QString &path, const QString &xml, QString *error)
{
    QByteArray bytes = xml.toUtf8();
    if (!xml.startsWith(QLatin1String("<?xml")))
        bytes.prepend("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
    const QFileInfo info(path);
    // Cutting ".sqlplan" lets numbering go before the suffix: for "a.sqlplan", "a-2.sqlplan" is
    // tried next. Any other path gets ".sqlplan" appended.
    const QString stem = info.suffix() == QLatin1String("sqlplan") ? path.chopped(8) : path;
    for (int n = 1; n < 1000; ++n) {
        const QString file = n == 1 ? stem + QStringLiteral(".sqlplan") : QStringLiteral("%1-%2.sqlplan").arg(stem).arg(n);
        // O_EXCL: an existing name, a symbolic link's too, fails rather than being followed.
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            *error = QStringLiteral("%1：%2").arg(file, QString::fromLocal8Bit(std::strerror(errno)));
            return {};
        }
        qsizetype done = 0;
        bool ok = true;
        // Retries after EINTR; a write returning zero or failing ends the loop with ok false.
        while (ok && done < bytes.size()) {
            const ssize_t w = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            done += ok ? w : 0;
        }
        // errno is saved before close can overwrite it, so a write failure reports its own cause.
        const int err = errno;
        if (::close(fd) != 0 || !ok) {
            *error = QStringLiteral("%1：%2").arg(file, QString::fromLocal8Bit(std::strerror(ok ? errno : err)));
            return {};
        }
        return file;
    }
    *error = QStringLiteral("已有太多同名文件：%1").arg(path);
    return {};
}
