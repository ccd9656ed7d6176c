#pragma once

#include "enrichsql.h"
#include "waitresource.h"

#include <QHash>
#include <QMap>
#include <QString>

#include <optional>

class Connection;

// What a database's names batch says of one key.
struct NamedObject
{
    QString database;
    QString schema;
    QString object; // a temporary table as #name
    QString index;
    QString unresolved;
};

// A key as the names batch answers it: kind, id1, id2.
using NameKey = QString;
[[nodiscard]] NameKey nameKey(char kind, qint64 id1, qint64 id2);

// What a resource needs looked up in its database, or none.
[[nodiscard]] std::optional<Sql::Enrich::Key> nameKeyOf(const WaitResource &r);

// Names `keys` of every database in one batch. A lookup that failed marks its
// database's keys with the reason, given in `failures` by database.
[[nodiscard]] QHash<qint64, QHash<NameKey, NamedObject>> readNames(Connection &cn,
                                                                  const QMap<qint64, QVector<Sql::Enrich::Key>> &keys,
                                                                  int *batches, QHash<qint64, QString> *failures);
