/*
 * Creates each prefix of the path that ends before a slash or at its end, in turn, and returns the
 * first failing errno.
 */
#include "privatefolders.h"

#include <cerrno>
#include <sys/stat.h>

int makePrivateFolders(const QByteArray &dir)
{
    // Starting at 1 skips the root: for "/a/b" the prefixes tried are "/a" and then "/a/b".
    for (qsizetype at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir.at(at) != '/')
            continue;
        const QByteArray prefix = dir.left(at);
        if (::mkdir(prefix.constData(), 0700) == 0)
            continue;
        const int err = errno;
        struct stat st{};
        if (err != EEXIST)
            return err;
        if (::stat(prefix.constData(), &st) != 0)
            return errno;
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
    }
    return 0;
}
