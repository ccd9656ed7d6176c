#include "lockquery.h"

#include "connection.h"
#include "connectionstring.h"
#include "resultset.h"
#include "sqltext.h"

Outcome runLockQuery(Connection &cn, ResultSet &qry, const QString &address,
                     const QString &scriptBoxText)
{
    cn.close();
    const Settings &settings = cn.settings();
    if (Outcome e = cn.setConnectionString(
            buildConnectionString(settings.user, settings.password, address)))
        return e;
    if (Outcome e = cn.open())
        return e;

    qry.close();
    qry.setCommandText(Sql::existenceQuery());
    if (Outcome e = qry.open())
        return e;

    if (qry.eof()) {
        qry.close();
        qry.setCommandText(Sql::creationStatement(scriptBoxText));
        if (Outcome e = qry.execSQL())
            return e;
    }

    qry.close();
    qry.setCommandText(Sql::runStatement());
    return qry.open();
}
