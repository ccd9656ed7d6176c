#include "alertcommand.h"

#include "processtree.h"

#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In the child between fork and exec: only async-signal-safe calls. Every descriptor
// above stderr is marked close-on-exec rather than closed, so QProcess's own pipe still
// reports a failed exec.
void prepareChild()
{
    ::setpgid(0, 0);
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    rlimit limit{};
    const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? int(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                        : 1 << 16;
    for (int fd = 3; fd < top; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

bool groupAlive(qint64 group)
{
    return group > 0 && (::kill(pid_t(-group), 0) == 0 || errno == EPERM);
}

} // namespace

QVector<qint64> AlertCommand::escapees(const QProcess *run) const
{
    const pid_t self = ::getpid();
    const pid_t leader = pid_t(run->property("group").toLongLong());
    const quint64 started = run->property("started").toULongLong();
    QVector<pid_t> leaders;
    for (const QProcess *process : findChildren<QProcess *>())
        leaders << pid_t(process->property("group").toLongLong());
    const QVector<ProcessEntry> table = processTable();
    QVector<pid_t> found = processSubtree(table, leader);
    for (const ProcessEntry &e : table) {
        if (e.parent != self || leaders.contains(e.pid) || e.startTicks < started)
            continue;
        // An orphan given to this process that has ended: reaped here, as no one else will.
        if (e.state == 'Z') {
            ::waitpid(e.pid, nullptr, WNOHANG);
            continue;
        }
        found << e.pid << processSubtree(table, e.pid);
    }
    QVector<qint64> out;
    for (const pid_t pid : std::as_const(found))
        if (!out.contains(pid))
            out << pid;
    return out;
}

void AlertCommand::end(const QProcess *run) const
{
    const qint64 group = run->property("group").toLongLong();
    const pid_t self = ::getpid();
    // A few rounds, for what the processes started while they were being ended.
    for (int round = 0; round < 4; ++round) {
        if (groupAlive(group))
            ::kill(pid_t(-group), SIGKILL);
        const QVector<qint64> left = escapees(run);
        if (left.isEmpty())
            break;
        for (const qint64 pid : left)
            ::kill(pid_t(pid), SIGKILL);
        for (const ProcessEntry &e : processTable())
            if (e.parent == self && left.contains(e.pid))
                ::waitpid(e.pid, nullptr, 0);
    }
}

AlertCommand::~AlertCommand()
{
    // Runs still going are ended with the recorder.
    for (QProcess *process : findChildren<QProcess *>())
        end(process);
}

QProcessEnvironment AlertCommand::childEnvironment(const QProcessEnvironment &from)
{
    static const QStringList kept = {
        QStringLiteral("PATH"), QStringLiteral("HOME"), QStringLiteral("USER"), QStringLiteral("LOGNAME"),
        QStringLiteral("SHELL"), QStringLiteral("LANG"), QStringLiteral("LANGUAGE"), QStringLiteral("TZ"),
        QStringLiteral("TMPDIR"), QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
        QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY")};
    QProcessEnvironment env;
    for (const QString &name : from.keys())
        if (kept.contains(name) || name.startsWith(QLatin1String("LC_")))
            env.insert(name, from.value(name));
    if (!env.contains(QStringLiteral("PATH")))
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    return env;
}

void AlertCommand::run(const QByteArray &input)
{
    // Once for the process: an orphan that left the program's group and session (setsid)
    // is then still this process's descendant, and found and ended at the time limit.
    static const bool subreaper = becomeChildSubreaper();
    Q_UNUSED(subreaper);
    auto *process = new QProcess(this);
    auto *limit = new QTimer(process);
    limit->setSingleShot(true);
    ++m_running;
    // The run ends when its time is up or when the program has ended and left nothing
    // running in its group; its failure is said once, when the program ends or is ended.
    const auto report = [this, process](const QString &failure) {
        if (process->property("reported").toBool())
            return;
        process->setProperty("reported", true);
        if (!failure.isEmpty())
            emit failed(QStringLiteral("告警命令 %1：%2").arg(m_program, failure));
    };
    const auto done = [this, process] {
        if (process->property("done").toBool())
            return;
        process->setProperty("done", true);
        --m_running;
        process->deleteLater();
        emit finished();
    };
    connect(limit, &QTimer::timeout, process, [this, process, report, done] {
        const bool leaderRunning = process->state() != QProcess::NotRunning;
        end(process);
        if (leaderRunning) {
            process->waitForFinished(1000);
            report(QStringLiteral("超过 %1 秒，已结束").arg(m_timeLimitMs / 1000.0));
        }
        done();
    });
    connect(process, &QProcess::errorOccurred, process, [process, report, done](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            report(process->errorString());
            done();
        }
    });
    connect(process, &QProcess::finished, process, [this, process, report, done](int code, QProcess::ExitStatus status) {
        if (process->property("reported").toBool())
            return;
        if (status != QProcess::NormalExit)
            report(QStringLiteral("异常结束"));
        else if (code != 0)
            report(QStringLiteral("退出码 %1").arg(code));
        else
            report(QString());
        if (!groupAlive(process->property("group").toLongLong()) && escapees(process).isEmpty())
            done();
    });
    process->setProgram(m_program);
    process->setProcessEnvironment(childEnvironment(QProcessEnvironment::systemEnvironment()));
    process->setChildProcessModifier(prepareChild);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    limit->start(m_timeLimitMs);
    process->start();
    process->setProperty("group", process->processId());
    process->setProperty("started", processStartTicks(pid_t(process->processId())));
    process->write(input);
    process->closeWriteChannel();
}
