#include "processtree.h"

#include <QDir>
#include <QFile>

#include <sys/prctl.h>

namespace {

// /proc/PID/stat: "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
// cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime ..."; the
// command name may hold blanks and parentheses, so the fields are counted from its end.
bool readStat(pid_t pid, ProcessEntry *entry)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = file.readAll();
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 20 || fields[0].isEmpty())
        return false;
    entry->pid = pid;
    entry->state = fields[0].at(0);
    entry->parent = pid_t(fields[1].toLongLong());
    entry->startTicks = fields[19].toULongLong();
    return true;
}

} // namespace

QVector<ProcessEntry> processTable()
{
    QVector<ProcessEntry> table;
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        bool number = false;
        const pid_t pid = pid_t(name.toLongLong(&number));
        ProcessEntry entry;
        if (number && readStat(pid, &entry))
            table << entry;
    }
    return table;
}

quint64 processStartTicks(pid_t pid)
{
    ProcessEntry entry;
    return readStat(pid, &entry) ? entry.startTicks : 0;
}

QVector<pid_t> processSubtree(const QVector<ProcessEntry> &table, pid_t root)
{
    QVector<pid_t> out;
    QVector<pid_t> parents{root};
    while (!parents.isEmpty()) {
        const pid_t parent = parents.takeLast();
        for (const ProcessEntry &e : table)
            if (e.parent == parent && e.pid != root && !out.contains(e.pid)) {
                out << e.pid;
                parents << e.pid;
            }
    }
    return out;
}

bool becomeChildSubreaper()
{
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) == 0;
}
