/*
 * Helpers shared by the benchmark groups. runProcess forks and execs one program; it times the run
 * with a steady clock from before the fork until wait4 returns, and takes peak RSS and CPU time
 * from wait4's rusage. median, field, fmt and ms turn the children's output and timings into table
 * cells, and print writes one line and flushes it at once so progress shows during long runs.
 */
#include "benchutil.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

RunResult runProcess(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                     const std::string &inputFile, bool capture, bool showErrors)
{
    RunResult r;
    int pipeFd[2] = {-1, -1};
    // If the pipe cannot be created, the result keeps its default status of -1 and no child is
    // started.
    if (capture && ::pipe2(pipeFd, O_CLOEXEC) != 0)
        return r;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // In the child, stdin comes from inputFile or /dev/null, and stdout goes to the pipe or to
        // /dev/null. The env entries override inherited variables of the same name. A failed exec
        // exits with status 127.
        const int in = ::open(inputFile.empty() ? "/dev/null" : inputFile.c_str(), O_RDONLY);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(in, 0);
        ::dup2(capture ? pipeFd[1] : null, 1);
        if (!showErrors)
            ::dup2(null, 2);
        for (const auto &[k, v] : env)
            ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // The parent closes its copy of the write end before reading; otherwise read would never see
    // end-of-file after the child exits. Reading until end-of-file before wait4 keeps a child that
    // fills the pipe from stalling.
    if (capture) {
        ::close(pipeFd[1]);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFd[0], buffer, sizeof buffer)) > 0)
            r.out.append(buffer, std::size_t(n));
        ::close(pipeFd[0]);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A child killed by a signal reports 128 plus the signal number, e.g. 137 for SIGKILL.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.maxRssKb = usage.ru_maxrss;
    r.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
              + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return r;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // An even count averages the middle pair; {9, 1, 7, 3} sorts to {1, 3, 7, 9} and gives 5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double field(const std::string &line, const std::string &key)
{
    const std::string k = key + "=";
    std::size_t at = 0;
    while ((at = line.find(k, at)) != std::string::npos) {
        // A key matches only at the start of the line or after a space. So "ms" in "fetch_ms=3
        // ms=7" skips fetch_ms and returns 7.
        if (at == 0 || line[at - 1] == ' ')
            return std::atof(line.c_str() + at + k.size());
        at += k.size();
    }
    return -1;
}

QString fmt(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

QString ms(double v)
{
    // For example, 250.4 prints as 250, 42.37 as 42.4 and 3.14159 as 3.14.
    return v >= 100 ? fmt(v, 0) : v >= 10 ? fmt(v, 1) : fmt(v, 2);
}

void print(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
