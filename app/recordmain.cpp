#include "clientconfig.h"
#include "keyring.h"
#include "modules.h"
#include "recordcommand.h"
#include "settings.h"
#include "translation.h"

#include <QCoreApplication>

// --record: the recorder, with its metrics and desktop notifications.
extern "C" Q_DECL_EXPORT int morvaneRecordMain(int argc, char **argv)
{
    // Before any thread starts: the environment is the process's.
    ClientConfiguration::prepareProcess();
    Settings::setPasswordStore(systemKeyring());
    QCoreApplication app(argc, argv);
    installQtTranslation(app);
    return runRecordCommand(app.arguments());
}
