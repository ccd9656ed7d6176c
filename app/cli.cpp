#include "cli.h"

#include "connection.h"
#include "lockquery.h"
#include "report.h"
#include "resultset.h"
#include "sqltext.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const char usage[] =
    "Usage: morvane [ADDRESS]            open the window (ADDRESS fills the address box)\n"
    "       morvane --print [ADDRESS]    print the blocking sessions as a table\n"
    "       morvane --tsv [ADDRESS]      print every column, tab-separated\n"
    "       morvane --help | --version\n"
    "\n"
    "ADDRESS: host, host,port, host:port, host\\instance or host\\instance,port,\n"
    "optionally with tcp: in front; 127.0.0.1 when left out.\n"
    "Settings: ~/.config/morvane/morvane.ini ([login] user, password; [timeouts] login,\n"
    "query) or MORVANE_USER, MORVANE_PASSWORD, MORVANE_LOGIN_TIMEOUT, MORVANE_QUERY_TIMEOUT.\n";

int terminalWidth()
{
    winsize size{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    bool ok = false;
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &ok);
    return ok ? columns : 0;
}

} // namespace

bool isCommandLineMode(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && std::strlen(argv[i]) > 1)
            return true;
    return false;
}

int runCommandLine(const QStringList &arguments)
{
    const QStringList args = arguments.mid(1);
    const QString mode = args.value(0);
    if (mode == QLatin1String("--help") || mode == QLatin1String("-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (mode == QLatin1String("--version")) {
        std::puts("1.0.0.1");
        return 0;
    }
    if ((mode != QLatin1String("--print") && mode != QLatin1String("--tsv")) || args.size() > 2) {
        std::fputs(usage, stderr);
        return 2;
    }

    const QString address = args.size() > 1 ? args.at(1) : QStringLiteral("127.0.0.1");
    Connection cn;
    ResultSet qry(&cn);
    if (const Outcome error = runLockQuery(cn, qry, address, Sql::creationScript())) {
        std::fprintf(stderr, "%s\n", errorText(*error).toUtf8().constData());
        return 1;
    }
    QFile out;
    if (!out.open(stdout, QIODevice::WriteOnly))
        return 1;
    if (mode == QLatin1String("--tsv"))
        writeTsv(qry, &out);
    else
        out.write(formatTable(qry, terminalWidth()).toUtf8());
    return 0;
}
