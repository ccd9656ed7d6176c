#include "historycommand.h"
#include "keyringondemand.h"
#include "modules.h"
#include "settings.h"
#include "translation.h"

#include <QCoreApplication>

// --history: the reports of the history file or the team's database; it logs in to no
// SQL Server. The keyring is loaded only to look up the team database's password.
extern "C" Q_DECL_EXPORT int morvaneHistoryMain(int argc, char **argv)
{
    Settings::setPasswordStore(keyringOnDemand());
    QCoreApplication app(argc, argv);
    installQtTranslation(app);
    return runHistoryCommand(app.arguments());
}
