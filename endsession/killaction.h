#pragma once

#include "blockingforest.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

class ResultSet;

// What the user asked to end: a session as the list showed it (its id and the login
// time seen with it, so a reused id is told apart), or the unit of work of an orphaned
// distributed transaction.
struct KillTarget
{
    qint64 spid = 0; // the session; -2 for an orphaned transaction
    QDateTime loginTime;
    QUuid uow;

    [[nodiscard]] static KillTarget session(qint64 spid, const QDateTime &loginTime);
    [[nodiscard]] static KillTarget orphan(const QUuid &uow);
    [[nodiscard]] bool isOrphan() const { return spid == -2; }
};

// The exact statement that ends `target`: the confirmation shows it, "复制 KILL 语句"
// copies it and endSession() sends it. Empty for an orphan without a unit of work.
[[nodiscard]] QString killStatementFor(const KillTarget &target);

// Whether a node of the forest may be offered the KILL action, with the menu text and,
// when it may not, why (the disabled entry's tooltip).
struct KillOffer
{
    bool enabled = false;
    QString menuText;
    QString reason;
};

// Offered: a session that blocks others, unless it is the tool's own (`ownSpid`) or not
// a user session; and an orphaned distributed transaction (-2). `isUserProcess` comes
// from sys.dm_exec_sessions when known; without it a session below 51 counts as a
// system session, as SQL Server numbers them.
[[nodiscard]] KillOffer killOffer(const BlockingForest &forest, int node, qint64 ownSpid,
                                  std::optional<bool> isUserProcess = std::nullopt);

// What the confirmation shows, from the rows the list already has.
struct KillDetails
{
    QString server;
    KillTarget target;
    QString login;
    QString host;
    QString program;
    QString database;
    qint64 openTransactions = 0;
    int blockedDirectly = 0;
    int blockedTotal = 0;
    QString statementHead; // the first lines of its last statement
    QString killStatement;

    // The dialog's lines, label and value: "服务器：…", "进程ID：…", …
    [[nodiscard]] QStringList lines() const;
};

// For the session or -2 node `node` of `forest` built from `qry`'s rows; `uow` for an
// orphan, once read.
[[nodiscard]] KillDetails killDetails(const ResultSet &qry, const BlockingForest &forest, int node,
                                      const QString &server, const QUuid &uow = QUuid());

// At most `lines` lines of `statement`, blank ones at the start dropped, "…" after a cut.
[[nodiscard]] QString statementHead(const QString &statement, int lines = 5);
