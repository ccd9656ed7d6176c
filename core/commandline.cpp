#include "commandline.h"

#include "connection.h"
#include "lockquery.h"
#include "passwordcommands.h"
#include "report.h"
#include "resultset.h"
#include "settings.h"
#include "sqltext.h"
#include "version.h"

#include <QCommandLineParser>
#include <QFile>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

struct Options
{
    QCommandLineOption print{QStringLiteral("print"),
                             QStringLiteral("Print the blocking sessions as an aligned table.")};
    QCommandLineOption tsv{QStringLiteral("tsv"),
                           QStringLiteral("Print all nineteen columns, tab-separated, header first.")};
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Show this help.")};
    QCommandLineOption version{QStringLiteral("version"), QStringLiteral("Show the version.")};
    QCommandLineOption setPassword{
        QStringLiteral("set-password"),
        QStringLiteral("Ask twice for the password of USER (default: the login name setting) and keep it "
                       "in the system keyring; from a pipe, two lines.")};
    QCommandLineOption forgetPassword{QStringLiteral("forget-password"),
                                      QStringLiteral("Remove the password of USER from the system keyring.")};

    void addTo(QCommandLineParser *parser) const
    {
        parser->setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser->addOptions({print, tsv, setPassword, forgetPassword, help, version});
        parser->addPositionalArgument(
            QStringLiteral("ADDRESS"),
            QStringLiteral("The server (default 127.0.0.1); in the window, it fills the address box."),
            QStringLiteral("[ADDRESS]"));
        parser->addPositionalArgument(QStringLiteral("USER"),
                                      QStringLiteral("With --set-password or --forget-password: the login name."),
                                      QStringLiteral("[USER]"));
    }
};

QString epilogue()
{
    QString text = QStringLiteral(
        "\n"
        "Without --print or --tsv the window opens.\n"
        "\n"
        "ADDRESS: host, host,port, host:port, host\\instance or host\\instance,port,\n"
        "optionally with tcp: in front; 127.0.0.1 when left out.\n"
        "\n"
        "Settings: the INI key in %1,\n"
        "or the environment variable, which wins over the file:\n")
                       .arg(Settings::filePath());
    for (const SettingInfo &info : Settings::describe()) {
        const QString key = QString::fromLatin1(info.iniKey);
        const int slash = key.indexOf(QLatin1Char('/'));
        const QString iniKey = QStringLiteral("[%1] %2").arg(key.left(slash), key.mid(slash + 1));
        text += QStringLiteral("  %1  %2\n      %3; default: %4\n")
                    .arg(iniKey.leftJustified(19), QString::fromLatin1(info.variable),
                         QString::fromLatin1(info.help), info.defaultValue);
    }
    text += QStringLiteral(
        "\n"
        "Exit status: 0 on success, 1 when the query fails or the keyring refuses (the\n"
        "error goes to stderr), 2 for a usage error.\n");
    return text;
}

int terminalWidth()
{
    winsize size{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    bool ok = false;
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &ok);
    return ok ? columns : 0;
}

int usageError(const QString &message)
{
    std::fprintf(stderr, "morvane: %s\n%s", message.toUtf8().constData(),
                 "Usage: morvane [--print | --tsv] [ADDRESS] | --set-password [USER] | --forget-password [USER];\n"
                 "morvane --help tells more.\n");
    return 2;
}

} // namespace

QString helpText()
{
    QCommandLineParser parser;
    Options().addTo(&parser);
    // The parser names the program as it was started (a path, perhaps); the help names
    // it as users call it.
    QString text = parser.helpText();
    text.replace(0, text.indexOf(QLatin1Char('\n')),
                 QStringLiteral("Usage: morvane [--print | --tsv] [ADDRESS]\n"
                                "       morvane --set-password | --forget-password [USER]"));
    return text + epilogue();
}

bool isCommandLineMode(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && std::strlen(argv[i]) > 1)
            return true;
    return false;
}

int runCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    const Options options;
    options.addTo(&parser);
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (parser.isSet(options.help)) {
        std::fputs(helpText().toUtf8().constData(), stdout);
        return 0;
    }
    if (parser.isSet(options.version)) {
        std::puts(MORVANE_VERSION);
        return 0;
    }
    const QStringList positional = parser.positionalArguments();
    const bool setPassword = parser.isSet(options.setPassword);
    if (setPassword || parser.isSet(options.forgetPassword)) {
        if (setPassword == parser.isSet(options.forgetPassword) || parser.isSet(options.print)
            || parser.isSet(options.tsv))
            return usageError(QStringLiteral("--set-password and --forget-password go alone"));
        if (positional.size() > 1)
            return usageError(QStringLiteral("one login name at most"));
        const QString user = positional.value(0, Settings::load().user);
        return setPassword ? setPasswordCommand(user) : forgetPasswordCommand(user);
    }
    const bool tsv = parser.isSet(options.tsv);
    if (tsv == parser.isSet(options.print))
        return usageError(QStringLiteral("give one of --print and --tsv, or no option for the window"));
    if (positional.size() > 1)
        return usageError(QStringLiteral("one address at most"));

    const QString address = positional.value(0, QStringLiteral("127.0.0.1"));
    Connection cn;
    cn.setSettings(Settings::load());
    ResultSet qry(&cn);
    if (const Outcome error = runLockQuery(cn, qry, address, Sql::creationScript())) {
        std::fprintf(stderr, "%s\n", errorText(*error).toUtf8().constData());
        return 1;
    }
    QFile out;
    if (!out.open(stdout, QIODevice::WriteOnly))
        return 1;
    if (tsv)
        writeTsv(qry, &out);
    else
        out.write(formatTable(qry, terminalWidth()).toUtf8());
    return 0;
}
