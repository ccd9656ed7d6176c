/*
 * Checks what a LocalRecorder's outbox becomes once a HistoryForwarder has sent it into the team's
 * PostgreSQL database. Each test writes incidents into a fresh local file, starts a forwarder and
 * polls its backlog down to zero. It then reads the rows back through a TeamStore opened as
 * morvane_writer, or counts them directly with m_pg. One server and one team database serve the
 * whole class, so cleanup empties the team tables after every test and each count starts from
 * zero. Tests that change the schema undo the change before they assert, so a failure cannot spill
 * into later tests.
 */
#include "columnarrays.h"
#include "historyforwarder.h"
#include "historystore.h"
#include "postgresserver.h"
#include "teamfixture.h"
#include "teamlocalrecorder.h"
#include "teamsql.h"
#include "teamstore.h"

#include <QSignalSpy>
#include <QTest>

// What a team's database is sent: keyed by each recorder's own identity, texts it cannot
// hold made visible, what it refuses set aside while the rest goes on.
class TestTeamForwarding : public QObject
{
    Q_OBJECT
private:
    // Started once in initTestCase and shared by every test; the tests count its rows directly,
    // without going through TeamStore.
    PostgresServer m_pg;

    // The fixture's teamUrl for the given role, with `query` appended; the connection tests pass
    // the TLS settings through it.
    TeamUrl url(const QString &user, const QString &query = QString()) const { return teamUrl(m_pg, user, query); }
    // The forwarder's settings for one local file, under the recorder name given. Tests pass an
    // empty name only when they need the settings' url, to open their own TeamStore on the same
    // database.
    HistoryForwarder::Config config(const LocalRecorder &local, const QString &recorder) const
    {
        return forwarderConfig(m_pg, local, recorder);
    }
    // Counts rows of a table in the morvane schema of the morvane database, bypassing TeamStore so
    // the tests see exactly what was stored.
    int count(const QString &table) { return m_pg.value(QStringLiteral("select count(*) from morvane.") + table, QStringLiteral("morvane")).toInt(); }

private slots:
    void initTestCase()
    {
        // Without a usable PostgreSQL every test of the class is skipped rather than failed.
        if (const QString reason = PostgresServer::unavailableReason(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        QString error;
        QVERIFY2(m_pg.start(&error), qPrintable(error));
        // Creates the team database and its roles; the tests below log in as morvane_writer with
        // "writer-secret".
        QVERIFY2(makeTeamDatabase(m_pg, &error), qPrintable(error));
    }

    void cleanup()
    {
        QString error;
        // Runs only while the server is up. Truncating with cascade also empties every table that
        // references these four, so no test sees another's rows.
        if (m_pg.isRunning() && count(QStringLiteral("team_incidents")) >= 0)
            m_pg.exec(QStringLiteral("truncate morvane.team_incidents, morvane.team_samples, morvane.team_statements,"
                                     " morvane.team_server_events cascade"),
                      &error, nullptr, QStringLiteral("morvane"));
    }

    // PostgreSQL's text holds no U+0000 and no half surrogate pair: such texts arrive in a
    // visible form instead of breaking the batch (and every batch after it).
    void textsPostgresCannotHoldArriveVisibly_data()
    {
        // `program` is the head program written locally; `arrives` is what the team's row must
        // hold.
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("arrives");
        // A NUL in the middle comes back as ColumnArrays::nulStandIn at the same place, with the
        // text around it kept.
        QTest::newRow("nul") << QStringLiteral("P") + QChar(0) + QStringLiteral("NUL")
                             << QStringLiteral("P") + ColumnArrays::nulStandIn + QStringLiteral("NUL");
        // A NUL as the very last character is replaced too, not dropped or cut off.
        QTest::newRow("nul last") << QStringLiteral("end") + QChar(0) << QStringLiteral("end") + ColumnArrays::nulStandIn;
    }

    void textsPostgresCannotHoldArriveVisibly()
    {
        QFETCH(QString, program);
        QFETCH(QString, arrives);
        LocalRecorder lyon;
        QString error;
        QVERIFY2(lyon.open(&error), qPrintable(error));
        // One incident on sql-lyon whose head program is the row's text.
        QVERIFY2(lyon.incident(QStringLiteral("sql-lyon"), 0, 2, program, &error), qPrintable(error));
        HistoryForwarder forwarder(config(lyon, QStringLiteral("rec-lyon")));
        QSignalSpy troubles(&forwarder, &HistoryForwarder::trouble);
        forwarder.start();
        // Polls for up to 30 s; a backlog of zero means the forwarder has dealt with every outbox
        // item.
        QTRY_COMPARE_WITH_TIMEOUT(forwarder.backlog(), 0, 30000);
        // The ternary keeps the failure message from reading a signal that never came.
        QVERIFY2(troubles.isEmpty(), troubles.isEmpty() ? "" : qPrintable(troubles.first().first().toString()));
        // Nothing was refused: the NUL was rewritten before sending, not set aside by the
        // database.
        QCOMPARE(forwarder.setAside(), 0);
        TeamStore writer;
        // Reuses the forwarder's own url, so the read-back goes to the database the forwarder
        // wrote to.
        QVERIFY2(writer.open(config(lyon, {}).url, QStringLiteral("writer-secret"), TeamStore::Access::Write, &error),
                 qPrintable(error));
        // A window from at(-10) to at(1000) holds the incident written at 0.
        const QVector<IncidentSummary> list = writer.incidents(at(-10), at(1000));
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().headProgram, arrives);
    }

    // What PostgreSQL refuses for its content (here a rule the team's DBA added) is set
    // aside and said once; everything around it arrives.
    void refusedItemsAreSetAsideAndTheRestArrives()
    {
        // The writer store is opened before the constraint is added and is not used after that.
        QString error;
        TeamStore tables;
        QVERIFY2(tables.open(url(QStringLiteral("morvane_writer")), QStringLiteral("writer-secret"), TeamStore::Access::Write, &error),
                 qPrintable(error));
        // A check constraint the program does not know: any incident whose head program starts
        // with "evil" is refused by the server itself.
        QVERIFY2(m_pg.exec(QStringLiteral("alter table morvane.team_incidents add constraint no_evil"
                                          " check (head_program not like 'evil%')"),
                           &error, nullptr, QStringLiteral("morvane")),
                 qPrintable(error));
        LocalRecorder lyon;
        QVERIFY2(lyon.open(&error), qPrintable(error));
        // Its error quotes the row, escape sequence and all: it reaches no terminal raw.
        const QString evil = QStringLiteral("evil\x1b]0;owned\x07\x1b[31m");
        // A server each: a session's facts are those it was first seen with.
        QStringList servers;
        // Five incidents, "evil" at positions 1 and 3. servers.size() is read before the append,
        // so the names run sql-0 to sql-4, one server per incident.
        for (const QString &program : {QStringLiteral("a"), evil, QStringLiteral("b"), evil, QStringLiteral("c")}) {
            servers << QStringLiteral("sql-%1").arg(servers.size());
            QVERIFY2(lyon.incident(servers.last(), 0, 2, program, &error), qPrintable(error));
        }
        HistoryForwarder forwarder(config(lyon, QStringLiteral("rec-lyon")));
        QSignalSpy troubles(&forwarder, &HistoryForwarder::trouble);
        forwarder.start();
        QTRY_COMPARE_WITH_TIMEOUT(forwarder.backlog(), 0, 30000);
        // The backlog drains although two items fail; setAside settles at 2, once for each "evil"
        // incident.
        QTRY_COMPARE_WITH_TIMEOUT(forwarder.setAside(), 2, 30000);
        // Stopping the forwarder before the constraint is dropped means no send is in flight while
        // the rows are counted.
        forwarder.stop();
        m_pg.exec(QStringLiteral("alter table morvane.team_incidents drop constraint no_evil"), &error, nullptr,
                  QStringLiteral("morvane"));
        // Two refusals give a single trouble signal.
        QCOMPARE(troubles.size(), 1);
        const QString said = troubles.first().first().toString();
        // The message carries the expected fragment and the constraint's name, so the reader knows
        // which rule refused it.
        QVERIFY2(said.contains(QStringLiteral("拒收")) && said.contains(QStringLiteral("no_evil")), qPrintable(said));
        // The ESC and BEL in the refused text must not reach the message as control characters.
        for (const QChar c : said)
            QVERIFY2(c.category() != QChar::Other_Control, qPrintable(said));
        // 3 = 5 written − 2 refused.
        QCOMPARE(count(QStringLiteral("team_incidents")), 3);
        // Samples of all five servers are summed, including the two whose incidents were refused:
        // those samples must still arrive.
        int samples = 0;
        for (const QString &server : std::as_const(servers))
            samples += int(lyon.store.timeline(at(-10), at(1000), server).size());
        QCOMPARE(count(QStringLiteral("team_samples")), samples);
        // The refused items stay in the local outbox, set aside rather than deleted.
        QCOMPARE(lyon.store.outbox().setAsideCount(), 2);
        QCOMPARE(lyon.store.incidents(at(-10), at(1000)).size(), 5); // kept locally
    }

    // Two recorders of one host name, or one whose file was made anew, never overwrite
    // each other's incidents: the rows are keyed by the file's own identity.
    void recordersSharingAHostNameKeepTheirOwnRows()
    {
        // Two separate local files, so each has its own identity.
        LocalRecorder first, second;
        QString error;
        QVERIFY2(first.open(&error) && second.open(&error), qPrintable(error));
        // Both record on sql-lyon, one incident starting at 0 and one at 500, with different head
        // programs.
        QVERIFY2(first.incident(QStringLiteral("sql-lyon"), 0, 2, QStringLiteral("甲"), &error), qPrintable(error));
        QVERIFY2(second.incident(QStringLiteral("sql-lyon"), 500, 4, QStringLiteral("乙"), &error), qPrintable(error));
        // Both forwarders use the same recorder name, the case where keying by name alone would
        // make one overwrite the other.
        HistoryForwarder a(config(first, QStringLiteral("rec-host")));
        HistoryForwarder b(config(second, QStringLiteral("rec-host")));
        a.start();
        b.start();
        QTRY_COMPARE_WITH_TIMEOUT(a.backlog(), 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(b.backlog(), 0, 30000);
        TeamStore writer;
        QVERIFY2(writer.open(config(first, {}).url, QStringLiteral("writer-secret"), TeamStore::Access::Write, &error),
                 qPrintable(error));
        const QVector<IncidentSummary> list = writer.incidents(at(-10), at(2000));
        // Two rows, not one overwritten by the other.
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[0].headProgram, QStringLiteral("甲"));
        // The list comes back ordered by start time, so the incident at 0 comes first.
        QCOMPARE(list[0].first, at(0));
        QCOMPARE(list[1].headProgram, QStringLiteral("乙"));
        // The name shown is the configured recorder name, even though the rows are keyed by the
        // file's identity.
        QCOMPARE(list[0].recorder, QStringLiteral("rec-host"));
        // Every sample from both files is in the team table.
        QCOMPARE(count(QStringLiteral("team_samples")),
                 int(first.store.timeline(at(-10), at(2000), QStringLiteral("sql-lyon")).size()
                     + second.store.timeline(at(-10), at(2000), QStringLiteral("sql-lyon")).size()));
    }

    // A database made by an older program: its rows keep their recorder as their key.
    void olderTeamSchemaKeepsItsRows()
    {
        // A separate database, "older", built by hand as an earlier program would have left it.
        QString error;
        QVERIFY2(m_pg.exec(QStringLiteral("create database older"), &error), qPrintable(error));
        // The version table reads 1 and only the first schema step is run.
        QStringList setup{QStringLiteral("create schema morvane"), QString::fromLatin1(teamsql::versionTable),
                          QStringLiteral("insert into morvane.schema_version values(1)")};
        setup << teamsql::schemaSteps().front();
        // An incident keyed by the recorder name "old-host" with incident id 1, its first and last
        // times given in milliseconds.
        setup << QStringLiteral("insert into morvane.team_incidents(recorder_id, server, incident_id, first_ms, last_ms,"
                                " open, end_unknown, samples, peak_blocked, quiet_hours) values('old-host', 'sql-lyon', 1,"
                                " %1, %2, false, false, 3, 2, false)")
                     .arg(at(0).toMSecsSinceEpoch())
                     .arg(at(10).toMSecsSinceEpoch());
        // Ownership passes to morvane_writer because only a table's owner may alter it in
        // PostgreSQL, and the writer's open below upgrades the schema.
        setup << QStringLiteral("alter schema morvane owner to morvane_writer")
              << QStringLiteral("alter table morvane.team_incidents owner to morvane_writer");
        for (const char *table : {"schema_version", "team_statements", "team_sessions", "team_session_statements",
                                  "team_heads", "team_points", "team_chain", "team_samples", "team_servers",
                                  "team_server_events"})
            setup << QStringLiteral("alter table morvane.%1 owner to morvane_writer").arg(QLatin1String(table));
        // The whole setup runs as one script in the "older" database.
        QVERIFY2(m_pg.exec(setup.join(QStringLiteral(";\n")), &error, nullptr, QStringLiteral("older")), qPrintable(error));
        TeamUrl older = url(QStringLiteral("morvane_writer"));
        // The same writer url, pointed at the "older" database.
        older.database = QStringLiteral("older");
        TeamStore writer;
        QVERIFY2(writer.open(older, QStringLiteral("writer-secret"), TeamStore::Access::Write, &error), qPrintable(error));
        // Opening as writer has raised the stored version to the program's current one.
        QCOMPARE(m_pg.value(QStringLiteral("select version from morvane.schema_version"), QStringLiteral("older")).toInt(),
                 TeamStore::schemaVersion());
        LocalRecorder lyon;
        QVERIFY2(lyon.open(&error), qPrintable(error));
        QVERIFY2(lyon.incident(QStringLiteral("sql-lyon"), 100, 2, QStringLiteral("新"), &error), qPrintable(error));
        OutboxBatch batch;
        // The new recorder's outbox becomes a batch that is sent by hand below.
        QVERIFY2(lyon.store.outbox().read(1000, &batch, &error), qPrintable(error));
        // Sent under the same name "old-host" and with its own incident id 1. Only the file's
        // identity tells this incident from the old row.
        QVERIFY2(writer.send(lyon.store.connection().recorderUuid(), QStringLiteral("old-host"), batch, &error), qPrintable(error));
        const QVector<IncidentSummary> list = writer.incidents(at(-10), at(1000));
        QCOMPARE(list.size(), 2); // the old incident 1 and the new recorder's incident 1
        QCOMPARE(list[0].first, at(0));
        // The upgraded row still shows the recorder it was stored under.
        QCOMPARE(list[0].recorder, QStringLiteral("old-host"));
        QCOMPARE(list[1].first, at(100));
    }
};

// No GUI is needed; the core event loop is enough for QTRY polling and QSignalSpy.
QTEST_GUILESS_MAIN(TestTeamForwarding)
#include "tst_teamforwarding.moc"
