#pragma once

#include "postgresserver.h"

// The team's database as docs/team-history.md sets it up: the database morvane, its schema morvane
// owned by the writers' role, read by the readers' role.
inline bool makeTeamDatabase(PostgresServer &pg, QString *error)
{
    return pg.exec(QStringLiteral("create role morvane_writer login password 'writer-secret';"
                                  "create role morvane_reader login password 'reader-secret';"),
                   error)
           && pg.exec(QStringLiteral("create database morvane"), error)
           && pg.exec(QStringLiteral("create schema morvane authorization morvane_writer;"
                                     "grant usage on schema morvane to morvane_reader;"
                                     "alter default privileges for role morvane_writer in schema morvane"
                                     " grant select on tables to morvane_reader;"),
                      error, nullptr, QStringLiteral("morvane"));
}
