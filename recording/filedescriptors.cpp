/*
 * Reads and raises the process's RLIMIT_NOFILE with getrlimit and setrlimit, and counts the
 * descriptors open in this process from /proc/self/fd.
 */
#include "filedescriptors.h"

#include <QDir>

#include <sys/resource.h>

namespace filedescriptors {

namespace {

qint64 softLimit()
{
    rlimit limit{};
    // An unlimited soft limit is reported as -1, the same as unknown.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return qint64(limit.rlim_cur);
}

} // namespace

qint64 raiseSoftLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    // Aims at the hard limit capped at 1048576; soft 1024 with hard 524288 gives 524288. The limit
    // is only ever raised.
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t(1048576) : std::min(limit.rlim_max, rlim_t(1048576));
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return softLimit();
}

qint64 left()
{
    const qint64 limit = softLimit();
    if (limit < 0)
        return -1;
    // Listing the folder takes a descriptor of its own, and "." and "..".
    const qint64 open = qint64(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    // A limit of 1024 with 10 entries listed gives 1015; an empty listing is taken as unknown.
    return open == 0 ? -1 : limit - open + 1;
}

QString exhaustedText()
{
    return QStringLiteral("打开的文件描述符用尽了（上限 %1 个，ulimit -n；systemd 单元的 LimitNOFILE）：这台服务器暂不采样")
        .arg(softLimit());
}

} // namespace filedescriptors
