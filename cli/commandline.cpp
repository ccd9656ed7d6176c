/*
 * Parses the arguments of the report modes and of the keyring password commands, and writes the
 * --help text. Options holds every option this parser knows, with the help of the two positional
 * arguments, and both runCommandLine and helpText take them from it, so the parser and the printed
 * help list the same options. helpText adds sections for commands this parser does not register,
 * wraps each entry with helpEntry and ends with epilogue, which lists the settings. runCommandLine
 * answers --help and --version first, then the password commands, then checks that exactly one
 * report mode is given with valid --watch, --count and --plans values, and hands a ReportRequest
 * to runReports.
 */
#include "commandline.h"

#include "passwordcommands.h"
#include "reportrun.h"
#include "settings.h"
#include "version.h"

#include <QCommandLineParser>
#include <cstdio>

namespace {

// The options of the report modes and password commands, plus the help text of ADDRESS and USER,
// built once per use so the parser and the help read the same descriptions.
struct Options
{
    QCommandLineOption print{QStringLiteral("print"),
                             QStringLiteral("Print the blocking sessions as an aligned table.")};
    QCommandLineOption tsv{QStringLiteral("tsv"),
                           QStringLiteral("Print all nineteen columns, tab-separated, header first.")};
    QCommandLineOption tree{QStringLiteral("tree"),
                            QStringLiteral("Print who blocks whom as a tree, one block per head, with the "
                                           "object each victim waits on and the cause on each head.")};
    QCommandLineOption json{QStringLiteral("json"),
                            QStringLiteral("Print the rows with their waits, chains, locked objects and "
                                           "causes as one JSON object.")};
    QCommandLineOption watch{QStringLiteral("watch"),
                             QStringLiteral("With a report mode: a snapshot every SECONDS until Ctrl+C "
                                            "(redrawn in place on a terminal, appended otherwise)."),
                             QStringLiteral("SECONDS")};
    QCommandLineOption plans{QStringLiteral("plans"),
                             QStringLiteral("With --json: each head's execution plan (read on demand after the "
                                            "query), its operators marked as --plan marks them.")};
    QCommandLineOption count{QStringLiteral("count"),
                             QStringLiteral("With --watch: stop after N snapshots."), QStringLiteral("N")};
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Show this help.")};
    QCommandLineOption version{QStringLiteral("version"), QStringLiteral("Show the version.")};
    QCommandLineOption setPassword{
        QStringLiteral("set-password"),
        QStringLiteral("Ask twice for the password of USER (default: the login name setting) and keep it "
                       "in the system keyring; from a pipe, two lines.")};
    QCommandLineOption forgetPassword{QStringLiteral("forget-password"),
                                      QStringLiteral("Remove the password of USER from the system keyring.")};

    QString addressHelp = QStringLiteral(
        "The server (default 127.0.0.1); in the window, it fills the address box. The report "
        "modes take several, queried in parallel, their output grouped in the order given.");
    QString userHelp = QStringLiteral("With --set-password or --forget-password: the login name.");

    // The order here is the order of the Options section in --help.
    [[nodiscard]] QList<QCommandLineOption> all() const
    {
        return {print, tsv, tree, json, plans, watch, count, setPassword, forgetPassword, help, version};
    }

    void addTo(QCommandLineParser *parser) const
    {
        // Treats a single dash with a word, such as -print, like --print instead of a run of
        // one-letter options.
        parser->setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser->addOptions(all());
        parser->addPositionalArgument(QStringLiteral("ADDRESS"), addressHelp,
                                      QStringLiteral("[ADDRESS...]"));
        // The parser does not tie positional arguments to these names; runCommandLine reads them
        // all as addresses, or the first as the login name in the password branch.
        parser->addPositionalArgument(QStringLiteral("USER"), userHelp, QStringLiteral("[USER]"));
    }
};

// One help entry: `name` in a column of `nameWidth`, `text` word-wrapped beside it
// within 79 columns.
QString helpEntry(const QString &name, int nameWidth, const QString &text)
{
    // The text column starts after two spaces, the name column and a two-space gap: with nameWidth
    // 28 it starts at column 32.
    const int indent = 2 + nameWidth + 2;
    QString out = QStringLiteral("  ") + name.leftJustified(nameWidth + 2);
    int column = indent;
    bool first = true;
    // Splitting on single spaces and skipping empty parts collapses runs of spaces in the
    // description.
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The `!first` test keeps a word that starts a line on that line, so a word longer than
        // the space left past the indent runs beyond column 79 rather than being wrapped forever.
        if (!first && column + 1 + word.size() > 79) {
            // A wrapped line starts with spaces up to the text column, so continuation lines align
            // under the first.
            out += QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
            column = indent;
            // Set so the next word gets no leading space on the fresh line.
            first = true;
        }
        if (!first) {
            out += QLatin1Char(' ');
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
    }
    return out + QLatin1Char('\n');
}

// The part of --help after the Arguments section: the report modes' notes, the address forms, one
// entry per setting from Settings::describe() and the exit statuses.
QString epilogue()
{
    QString text = QStringLiteral(
        "\n"
        "Without --print, --tsv, --tree or --json the window opens. Each of them warns on\n"
        "stderr when the login may not see other sessions (no VIEW SERVER STATE).\n"
        "When sessions are blocked, the tool also reads (1 s lock time-out, low deadlock\n"
        "priority, read uncommitted) the objects they wait on, one batch per database,\n"
        "and the heads' idle time, transactions and isolation level; what it cannot read\n"
        "is named in the warnings. SQL Server 2012 and 2014 lack the input buffer view,\n"
        "before 2019 pages (RID, PAGE, latches) are not named.\n"
        "\n"
        "ADDRESS: host, host,port, host:port, host\\instance or host\\instance,port,\n"
        "optionally with tcp: in front and /DATABASE behind; 127.0.0.1 when left out.\n"
        "Azure SQL Database (engine edition 5) has no server-wide master to create the\n"
        "procedure in: the tool reads the database's views instead, one database per\n"
        "address; an address without a database shows every database of the logical\n"
        "server. *.database.windows.net is always encrypted and its certificate checked.\n"
        "\n"
        "Settings: the INI key in %1,\n"
        "or the environment variable, which wins over the file:\n")
                       .arg(Settings::filePath());
    for (const SettingInfo &info : Settings::describe()) {
        const QString key = QString::fromLatin1(info.iniKey);
        // An INI key is written as section/key; it is shown as it would appear in the file, for
        // example record/servers as "[record] servers".
        const int slash = key.indexOf(QLatin1Char('/'));
        const QString iniKey = QStringLiteral("[%1] %2").arg(key.left(slash), key.mid(slash + 1));
        // Each setting takes two lines: the INI form padded to 19 characters with the environment
        // variable beside it, then its help and default indented by six spaces.
        text += QStringLiteral("  %1  %2\n      %3; default: %4\n")
                    .arg(iniKey.leftJustified(19), QString::fromLatin1(info.variable),
                         QString::fromLatin1(info.help), info.defaultValue);
    }
    text += QStringLiteral(
        "  [alerts PATTERN] sections (e.g. [alerts erp-db*]) set wait_seconds, summed_wait_seconds,\n"
        "      samples, cooldown_seconds and quiet for the servers whose address matches PATTERN\n"
        "      (* and ?, case-insensitive): a section naming the address itself first, else the\n"
        "      first matching one in the file; keys a section leaves out are the global ones.\n"
        "\n"
        "Exit status: 0 on success, 1 when the query fails or the keyring refuses (the\n"
        "error goes to stderr), 2 for a usage error, 130 when Ctrl+C stopped a report\n"
        "mode without --watch. The first Ctrl+C cancels every server once; a second\n"
        "one, or SIGTERM, ends the tool at once.\n");
    return text;
}

// Writes the message and a short usage to stderr and returns 2, the exit status for a usage error.
int usageError(const QString &message)
{
    std::fprintf(stderr, "morvane: %s\n%s", message.toUtf8().constData(),
                 "Usage: morvane [--print | --tsv | --tree | --json] [--watch SECONDS [--count N]] [ADDRESS...]"
                 " | --set-password [USER] | --forget-password [USER];\n"
                 "morvane --help tells more.\n");
    return 2;
}

} // namespace

// Written out here rather than taken from QCommandLineParser, whose headings follow the
// installed Qt translation: the help reads the same in every locale.
QString helpText()
{
    // Built only to read each option's names, value name and description.
    const Options options;
    QList<QPair<QString, QString>> entries;
    for (const QCommandLineOption &option : options.all()) {
        QStringList names;
        for (const QString &name : option.names())
            names += (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
        QString shown = names.join(QStringLiteral(", "));
        // An option that takes a value shows its value name, as in "--watch <SECONDS>".
        if (!option.valueName().isEmpty())
            shown += QStringLiteral(" <%1>").arg(option.valueName());
        entries.append({shown, option.description()});
    }
    // Shown in its own section near the end but measured here together with the options, so that
    // its entries share the name column with them.
    static const QList<QPair<QString, QString>> metrics = {
        {QStringLiteral("--metrics-listen <HOST:PORT>"),
         QStringLiteral("With --record: also serve every server's blocking metrics for Prometheus at "
                        "http://HOST:PORT/metrics (HOST an IP address or localhost; PORT alone: 127.0.0.1; "
                        "port 0: any free one). Beyond loopback it warns: the endpoint has no authentication.")},
        {QStringLiteral("--metrics-textfile <PATH>"),
         QStringLiteral("With --record: write the same metrics to PATH after the samples (a temporary file "
                        "renamed over it), for node_exporter's textfile collector.")},
    };
    // The name column is as wide as the longest name measured; the widest is "--metrics-listen
    // <HOST:PORT>" at 28 characters, so every text column starts at 32.
    int width = QStringLiteral("ADDRESS").size();  // wider than USER
    for (const auto &entry : entries)
        width = qMax(width, int(entry.first.size()));
    for (const auto &entry : metrics)
        width = qMax(width, int(entry.first.size()));

    // The usage lists every command of the tool, including those parsed elsewhere, while the
    // Options section below lists only what this parser accepts.
    QString text = QStringLiteral("Usage: morvane [--print | --tsv | --tree | --json] [--watch SECONDS [--count N]] [ADDRESS...]\n"
                                  "       morvane --set-password | --forget-password [USER]\n"
                                  "       morvane --record [--interval SECONDS] [--alert-command PROGRAM]\n"
                                  "               [--metrics-listen HOST:PORT] [--metrics-textfile PATH] [--history-url URL]\n"
                                  "               [ADDRESS...]\n"
                                  "       morvane --history [--since DURATION | --from T --to T] [--server ADDRESS] [--history-url URL]\n"
                                  "               [--print | --tsv | --json | --incident ID [--tree | --json] | --top BY]\n"
                                  "       morvane --team-sql WRITER READER\n"
                                  "       morvane --deadlock-session ADDRESS/DATABASE [--remove] [--yes]\n"
                                  "       morvane --deadlocks ADDRESS [--since DURATION | --from T --to T]\n"
                                  "               [--print | --json | --xdl DIR]\n"
                                  "       morvane --plan ADDRESS SESSION [--sqlplan FILE] [--json]\n"
                                  "\nOptions:\n");
    for (const auto &entry : entries)
        text += helpEntry(entry.first, width, entry.second);
    // Help-only entries: these options are not registered with the parser in runCommandLine.
    static const QList<QPair<QString, QString>> history = {
        {QStringLiteral("--record"),
         QStringLiteral("Sample the servers for blocking until SIGINT or SIGTERM (ADDRESS left out: the [record] "
                        "servers setting), keep every incident in the history file and print a line when one "
                        "opens and when it closes. One light statement per sample; nothing is created on the server.")},
        {QStringLiteral("--interval <SECONDS>"), QStringLiteral("With --record: seconds between samples (1 to 3600; default 5).")},
        {QStringLiteral("--alert-command <PROGRAM>"),
         QStringLiteral("With --record: run PROGRAM (no shell) for each alert and each \"已解除\", the incident's JSON "
                        "on its stdin; killed after 10 s; a failure is logged.")},
        {QStringLiteral("--history"),
         QStringLiteral("List the recorded incidents (default: the last 24 hours) as a table; with --tsv or --json "
                        "in those forms.")},
        {QStringLiteral("--since <DURATION>"), QStringLiteral("With --history: this far back (90m, 24h, 7d).")},
        {QStringLiteral("--from <T>"), QStringLiteral("With --history: from this local time (\"YYYY-MM-DD HH:MM\").")},
        {QStringLiteral("--to <T>"), QStringLiteral("With --history: up to this local time.")},
        {QStringLiteral("--server <ADDRESS>"), QStringLiteral("With --history: one server's incidents only.")},
        {QStringLiteral("--incident <ID>"),
         QStringLiteral("With --history: one incident, its chain as recorded (--tree, the default) or everything "
                        "kept about it (--json).")},
        {QStringLiteral("--show-incident <ID>"),
         QStringLiteral("Open the history window at incident ID (what clicking a recorder's desktop notification "
                        "does).")},
        {QStringLiteral("--top <BY>"),
         QStringLiteral("With --history: heads ranked by the blocked session-seconds they caused, grouped by "
                        "program, login, host, object or statement; each incident counted once.")},
        {QStringLiteral("--history-url <URL>"),
         QStringLiteral("A team's history in PostgreSQL, postgresql://USER@HOST:PORT/DB?sslmode=verify-full (the "
                        "[history] url setting): --record still writes the history file first and a background "
                        "forwarder sends it on; --history reads every recorder's servers from it. No password in "
                        "the URL: the keyring's entry for postgresql://USER@HOST:PORT, else ~/.pgpass. TLS "
                        "verify-full by default beyond loopback.")},
        {QStringLiteral("--team-sql <WRITER> <READER>"),
         QStringLiteral("Print the SQL that prepares a team's PostgreSQL database for its history: the roles "
                        "WRITER (recorders) and READER (--history, the window), made when missing, and the schema "
                        "morvane owned by WRITER and readable by READER. Run it as a superuser connected to the "
                        "database (psql -d DB -f -).")},
    };
    // The history file's path is shown as written here, with the variable unexpanded.
    text += QStringLiteral("\nRecording and history (%1):\n").arg(QStringLiteral("$XDG_STATE_HOME/morvane/history.sqlite"));
    for (const auto &entry : history)
        text += helpEntry(entry.first, width, entry.second);
    static const QList<QPair<QString, QString>> deadlocks = {
        {QStringLiteral("--deadlocks <ADDRESS>"),
         QStringLiteral("The deadlocks and the lock waits over 30 s that the server's built-in system_health session "
                        "still holds, read straight from it (VIEW SERVER STATE; on 2022 VIEW SERVER PERFORMANCE STATE): "
                        "each with its victims, processes, statements and the resources they held and waited for, and "
                        "how often the same deadlock occurred. With --since or --from/--to only that range; --json as "
                        "one JSON object; --xdl DIR writes each deadlock's own XML as an .xdl file into DIR.")},
        {QStringLiteral("--xdl <DIR>"), QStringLiteral("With --deadlocks: one .xdl file per deadlock into DIR.")},
        {QStringLiteral("--deadlock-session <ADDRESS>"),
         QStringLiteral("Azure SQL Database keeps deadlocks only where master reads them "
                        "(sys.fn_xe_telemetry_blob_target_read_file): --deadlocks HOST/master reads those, and for a "
                        "database ADDRESS (HOST/DATABASE) this prints the T-SQL of an event session of that database "
                        "recording its deadlocks to a ring buffer (ALTER ANY DATABASE EVENT SESSION), which "
                        "--deadlocks then reads; run only with --yes, removed with --remove.")},
    };
    text += QStringLiteral("\nDeadlocks (read from the server, no recorder needed):\n");
    for (const auto &entry : deadlocks)
        text += helpEntry(entry.first, width, entry.second);
    static const QList<QPair<QString, QString>> plans = {
        {QStringLiteral("--plan <ADDRESS>"),
         QStringLiteral("With a SESSION id: that session's execution plan as an operator tree, read on demand "
                        "(VIEW SERVER STATE): a running request's live plan where the server has it, else its cached "
                        "plan; an idle session's last statements' plans. \u2605 marks the operators on the table and "
                        "index the session or the sessions it blocks wait on, \u2606 those on that table through "
                        "another index.")},
        {QStringLiteral("--sqlplan <FILE>"),
         QStringLiteral("With --plan: also save the plan as FILE.sqlplan (never overwritten: a new name instead).")},
    };
    text += QStringLiteral("\nExecution plans:\n");
    for (const auto &entry : plans)
        text += helpEntry(entry.first, width, entry.second);
    text += QStringLiteral("\nMetrics for Prometheus:\n");
    for (const auto &entry : metrics)
        text += helpEntry(entry.first, width, entry.second);
    // The same texts that addTo gives the parser, so the Arguments section matches the parser's
    // descriptions.
    text += QStringLiteral("\nArguments:\n")
            + helpEntry(QStringLiteral("ADDRESS"), width, options.addressHelp)
            + helpEntry(QStringLiteral("USER"), width, options.userHelp);
    return text + epilogue();
}

// Checks and rejects conflicting arguments before any settings are loaded or any server is
// contacted; every usage error returns 2 through usageError.
int runCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    const Options options;
    options.addTo(&parser);
    // Fails on an unknown option or an option missing its value.
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    // Help and version come before every other check, so they work even next to conflicting
    // options.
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
        // Inside this branch at least one password option is set, so equal flags mean both are
        // set; a report mode alongside either is refused too.
        if (setPassword == parser.isSet(options.forgetPassword) || parser.isSet(options.print)
            || parser.isSet(options.tsv) || parser.isSet(options.tree) || parser.isSet(options.json))
            return usageError(QStringLiteral("--set-password and --forget-password go alone"));
        if (positional.size() > 1)
            return usageError(QStringLiteral("one login name at most"));
        // The first positional argument is the login name; without one the login name from the
        // settings is used.
        const QString user = positional.value(0, Settings::load().user);
        return setPassword ? setPasswordCommand(user) : forgetPasswordCommand(user);
    }
    ReportRequest request;
    int modes = 0;
    // Counts the report modes given; request.mode keeps the last one seen, but the check below
    // accepts only a count of one.
    for (const auto &[option, mode] :
         {std::pair{&options.print, ReportRequest::Print}, std::pair{&options.tsv, ReportRequest::Tsv},
          std::pair{&options.tree, ReportRequest::Tree}, std::pair{&options.json, ReportRequest::Json}})
        if (parser.isSet(*option)) {
            request.mode = mode;
            ++modes;
        }
    // No report mode is an error here as well; the text tells that leaving every option out opens
    // the window.
    if (modes != 1)
        return usageError(QStringLiteral(
            "give one of --print, --tsv, --tree and --json, or no option for the window"));
    if (parser.isSet(options.watch)) {
        bool ok = false;
        // Fractions are accepted: 0.5 gives a snapshot every half second; the range runs from 0.1
        // s to one day.
        request.watchSeconds = parser.value(options.watch).toDouble(&ok);
        if (!ok || request.watchSeconds < 0.1 || request.watchSeconds > 86400)
            return usageError(QStringLiteral("--watch takes the seconds between snapshots (0.1 to 86400)"));
    }
    if (parser.isSet(options.count)) {
        bool ok = false;
        // The number is checked before the pairing with --watch, so "--count 0" without --watch
        // reports the bad number first.
        request.count = parser.value(options.count).toInt(&ok);
        if (!ok || request.count < 1)
            return usageError(QStringLiteral("--count takes a number of snapshots, 1 or more"));
        if (!parser.isSet(options.watch))
            return usageError(QStringLiteral("--count goes with --watch"));
    }
    // --plans is refused with every report mode but --json.
    if (parser.isSet(options.plans) && request.mode != ReportRequest::Json)
        return usageError(QStringLiteral("--plans goes with --json"));
    request.plans = parser.isSet(options.plans);
    // Several addresses are passed on in the order given; none means the local server.
    request.addresses = positional.isEmpty() ? QStringList{QStringLiteral("127.0.0.1")} : positional;
    request.settings = Settings::load();
    return runReports(request);
}
