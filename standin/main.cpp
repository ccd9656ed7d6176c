#include "catalogue.h"
#include "eventlog.h"
#include "phasecontrol.h"
#include "scenario.h"
#include "server.h"
#include "tls.h"

#include <QCoreApplication>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace standin;

namespace {

// Created in main before the handlers are installed; the handler writes to index 1 and serve reads
// index 0.
int stopPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 0;
    // The handler does nothing but write one byte; the result is discarded.
    [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &c, 1);
}

int usage(const char *message)
{
    std::fprintf(stderr,
                 "%s\nusage: morvane-standin [--listen HOST:PORT] [--scenario FILE.json | --demo] [--engine-edition 3|5|8]\n"
                 "                       [--log FILE]\n",
                 message);
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString listen = QStringLiteral("127.0.0.1:1433");
    QString scenarioPath;
    QString logPath;
    bool demo = false;
    int engineEdition = 0;
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        // An option that needs a value but comes last falls through to the unknown-or-incomplete
        // branch.
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--listen") && hasValue) {
            listen = args.at(++i);
        } else if (a == QLatin1String("--scenario") && hasValue) {
            scenarioPath = args.at(++i);
        } else if (a == QLatin1String("--log") && hasValue) {
            logPath = args.at(++i);
        } else if (a == QLatin1String("--engine-edition") && hasValue) {
            engineEdition = args.at(++i).toInt();
            if (engineEdition != 3 && engineEdition != 5 && engineEdition != 8)
                return usage("--engine-edition: expected 3 (SQL Server), 5 (Azure SQL Database) or 8 (managed instance)");
        } else if (a == QLatin1String("--demo")) {
            demo = true;
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            usage("The TDS stand-in for SQL Server, for tests and the demo; loopback only.");
            return 0;
        } else {
            return usage(qPrintable(QStringLiteral("unknown or incomplete option: %1").arg(a)));
        }
    }
    if (demo && !scenarioPath.isEmpty())
        return usage("--demo and --scenario exclude each other");

    // Splits at the last colon, so the host may itself hold colons. With no colon, or a colon at
    // the start as in ":1433", portOk stays false and the address is rejected.
    const int colon = listen.lastIndexOf(QLatin1Char(':'));
    bool portOk = false;
    const int port = colon > 0 ? listen.mid(colon + 1).toInt(&portOk) : 0;
    if (!portOk || port < 0 || port > 65535)
        return usage(qPrintable(QStringLiteral("--listen: expected HOST:PORT, got '%1'").arg(listen)));
    const QString host = listen.left(colon);

    // --demo reads a Qt resource. With neither option json stays empty and loadScenario gets the
    // default-scenario label.
    const QString source = demo ? QStringLiteral(":/standin/demo.json") : scenarioPath;
    QByteArray json;
    if (!source.isEmpty()) {
        QFile file(source);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(source), qPrintable(file.errorString()));
            return 1;
        }
        json = file.readAll();
    }
    Scenario scenario;
    QString error;
    if (!loadScenario(json, source.isEmpty() ? QStringLiteral("(default scenario)") : source, &scenario, &error)) {
        std::fprintf(stderr, "morvane-standin: %s\n", qPrintable(error));
        return 1;
    }

    // Both cloud editions report version 12.0.2000.8 whatever their features.
    if (engineEdition) {
        scenario.server.engineEdition = engineEdition;
        scenario.systemHealth.engineEdition = engineEdition;
        // A managed instance keeps its event files in Azure Blob Storage.
        if (engineEdition == 8)
            scenario.systemHealth.eventFilesInBlobStorage = true;
        // The version is rewritten only when isCloud() holds for the newly set edition.
        if (scenario.server.isCloud()) {
            scenario.server.majorVersion = 12;
            scenario.server.build = 2000;
        }
    }

    if (scenario.tls && !setUpTlsContext(scenario.tlsCertificate, scenario.tlsKey, &error)) {
        std::fprintf(stderr, "morvane-standin: %s\n", qPrintable(error));
        return 1;
    }

    EventLog log;
    if (!logPath.isEmpty() && !log.open(logPath)) {
        std::fprintf(stderr, "morvane-standin: cannot open log %s\n", qPrintable(logPath));
        return 1;
    }
    // The scenario is moved into the catalogue; from here on it is read through
    // catalogue.scenario().
    Catalogue catalogue(std::move(scenario));
    Server server(catalogue, log);
    if (!server.listen(host, port, &error)) {
        std::fprintf(stderr, "morvane-standin: %s\n", qPrintable(error));
        return 1;
    }

    if (::pipe2(stopPipe, O_CLOEXEC) != 0)
        return 1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // With SIGPIPE ignored, a write to a closed client socket fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    startPhaseControl(catalogue, catalogue.scenario().phaseSeconds);
    // Printed and flushed before serving, so a process reading stdout sees the address once
    // listening has begun.
    std::printf("listening on %s:%d\n", qPrintable(server.host()), server.port());
    std::fflush(stdout);
    server.serve(stopPipe[0]);
    std::fflush(stdout);
    // Connection threads may be blocked in the network; end without unwinding them.
    std::_Exit(0);
}
