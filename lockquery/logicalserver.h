#pragma once

#include "error.h"

#include <QString>
#include <QStringList>

class Connection;

// An Azure SQL Database logical server reached without a database lands in its master,
// which holds no user sessions: the tool reads each of its databases instead.

// The online user databases that master lists on the open connection `cn`, in name order;
// the server's error when the login may not read them. A name holding "/" cannot be put
// in an address and is left out.
[[nodiscard]] Outcome readLogicalServerDatabases(Connection &cn, QStringList *names);

// "HOST[,PORT]/DATABASE" for `address` as typed (naming no database) and `database`.
[[nodiscard]] QString databaseAddress(const QString &address, const QString &database);

// What to tell when master's list could not be read.
[[nodiscard]] QString logicalServerHint(const Error &error);
