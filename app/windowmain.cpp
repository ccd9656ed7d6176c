#include "Unit1.h"
#include "clientconfig.h"
#include "historywindow.h"
#include "keyring.h"
#include "modules.h"
#include "queryrunner.h"
#include "settings.h"
#include "stopsignals.h"
#include "translation.h"
#include "version.h"

#include <QApplication>
#include <QLineEdit>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The window, or with --show-incident ID the history window at that incident.
extern "C" Q_DECL_EXPORT int morvaneWindowMain(int argc, char **argv)
{
    // Before any thread starts: the environment is the process's.
    ClientConfiguration::prepareProcess();
    Settings::setPasswordStore(systemKeyring());
    if (argc == 3 && std::strcmp(argv[1], "--show-incident") == 0) {
        QApplication app(argc, argv);
        installQtTranslation(app);
        QGuiApplication::setDesktopFileName(QStringLiteral(MORVANE_APP_ID));
        quitOnStopSignals();
        HistoryWindow window;
        window.showIncident(QString::fromLocal8Bit(argv[2]).toLongLong());
        window.show();
        return app.exec();
    }
    QApplication app(argc, argv);
    installQtTranslation(app);
    QApplication::setApplicationVersion(QStringLiteral(MORVANE_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral(MORVANE_APP_ID));
    // SIGTERM and Ctrl+C close the window as its close does, leaving no temporary folder.
    quitOnStopSignals();
    Form1 = new TForm1;
    // An address named on the command line fills the address box.
    if (argc > 1)
        Form1->Edit1->setText(QString::fromLocal8Bit(argv[1]));
    Form1->show();
    const int code = app.exec();
    delete Form1;
    Form1 = nullptr;
    // A worker still in a login when the window closed keeps running; leave without
    // tearing down what it uses.
    if (QueryRunner::abandonedWorkers() > 0) {
        ClientConfiguration::removeFiles();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
