/*
 * Exercises TeamStore both on its own and behind HistoryForwarder against one shared PostgreSQL
 * server. The tests cover which connections it accepts and which roles may write, and whether two
 * recorders' data reads back as their local files hold it. Some tests send a batch by hand with
 * TeamStore::send to check that a repeat changes no table and that odd texts survive. Others break
 * things during a test, such as stopping the server, revoking grants, leaving the schema out or
 * raising its version, and check that each break is reported rather than read as empty. Every test
 * runs on tables emptied by cleanup, and schema changes are undone before the checks that follow
 * them.
 */
#include "historyforwarder.h"
#include "historystore.h"
#include "postgresserver.h"
#include "teamfixture.h"
#include "teamlocalrecorder.h"
#include "teamsetup.h"
#include "teamstore.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class TestTeamStore : public QObject
{
    Q_OBJECT
private:
    PostgresServer m_pg;

    // The fixture's url for `user`, with an optional query string such as the TLS settings.
    TeamUrl url(const QString &user, const QString &query = QString()) const { return teamUrl(m_pg, user, query); }
    // The forwarder's settings for a local file; the empty recorder name is passed only to take
    // the settings' url.
    HistoryForwarder::Config config(const LocalRecorder &local, const QString &recorder) const
    {
        return forwarderConfig(m_pg, local, recorder);
    }
    // Counts a team table's rows straight from the server, bypassing TeamStore.
    int count(const QString &table) { return m_pg.value(QStringLiteral("select count(*) from morvane.") + table, QStringLiteral("morvane")).toInt(); }

private slots:
    void initTestCase()
    {
        if (const QString reason = PostgresServer::unavailableReason(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        QString error;
        QVERIFY2(m_pg.start(&error), qPrintable(error));
        // Creates the team database and the morvane_writer and morvane_reader roles the tests log
        // in as.
        QVERIFY2(makeTeamDatabase(m_pg, &error), qPrintable(error));
    }

    void cleanup()
    {
        QString error;
        // Runs only while the server is up, because outageLosesNothingAndDoublesNothing stops it
        // for a while.
        if (m_pg.isRunning() && count(QStringLiteral("team_incidents")) >= 0)
            m_pg.exec(QStringLiteral("truncate morvane.team_incidents, morvane.team_samples, morvane.team_statements,"
                                     " morvane.team_server_events cascade"),
                      &error, nullptr, QStringLiteral("morvane"));
    }

    void refusesWhatItCannotTrust_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("query");
        // The fragment is what the open's error must contain; contains("") is always true, so rows
        // that connect pass that check trivially.
        QTest::addColumn<QString>("fragment"); // empty: it connects
        const QString verify = QStringLiteral("?sslmode=verify-full&sslrootcert=");
        QTest::newRow("verified") << "morvane_writer" << "writer-secret" << verify + "CA" << "";
        QTest::newRow("wrong-password") << "morvane_writer" << "wrong" << verify + "CA" << "密码不对";
        QTest::newRow("stranger-ca") << "morvane_writer" << "writer-secret" << verify + "STRANGER" << "无法验证";
        QTest::newRow("reader") << "morvane_reader" << "reader-secret" << verify + "CA" << "";
    }
    void refusesWhatItCannotTrust()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, query);
        QFETCH(QString, fragment);
        // The CA and STRANGER placeholders become the paths of the server's real CA and of a CA
        // that did not sign its certificate.
        query.replace(QStringLiteral("STRANGER"), m_pg.strangerCaPath()).replace(QStringLiteral("CA"), m_pg.caPath());
        TeamStore store;
        QString error;
        // The writer role opens for writing; every other role opens for reading.
        const bool writer = user == QLatin1String("morvane_writer");
        const bool ok = store.open(url(user, query), password, writer ? TeamStore::Access::Write : TeamStore::Access::Read, &error);
        // The open must succeed exactly for the rows that expect no error.
        QCOMPARE(ok, fragment.isEmpty());
        QVERIFY2(error.contains(fragment), qPrintable(error));
    }

    void twoRecordersReachItAndReadBack()
    {
        LocalRecorder lyon, nantes;
        QString error;
        QVERIFY2(lyon.open(&error) && nantes.open(&error), qPrintable(error));
        // Lyon records sql-lyon at 0 and sql-shared at 100; nantes records sql-shared at 100 too.
        QVERIFY2(lyon.incident(QStringLiteral("sql-lyon"), 0, 4, QStringLiteral("订单服务"), &error), qPrintable(error));
        QVERIFY2(lyon.incident(QStringLiteral("sql-shared"), 100, 3, QStringLiteral("订单服务"), &error), qPrintable(error));
        QVERIFY2(nantes.incident(QStringLiteral("sql-shared"), 100, 3, QStringLiteral("报表"), &error), qPrintable(error));
        // Both watch sql-shared: its deadlock reaches the team from each, and is read once.
        QVERIFY2(lyon.deadlock(QStringLiteral("sql-shared"), 110, QStringLiteral("d1"), &error), qPrintable(error));
        // The same deadlock "d1" on sql-shared is recorded by both files; "d2" is recorded only by
        // lyon, on sql-lyon at 20.
        QVERIFY2(nantes.deadlock(QStringLiteral("sql-shared"), 110, QStringLiteral("d1"), &error), qPrintable(error));
        QVERIFY2(lyon.deadlock(QStringLiteral("sql-lyon"), 20, QStringLiteral("d2"), &error), qPrintable(error));
        // The outbox is filled before any forwarder runs, so the first send carries all of it.
        QVERIFY(lyon.store.outbox().backlog() > 0);

        HistoryForwarder a(config(lyon, QStringLiteral("rec-lyon")));
        HistoryForwarder b(config(nantes, QStringLiteral("rec-nantes")));
        // Only forwarder a is watched for trouble.
        QSignalSpy troubles(&a, &HistoryForwarder::trouble);
        a.start();
        b.start();
        QTRY_COMPARE_WITH_TIMEOUT(a.backlog(), 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(b.backlog(), 0, 30000);
        QVERIFY2(troubles.isEmpty(), troubles.isEmpty() ? "" : qPrintable(troubles.first().first().toString()));

        TeamStore reader;
        QVERIFY2(reader.open(url(QStringLiteral("morvane_reader"), QStringLiteral("?sslmode=verify-full&sslrootcert=") + m_pg.caPath()),
                             QStringLiteral("reader-secret"), TeamStore::Access::Read, &error),
                 qPrintable(error));
        const QVector<IncidentSummary> all = reader.incidents(at(-10), at(1000));
        // 3 = lyon's two incidents + nantes's one.
        QCOMPARE(all.size(), 3);
        // sql-shared appears once, although two recorders sent rows for it.
        QCOMPARE(reader.servers(), (QStringList{QStringLiteral("sql-lyon"), QStringLiteral("sql-shared")}));
        const QVector<IncidentSummary> shared = reader.incidents(at(-10), at(1000), QStringLiteral("sql-shared"));
        // The same server at the same time is still two incidents, one per recorder.
        QCOMPARE(shared.size(), 2); // one server, both recorders kept
        QStringList recorders{shared[0].recorder, shared[1].recorder};
        recorders.sort();
        QCOMPARE(recorders, (QStringList{QStringLiteral("rec-lyon"), QStringLiteral("rec-nantes")}));

        // An incident reads back as its recorder's file has it.
        const IncidentSummary &first = all.first();
        // The list is ordered by start time: the sql-lyon incident at 0 comes before the two at
        // 100.
        QCOMPARE(first.server, QStringLiteral("sql-lyon"));
        const std::optional<Incident> team = reader.incident(first.id);
        const QVector<IncidentSummary> localList = lyon.store.incidents(at(-10), at(1000), QStringLiteral("sql-lyon"));
        QCOMPARE(localList.size(), 1);
        const std::optional<Incident> local = lyon.store.incident(localList.first().id);
        QVERIFY(team && local);
        QCOMPARE(team->first, local->first);
        QCOMPARE(team->last, local->last);
        QCOMPARE(team->peakBlocked, local->peakBlocked);
        QCOMPARE(team->sessions.size(), local->sessions.size());
        // mainHead() is dereferenced without a check, so each incident here must have a head.
        QCOMPARE(team->mainHead()->statements, local->mainHead()->statements);
        QCOMPARE(team->peakChain.size(), local->peakChain.size());
        QCOMPARE(first.headStatement, local->mainHead()->statements.first());
        // The team holds as many timeline samples for sql-lyon as the local file does.
        QCOMPARE(reader.timeline(at(-10), at(1000), QStringLiteral("sql-lyon")).size(),
                 lyon.store.timeline(at(-10), at(1000), QStringLiteral("sql-lyon")).size());

        // 3 stored rows: "d1" from each recorder plus "d2".
        QCOMPARE(count(QStringLiteral("team_server_events")), 3);
        const QVector<StoredServerEvent> events = reader.serverEvents(at(-10), at(1000), QString(), true);
        // With the last argument true, the shared "d1" is read once, so two events come back.
        QCOMPARE(events.size(), 2);
        QCOMPARE(events[0].server, QStringLiteral("sql-lyon"));
        // Ordered by time: "d2" at 20 on sql-lyon, then "d1" at 110 on sql-shared.
        QCOMPARE(events[1].server, QStringLiteral("sql-shared"));
        const QVector<StoredServerEvent> localEvents = lyon.store.serverEvents(at(-10), at(1000), QStringLiteral("sql-lyon"), true);
        QCOMPARE(localEvents.size(), 1);
        QCOMPARE(events[0].time, localEvents[0].time);
        // Every field of lyon's event matches the local file's copy.
        QCOMPARE(events[0].objects, localEvents[0].objects);
        QCOMPARE(events[0].statement, localEvents[0].statement);
        QCOMPARE(events[0].xml, localEvents[0].xml);
        // Read without that last argument, the event's xml comes back empty.
        QVERIFY(reader.serverEvents(at(-10), at(1000), QStringLiteral("sql-shared")).first().xml.isEmpty());

        const QVector<RankingRow> top = reader.ranking(HistorySource::ByProgram, at(-10), at(1000));
        QCOMPARE(top.size(), 2);
        // "订单服务" heads both of lyon's incidents, so it ranks first with 2.
        QCOMPARE(top.first().key, QStringLiteral("订单服务")); // two incidents
        QCOMPARE(top.first().incidents, 2);

        // The reader's role reads and writes nothing.
        QVERIFY(!reader.send(QStringLiteral("intruder"), QStringLiteral("intruder"), OutboxBatch{{}, {*local}, {}, {}}, &error));
        QVERIFY2(error.contains(QStringLiteral("权限")), qPrintable(error));
    }

    void outageLosesNothingAndDoublesNothing()
    {
        LocalRecorder lyon;
        QString error;
        QVERIFY2(lyon.open(&error), qPrintable(error));
        HistoryForwarder forwarder(config(lyon, QStringLiteral("rec-lyon")));
        QSignalSpy troubles(&forwarder, &HistoryForwarder::trouble);
        QSignalSpy recovered(&forwarder, &HistoryForwarder::recovered);
        // The connection that broke is dropped as a whole, not statement by statement.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Unable to free statement")));
        forwarder.start();
        // Mid-incident the database stops; the recorder goes on writing its file.
        QVERIFY2(lyon.incident(QStringLiteral("sql-lyon"), 0, 3, QStringLiteral("订单服务"), &error), qPrintable(error));
        // The first incident reaches the team before the outage starts.
        QTRY_COMPARE_WITH_TIMEOUT(forwarder.backlog(), 0, 30000);
        QVERIFY2(m_pg.stop(&error), qPrintable(error));
        // The second incident, at 30, is written while the server is down and can only wait in the
        // outbox.
        QVERIFY2(lyon.incident(QStringLiteral("sql-lyon"), 30, 6, QStringLiteral("订单服务"), &error), qPrintable(error));
        forwarder.wake();
        QTRY_VERIFY_WITH_TIMEOUT(!troubles.isEmpty(), 30000);
        // The trouble message says that local recording continues.
        QVERIFY2(troubles.first().first().toString().contains(QStringLiteral("本地记录继续")),
                 qPrintable(troubles.first().first().toString()));
        // The count follows the forwarder's next look at the file, which may come after the
        // failed send that said the outage.
        QTRY_VERIFY_WITH_TIMEOUT(forwarder.backlog() > 0, 30000);
        // Once the server is back the backlog must drain, and recovered must fire.
        QVERIFY2(m_pg.restart(&error), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(forwarder.backlog(), 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!recovered.isEmpty(), 30000);
        // The outage said once, its end once.
        QCOMPARE(troubles.size(), 1);
        QCOMPARE(recovered.size(), 1);

        const QVector<IncidentSummary> local = lyon.store.incidents(at(-10), at(1000));
        // Each count equals the local file's: incidents, samples and, below, sessions summed over
        // every incident.
        QCOMPARE(count(QStringLiteral("team_incidents")), int(local.size()));
        QCOMPARE(count(QStringLiteral("team_samples")),
                 int(lyon.store.timeline(at(-10), at(1000), QStringLiteral("sql-lyon")).size()));
        int sessions = 0;
        for (const IncidentSummary &s : local)
            sessions += int(lyon.store.incident(s.id)->sessions.size());
        QCOMPARE(count(QStringLiteral("team_sessions")), sessions);
    }

    void sentTwiceIsStoredOnce()
    {
        LocalRecorder lyon;
        QString error;
        QVERIFY2(lyon.open(&error), qPrintable(error));
        QVERIFY2(lyon.incident(QStringLiteral("sql-lyon"), 0, 5, QStringLiteral("订单服务"), &error), qPrintable(error));
        QVERIFY2(lyon.deadlock(QStringLiteral("sql-lyon"), 10, QStringLiteral("d1"), &error), qPrintable(error));
        // The batch read here is sent twice below, unchanged and under the same recorder uuid.
        OutboxBatch batch;
        QVERIFY2(lyon.store.outbox().read(1000, &batch, &error), qPrintable(error));
        TeamStore writer;
        QVERIFY2(writer.open(config(lyon, {}).url, QStringLiteral("writer-secret"), TeamStore::Access::Write, &error),
                 qPrintable(error));
        QVERIFY2(writer.send(QStringLiteral("uuid-lyon"), QStringLiteral("rec-lyon"), batch, &error), qPrintable(error));
        // The nine tables a send can write to, in a fixed order so the before and after lists line
        // up.
        const QStringList tables{"team_incidents", "team_sessions", "team_session_statements", "team_heads", "team_points",
                                 "team_chain", "team_samples", "team_statements", "team_server_events"};
        QList<int> before;
        for (const QString &t : tables)
            before << count(t);
        // Indices 0, 1, 6 and 8 are incidents, sessions, samples and server events: the first send
        // really stored something, so an unchanged count after the second send means something.
        QVERIFY(before[0] == 1 && before[1] > 0 && before[6] > 0 && before[8] == 1);
        QVERIFY2(writer.send(QStringLiteral("uuid-lyon"), QStringLiteral("rec-lyon"), batch, &error), qPrintable(error));
        QList<int> after;
        for (const QString &t : tables)
            after << count(t);
        // Sending the same batch again changes no table's row count.
        QCOMPARE(after, before);
    }

    // Each column's values travel as one array literal: what a server's texts hold arrives as it was.
    void textsArriveAsTheyWere_data()
    {
        QTest::addColumn<QString>("program");
        // Each row holds text that array-literal syntax treats as special: quotes, backslashes,
        // braces and commas, the bare word NULL (which must stay text, not become a null), blanks,
        // tabs, newlines, and a character outside the BMP.
        QTest::newRow("quotes") << QStringLiteral("a \"quoted\" 'name'");
        QTest::newRow("backslashes") << QStringLiteral("C:\\tools\\ \\\" end\\");
        QTest::newRow("array syntax") << QStringLiteral("{a,b},{NULL}");
        QTest::newRow("the word NULL") << QStringLiteral("NULL");
        QTest::newRow("blanks kept") << QStringLiteral("  two  spaces\tand\nlines  ");
        QTest::newRow("beyond the BMP") << QStringLiteral("报表 😀 \u00e9");
    }

    void textsArriveAsTheyWere()
    {
        QFETCH(QString, program);
        LocalRecorder lyon;
        QString error;
        QVERIFY2(lyon.open(&error), qPrintable(error));
        QVERIFY2(lyon.incident(QStringLiteral("sql-lyon"), 0, 2, program, &error), qPrintable(error));
        OutboxBatch batch;
        QVERIFY2(lyon.store.outbox().read(1000, &batch, &error), qPrintable(error));
        TeamStore writer;
        QVERIFY2(writer.open(config(lyon, {}).url, QStringLiteral("writer-secret"), TeamStore::Access::Write, &error),
                 qPrintable(error));
        // Sent by hand rather than through a forwarder, so a rejected text fails here with the
        // database's error.
        QVERIFY2(writer.send(QStringLiteral("uuid-lyon"), QStringLiteral("rec-lyon"), batch, &error), qPrintable(error));
        const QVector<IncidentSummary> list = writer.incidents(at(-10), at(1000));
        QCOMPARE(list.size(), 1);
        // The text must come back unchanged in the summary, in the incident's main head and in the
        // first link of its peak chain.
        QCOMPARE(list.first().headProgram, program);
        const std::optional<Incident> in = writer.incident(list.first().id);
        QVERIFY(in && !in->peakChain.isEmpty());
        QCOMPARE(in->mainHead()->program, program);
        QCOMPARE(in->peakChain.first().program, program);
        // The statements also come back equal to those in the batch that was sent.
        QCOMPARE(in->mainHead()->statements, batch.incidents.first().mainHead()->statements);
    }

    // A read that fails is an error with its reason, never an empty history.
    void failedReadsAreErrors()
    {
        LocalRecorder lyon;
        QString error;
        QVERIFY2(lyon.open(&error), qPrintable(error));
        QVERIFY2(lyon.incident(QStringLiteral("sql-lyon"), 0, 2, QStringLiteral("甲"), &error), qPrintable(error));
        OutboxBatch batch;
        QVERIFY2(lyon.store.outbox().read(1000, &batch, &error), qPrintable(error));
        TeamStore writer;
        // No sslmode query here; the fixture's default url is enough for these reads.
        QVERIFY2(writer.open(url(QStringLiteral("morvane_writer")), QStringLiteral("writer-secret"), TeamStore::Access::Write, &error),
                 qPrintable(error));
        QVERIFY2(writer.send(QStringLiteral("uuid-lyon"), QStringLiteral("rec-lyon"), batch, &error), qPrintable(error));
        TeamStore reader;
        QVERIFY2(reader.open(url(QStringLiteral("morvane_reader")), QStringLiteral("reader-secret"), TeamStore::Access::Read, &error),
                 qPrintable(error));
        // value(0) gives a default summary when the list is empty, and its id fails the id > 0
        // check below.
        const qint64 id = reader.incidents(at(-10), at(1000)).value(0).id;
        QVERIFY(id > 0 && reader.readError().isEmpty());
        // With every grant revoked, each of the three reads below must fail and set readError.
        QVERIFY2(m_pg.exec(QStringLiteral("revoke select on all tables in schema morvane from morvane_reader"), &error,
                           nullptr, QStringLiteral("morvane")),
                 qPrintable(error));
        // Each error is saved right after its read, before the next read can replace it.
        const QVector<IncidentSummary> none = reader.incidents(at(-10), at(1000));
        const QString listError = reader.readError();
        const std::optional<Incident> missing = reader.incident(id);
        const QString incidentError = reader.readError();
        const QVector<RankingRow> ranking = reader.ranking(HistorySource::ByProgram, at(-10), at(1000));
        const QString rankingError = reader.readError();
        // The grant is restored before the checks, so a failure leaves the reader role usable.
        m_pg.exec(QStringLiteral("grant select on all tables in schema morvane to morvane_reader"), &error, nullptr,
                  QStringLiteral("morvane"));
        QVERIFY(none.isEmpty() && !missing && ranking.isEmpty());
        for (const QString &e : {listError, incidentError, rankingError})
            QVERIFY2(e.contains(QStringLiteral("权限")), qPrintable(e));
        QVERIFY(reader.incidents(at(-10), at(1000)).size() >= 0);
        // The next successful read clears readError.
        QVERIFY(reader.readError().isEmpty());
    }

    // A database without the schema says so and what to run; what --team-sql prints makes
    // it ready for the roles named, however they are spelled.
    void missingSchemaIsSaidAndTheSetupSqlMakesIt()
    {
        QString error;
        // A space, double quotes and a single quote: the setup SQL must quote both names as
        // identifiers and as literals.
        const QString writerRole = QStringLiteral("team \"writer\"");
        const QString readerRole = QStringLiteral("o'reader");
        QVERIFY2(m_pg.exec(QStringLiteral("create database bare"), &error), qPrintable(error));
        // Only the writer role is created here; in SQL its name's inner quotes are doubled.
        QVERIFY2(m_pg.exec(QStringLiteral("create role \"team \"\"writer\"\"\" login password 'w2'"), &error),
                 qPrintable(error));
        TeamUrl bare = url(QStringLiteral("morvane_writer"));
        bare.database = QStringLiteral("bare");
        TeamStore writer;
        // Neither access mode opens a database without the morvane schema; both name --team-sql in
        // the error.
        for (const auto access : {TeamStore::Access::Write, TeamStore::Access::Read}) {
            QVERIFY(!writer.open(bare, QStringLiteral("writer-secret"), access, &error));
            QVERIFY2(error.contains(QStringLiteral("没有 schema morvane")) && error.contains(QStringLiteral("--team-sql")),
                     qPrintable(error));
        }
        // A "$" in a role name or an empty writer role yields no SQL at all.
        QVERIFY(teamSetupSql(QStringLiteral("w$x"), readerRole, &error).isEmpty());
        QVERIFY(teamSetupSql(QString(), readerRole, &error).isEmpty());
        const QString sql = teamSetupSql(writerRole, readerRole, &error);
        QVERIFY2(!sql.isEmpty(), qPrintable(error));
        QVERIFY2(m_pg.exec(sql, &error, nullptr, QStringLiteral("bare")), qPrintable(error));
        // The reader role gets its password only after the setup SQL has run.
        QVERIFY2(m_pg.exec(QStringLiteral("alter role \"o'reader\" password 'r2'"), &error), qPrintable(error));
        bare.user = writerRole;
        // The writer logs in under its unquoted name and reaches the new schema.
        QVERIFY2(writer.open(bare, QStringLiteral("w2"), TeamStore::Access::Write, &error), qPrintable(error));
        bare.user = readerRole;
        TeamStore reader;
        QVERIFY2(reader.open(bare, QStringLiteral("r2"), TeamStore::Access::Read, &error), qPrintable(error));
        QVERIFY(reader.incidents(at(-10), at(1000)).size() >= 0);
        // The reader's read leaves readError empty, so the setup SQL granted its rights.
        QVERIFY2(reader.readError().isEmpty(), qPrintable(reader.readError()));
        // Run twice, it changes nothing and fails nothing.
        QVERIFY2(m_pg.exec(sql, &error, nullptr, QStringLiteral("bare")), qPrintable(error));
    }

    void refusesANewerSchema()
    {
        TeamStore writer;
        QString error;
        QVERIFY2(writer.open(url(QStringLiteral("morvane_writer")), QStringLiteral("writer-secret"), TeamStore::Access::Write, &error),
                 qPrintable(error));
        // The first open succeeds on the current version; close lets the same store open again.
        writer.close();
        QVERIFY(m_pg.exec(QStringLiteral("update morvane.schema_version set version = 99"), &error, nullptr,
                          QStringLiteral("morvane")));
        const bool opened = writer.open(url(QStringLiteral("morvane_writer")), QStringLiteral("writer-secret"),
                                        TeamStore::Access::Write, &error);
        // The real version is restored before the checks, so later tests can still open the
        // database.
        m_pg.exec(QStringLiteral("update morvane.schema_version set version = %1").arg(TeamStore::schemaVersion()), &error,
                  nullptr, QStringLiteral("morvane"));
        QVERIFY(!opened);
        // The error names the version it found, 99.
        QVERIFY2(error.contains(QStringLiteral("版本 99")), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestTeamStore)
#include "tst_teamstore.moc"
