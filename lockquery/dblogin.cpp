#include "dblogin.h"

#include "cancel.h"
#include "clientconfig.h"
#include "dblibcall.h"

#include <sybdb.h>

void *dbLogin(const LoginParams &params, Error *error)
{
    initialiseDbLibrary();
    // db-lib takes the host, the port, the encryption level and the certificate checks
    // from the tool's own configuration file only (DBSETLENCRYPT fails and changes
    // nothing); no freetds.conf of the user's or the system's is read.
    const std::unique_ptr<ClientConfiguration> configuration =
        ClientConfiguration::acquire(params.settings, params.address, error);
    if (!configuration)
        return nullptr;
    CallScope scope;
    LOGINREC *login = dblogin();
    if (!login) {
        *error = scope.failure(QStringLiteral("Out of memory"), params.shownAddress);
        return nullptr;
    }
    DBSETLUSER(login, params.settings.user.toUtf8().constData());
    DBSETLPWD(login, params.settings.password.toUtf8().constData());
    DBSETLAPP(login, params.application.toUtf8().constData());
    DBSETLHOST(login, params.host.toUtf8().constData());
    DBSETLDBNAME(login, params.database.toUtf8().constData());
    DBSETLCHARSET(login, "UTF-8");
    DBSETLVERSION(login, DBVERSION_74);
    dbsetlogintime(params.settings.loginTimeoutSeconds);
    dbsettime(params.settings.queryTimeoutSeconds);

    const CancelSignal *cancel = CancelSignal::current();
    if (!configuration->beginLogin([cancel] { return cancel && cancel->isRequested(); })) {
        dbloginfree(login);
        *error = {QString(), QStringLiteral("查询已取消"), UserCancelled};
        return nullptr;
    }
    DBPROCESS *dbproc = dbopen(login, configuration->serverName().constData());
    configuration->endLogin();
    // A refused handshake says only that it failed: a second attempt, logging, tells why.
    // Not after a time-out or an unreachable server, nor once the server has answered.
    if (!dbproc && configuration->checksCertificate() && scope.serverErrorCount() == 0) {
        const Error first = scope.failure(QStringLiteral("Unable to connect"), params.shownAddress);
        if (first.number != SYBETIME && first.number != SYBECONN
            && configuration->beginDiagnosis([cancel] { return cancel && cancel->isRequested(); })) {
            CallScope diagnosis;
            dbproc = dbopen(login, configuration->serverName().constData());
            configuration->endDiagnosis();
            if (!dbproc) {
                dbloginfree(login);
                *error = first;
                if (const std::optional<Error> refused = configuration->certificateFailure())
                    *error = {QString(), refused->message, first.number};
                return nullptr;
            }
        }
    }
    dbloginfree(login);
    if (!dbproc) {
        *error = scope.failure(QStringLiteral("Unable to connect"), params.shownAddress);
        if (params.settings.encryption == QLatin1String("require") && error->number == SYBEFCON)
            error->message += QStringLiteral(" (encryption = require: the server must offer encryption)");
        return nullptr;
    }
    dbsetinterrupt(dbproc, checkDbInterrupt, handleDbInterrupt);
    return dbproc;
}
