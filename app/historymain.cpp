#include "historycommand.h"
#include "modules.h"
#include "translation.h"

#include <QCoreApplication>

// --history: the reports of the history file; it logs in to no server.
extern "C" Q_DECL_EXPORT int morvaneHistoryMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    installQtTranslation(app);
    return runHistoryCommand(app.arguments());
}
