#include "lockquery.h"

#include "cancel.h"
#include "connection.h"
#include "directreadsql.h"
#include "resultset.h"
#include "sqltext.h"

namespace {

// A stop requested between two steps ends the run before the next one.
Outcome stopped()
{
    const CancelSignal *cancel = CancelSignal::current();
    if (cancel && cancel->isRequested())
        return Error{QString(), QStringLiteral("查询已取消"), UserCancelled};
    return std::nullopt;
}

Outcome runSteps(Connection &cn, ResultSet &qry, const QString &address,
                 const QString &scriptBoxText)
{
    cn.close();
    if (Outcome e = cn.setServerAddress(address))
        return e;
    if (Outcome e = cn.open())
        return e;
    if (Outcome e = stopped())
        return e;

    // Azure SQL Database: no server-wide master to create the procedure in; the
    // connected database's views give the same rows.
    if (cn.isAzureSqlDatabase()) {
        qry.close();
        qry.setCommandText(Sql::Direct::lockInfoBatch());
        return qry.open();
    }

    qry.close();
    qry.setCommandText(Sql::existenceBatch());
    if (Outcome e = qry.open())
        return e;
    if (Outcome e = stopped())
        return e;

    if (qry.eof()) {
        qry.close();
        qry.setCommandText(Sql::creationStatement(scriptBoxText));
        // 2714: the procedure is there after all: created meanwhile by another run, or
        // hidden from this login's view of the catalogue. Running it tells which.
        if (Outcome e = qry.execSQL(); e && e->number != Sql::ObjectExistsError)
            return e;
        if (Outcome e = stopped())
            return e;
    }

    qry.close();
    qry.setCommandText(Sql::runStatement());
    return qry.open();
}

} // namespace

Outcome runLockQuery(Connection &cn, ResultSet &qry, const QString &address,
                     const QString &scriptBoxText)
{
    // The existence query's answer passes through qry too; what follows qry sees only
    // the state the run ends in.
    qry.disableControls();
    const Outcome outcome = runSteps(cn, qry, address, scriptBoxText);
    qry.enableControls();
    return outcome;
}
