#include "clientconfig.h"
#include "commandline.h"
#include "deadlockscommand.h"
#include "plancommand.h"
#include "deadlocksessioncommand.h"
#include "keyringondemand.h"
#include "modules.h"
#include "settings.h"
#include "translation.h"

#include <QCoreApplication>

// The report modes, --deadlocks, --deadlock-session, --help, --version with other arguments and the password
// commands.
extern "C" Q_DECL_EXPORT int morvaneCommandLineMain(int argc, char **argv)
{
    // Before any thread starts: the environment is the process's.
    ClientConfiguration::prepareProcess();
    Settings::setPasswordStore(keyringOnDemand());
    QCoreApplication app(argc, argv);
    installQtTranslation(app);
    if (isDeadlockSessionCommand(app.arguments()))
        return runDeadlockSessionCommand(app.arguments());
    if (isDeadlocksCommand(app.arguments()))
        return runDeadlocksCommand(app.arguments());
    if (isPlanCommand(app.arguments()))
        return runPlanCommand(app.arguments());
    return runCommandLine(app.arguments());
}
