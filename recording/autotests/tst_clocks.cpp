/*
 * Checks that alert cooldowns, incident durations and the history retention cutoff follow the
 * monotonic elapsedMs each sample carries, not its wall time. Samples for db1 are built with a
 * monotonic offset from a fixed base and a wall time that can be shifted by a jump. Session 52
 * blocks 53 for 35 s when blocking is asked for. Each test runs the same sequence with and without
 * jumps and expects the same outcome.
 */
#include "alertrule.h"
#include "incidenttracker.h"
#include "recorder.h"

#include <QTest>

// The recorder's schedules and durations run on the monotonic clock: samples carry both
// clocks, and the wall clock jumps between them.
class TstClocks : public QObject
{
    Q_OBJECT

    static constexpr qint64 base = 1000000; // the monotonic clock at the first sample, ms

    // A sample `seconds` after the first by the monotonic clock, its wall clock moved by
    // `jumpSeconds`; 52 blocks 53 for 35 s when `blocking`.
    static BlockingSample sample(qint64 seconds, qint64 jumpSeconds, bool blocking)
    {
        static const QDateTime start = QDateTime(QDate(2026, 12, 14), QTime(10, 0), Qt::UTC);
        BlockingSample s;
        s.server = QStringLiteral("db1");
        // The wall time adds the jump while elapsedMs does not, so the two clocks differ by
        // exactly jumpSeconds.
        s.time = start.addSecs(seconds + jumpSeconds);
        s.elapsedMs = base + seconds * 1000;
        s.ok = true;
        SampledSession head;
        head.spid = 52;
        head.loginTime = start.addSecs(-600);
        s.sessions = {head};
        if (blocking) {
            SampledSession victim;
            victim.spid = 53;
            victim.loginTime = start.addSecs(-300);
            victim.blocker = 52;
            victim.waitMs = 35000;
            s.sessions.append(victim);
        }
        s.derive();
        return s;
    }

private slots:
    void alertCooldownIgnoresWallClockJumps_data()
    {
        QTest::addColumn<qint64>("jumpSeconds");
        QTest::addColumn<qint64>("secondAt"); // monotonic seconds when the second incident appears
        QTest::addColumn<bool>("alerted");
        // The first alert comes at 5 s. With a 300 s cooldown, a second incident alerting at 405 s
        // passes and one alerting at 25 s does not.
        QTest::newRow("no-jump-after-cooldown") << qint64(0) << qint64(400) << true;
        QTest::newRow("no-jump-within-cooldown") << qint64(0) << qint64(20) << false;
        // By wall time the second incident falls an hour before the first alert, or a day after
        // it; by elapsedMs it is still 400 s or 20 s after the start.
        QTest::newRow("back-1h-after-cooldown") << qint64(-3600) << qint64(400) << true;
        QTest::newRow("forward-1d-within-cooldown") << qint64(86400) << qint64(20) << false;
    }

    void alertCooldownIgnoresWallClockJumps()
    {
        QFETCH(qint64, jumpSeconds);
        QFETCH(qint64, secondAt);
        QFETCH(bool, alerted);
        IncidentTracker incidents(5);
        // With samples 2 the first alert needs the blocking samples at 0 s and 5 s; the unblocked
        // sample at 10 s closes the incident and yields Cleared.
        AlertTracker alerts(AlertRule{30, 2, 300});
        const auto feed = [&](const BlockingSample &s) { return alerts.add(s, incidents.add(s)); };
        QVERIFY(feed(sample(0, 0, true)).isEmpty());
        QCOMPARE(feed(sample(5, 0, true)).size(), 1);        // the first incident's alert
        QCOMPARE(feed(sample(10, 0, false)).size(), 1);      // and its "cleared"
        // The second incident's first sample only starts its count, so its alert can come only
        // with the sample 5 s later.
        QVERIFY(feed(sample(secondAt, jumpSeconds, true)).isEmpty());
        const QVector<Alert> second = feed(sample(secondAt + 5, jumpSeconds, true));
        QCOMPARE(second.size(), alerted ? 1 : 0);
    }

    void incidentAcrossAJumpKeepsItsDuration_data()
    {
        QTest::addColumn<qint64>("jumpSeconds");
        QTest::newRow("back-1h") << qint64(-3600);
        QTest::newRow("forward-1d") << qint64(86400);
    }

    void incidentAcrossAJumpKeepsItsDuration()
    {
        QFETCH(qint64, jumpSeconds);
        IncidentTracker incidents(5);
        QVERIFY(!incidents.add(sample(0, 0, true)).isEmpty());
        QVERIFY(!incidents.add(sample(5, jumpSeconds, true)).isEmpty());
        const QVector<IncidentTracker::Event> events = incidents.add(sample(10, jumpSeconds, false));
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().kind, IncidentTracker::Event::Closed);
        // The incident runs from 0 s to 5 s on the monotonic clock, so durationMs is 5000 whether
        // the wall clock moved back an hour or forward a day.
        QCOMPARE(events.first().incident.durationMs(), 5000);
        // No point may be stamped before the incident's first time, even when the wall clock went
        // back.
        for (const IncidentPoint &p : events.first().incident.points)
            QVERIFY(p.time >= events.first().incident.first);
    }

    void retentionCutoffIgnoresAJumpForward_data()
    {
        QTest::addColumn<qint64>("jumpSeconds");
        QTest::addColumn<qint64>("cutoffFromStartSeconds");
        // Started an hour ago by both clocks, 30 days kept.
        QTest::newRow("no-jump") << qint64(0) << qint64(3600 - 30 * 86400);
        // With the wall time 400 days ahead, the expected cutoff is still 30 days before start
        // plus the elapsed hour.
        QTest::newRow("forward-400-days") << qint64(400 * 86400) << qint64(3600 - 30 * 86400);
        // With the wall time a day behind, the expected cutoff follows it back a day. Taken
        // together, the rows expect 30 days before the earlier of the wall time and start plus
        // elapsed.
        QTest::newRow("back-1-day") << qint64(-86400) << qint64(3600 - 86400 - 30 * 86400);
    }

    void retentionCutoffIgnoresAJumpForward()
    {
        QFETCH(qint64, jumpSeconds);
        QFETCH(qint64, cutoffFromStartSeconds);
        const QDateTime start = QDateTime(QDate(2026, 12, 14), QTime(10, 0), Qt::UTC);
        // The arguments are the current wall time, the start, the milliseconds elapsed since the
        // start and the days kept.
        QCOMPARE(Recorder::retentionCutoff(start.addSecs(3600 + jumpSeconds), start, 3600 * 1000, 30),
                 start.addSecs(cutoffFromStartSeconds));
    }
};

QTEST_GUILESS_MAIN(TstClocks)
#include "tst_clocks.moc"
