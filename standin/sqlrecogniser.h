#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace standin {

// What a batch asks for, recognised from its text. Only the statements the tool and
// common clients send are modelled; everything else is a syntax error.
struct Command
{
    enum Kind {
        Empty,       // blank or comments only
        Set,         // SET options
        Existence,   // select <column> from sysobjects where <c> = '<v>' and <c> = '<v>'
        Create,      // create proc[edure] <name> ...
        Exec,        // exec[ute] <name> [args] (or a bare procedure name)
        SelectValue, // select <integer> | '<text>' | @@version | @@spid | db_name()
        Permission,  // select has_perms_by_name(null, null, '<permission>')[, @@spid]
        Processes,   // select <column>, ... from [master..]sysprocesses
        Use,         // use <database>
        SyntaxError, // 102 near `near`
    };
    struct Argument
    {
        QString name; // empty for a positional argument
        QString value;
    };

    Kind kind = SyntaxError;
    QString near;

    // Existence
    QString selectColumn;
    QString table;
    QString whereColumns[2];
    QString whereValues[2];

    // Create, Exec, Use
    QString name;
    QString text; // Create: the whole batch
    std::vector<Argument> arguments;

    // SelectValue
    QString valueKind; // "int", "text", "version", "spid", "db_name"
    QString value;

    // Permission: the permission's name (Command::value), and whether @@spid follows.
    bool withSpid = false;

    // Processes: the select list as spelt, brackets removed; whether the name reaches
    // the table from any database (qualified with master, or sys.) or from master only.
    QStringList columns;
    bool inMaster = false;
};

[[nodiscard]] Command recogniseBatch(const QString &batch);

// Strips "master.", "dbo." qualifiers and [brackets] from an object name.
[[nodiscard]] QString plainObjectName(const QString &name);

} // namespace standin
