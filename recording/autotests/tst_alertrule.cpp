/*
 * Table-driven checks of QuietHours parsing and containment, of AlertRules::forServer choosing a
 * rule by pattern, and of AlertTracker firing and clearing as IncidentTracker events flow through
 * it. Samples are built from a Sunday 04:57 UTC base, one minute apart, each with session 52
 * blocking a chosen number of victims that all wait the same time. The alert tests set the
 * tracker's zone to UTC so that quiet hours are read on the same clock as the sample times. The
 * closing test feeds incidents closed outside add() to mark().
 */
#include "alertrule.h"
#include "quiethours.h"

#include <QTest>

// The alert rules: quiet hours, the rule of each server, and when an incident alerts.
class TstAlertRule : public QObject
{
    Q_OBJECT

    // Sunday 2026-12-13, 04:57 UTC.
    static QDateTime base() { return QDateTime(QDate(2026, 12, 13), QTime(4, 57), Qt::UTC); }

    // On `server`, one minute after another from base(): 52 blocking `victims` sessions
    // that each wait `waitSeconds`, or nothing blocked.
    static BlockingSample sample(const QString &server, int minute, int victims, int waitSeconds)
    {
        BlockingSample s;
        s.server = server;
        s.time = base().addSecs(60 * minute);
        // elapsedMs, the monotonic time, advances 60000 ms per index just as the wall time
        // advances a minute, so cooldowns measured on it line up with the minutes.
        s.elapsedMs = 1000000 + qint64(minute) * 60000;
        s.ok = true;
        SampledSession head;
        head.spid = 52;
        head.loginTime = base().addDays(-1);
        s.sessions = {head};
        for (int v = 0; v < victims; ++v) {
            SampledSession victim;
            victim.spid = 60 + v;
            victim.loginTime = head.loginTime;
            victim.blocker = 52;
            victim.waitMs = qint64(waitSeconds) * 1000;
            s.sessions.append(victim);
        }
        s.derive();
        return s;
    }

private slots:
    void parsesQuietHours_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error"); // a fragment of it; empty: valid
        QTest::newRow("empty") << "" << "";
        QTest::newRow("one-window") << "Sun 01:00-05:00" << "";
        QTest::newRow("windows-and-ranges") << "Sun 01:00-05:00; Mon-Fri 12:00-12:30, sat 9:00-9:30;" << "";
        QTest::newRow("full-names-any-case") << "SUNDAY 01:00 - 05:00" << "";
        QTest::newRow("every-day") << "12:00-13:00" << "";
        QTest::newRow("crossing-midnight") << "Sat 23:00-02:00" << "";
        QTest::newRow("until-24") << "Sun 00:00-24:00" << "";
        QTest::newRow("unknown-day") << "Sonntag 01:00-05:00" << "\"Sonntag\" is not a day";
        // The two dashes make "Mon-Wed-Fri" a token that is not a day, so the expected fragment is
        // only "is not a day".
        QTest::newRow("three-day-range") << "Mon-Wed-Fri 01:00-02:00" << "is not a day";
        QTest::newRow("hour-25") << "Sun 25:00-05:00" << "not from 00:00 to 23:59";
        QTest::newRow("minute-60") << "Sun 01:60-05:00" << "not from 00:00 to 23:59";
        // 24:00 is accepted as an end, as the until-24 row shows, but is rejected as a start.
        QTest::newRow("starts-at-24") << "Sun 24:00-05:00" << "24:00 only as the end";
        QTest::newRow("empty-window") << "Sun 05:00-05:00" << "starts where it ends";
        QTest::newRow("no-end") << "Sun 01:00" << "not HH:MM-HH:MM";
        QTest::newRow("no-time") << "Sunday" << "no time of day";
        // The error quotes the window that failed, here the second one, not the whole text.
        QTest::newRow("second-window-wrong") << "Sun 01:00-05:00; Mon 1-2" << "\"Mon 1-2\"";
    }

    void parsesQuietHours()
    {
        QFETCH(QString, text);
        QFETCH(QString, error);
        QString why;
        const std::optional<QuietHours> hours = QuietHours::parse(text, &why);
        // A valid text must yield hours. Every QString contains the empty string, so the QVERIFY2
        // holds for valid rows whatever why says.
        QCOMPARE(bool(hours), error.isEmpty());
        QVERIFY2(why.contains(error), qPrintable(why));
    }

    void tellsQuietHours_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("local");
        QTest::addColumn<bool>("quiet");
        // day is an offset from Sunday: 0 is Sunday, 1 Monday, 6 Saturday and 7 the next Sunday.
        const auto at = [](int day, int hour, int minute) { // 2026-12-14 is a Monday
            return QDateTime(QDate(2026, 12, 13 + day), QTime(hour, minute), Qt::UTC);
        };
        // Windows are half-open: 01:00 is inside and 05:00 is not.
        QTest::newRow("start-included") << "Sun 01:00-05:00" << at(0, 1, 0) << true;
        QTest::newRow("end-excluded") << "Sun 01:00-05:00" << at(0, 5, 0) << false;
        QTest::newRow("other-day") << "Sun 01:00-05:00" << at(1, 2, 0) << false;
        QTest::newRow("range-inside") << "Mon-Fri 12:00-12:30" << at(3, 12, 15) << true;
        QTest::newRow("range-outside") << "Mon-Fri 12:00-12:30" << at(6, 12, 15) << false;
        QTest::newRow("range-over-week-end") << "Sat-Mon 08:00-09:00" << at(0, 8, 30) << true;
        // A window whose end is before its start runs past midnight: Sat 23:00-02:00 covers
        // Saturday 23:30 and Sunday 01:59 (day 7), but not Saturday 01:00 (day 6).
        QTest::newRow("crossing-before-midnight") << "Sat 23:00-02:00" << at(6, 23, 30) << true;
        QTest::newRow("crossing-after-midnight") << "Sat 23:00-02:00" << at(7, 1, 59) << true;
        QTest::newRow("crossing-ends") << "Sat 23:00-02:00" << at(7, 2, 0) << false;
        QTest::newRow("crossing-not-the-day-before") << "Sat 23:00-02:00" << at(6, 1, 0) << false;
        // Sun 22:00-06:00 reaches into Monday 05:00 (day 1), across the week's turn.
        QTest::newRow("crossing-sunday-into-monday") << "Sun 22:00-06:00" << at(1, 5, 0) << true;
        QTest::newRow("second-window") << "Sun 01:00-05:00; Wed 10:00-11:00" << at(3, 10, 59) << true;
        // The last millisecond of Sunday is still inside 00:00-24:00.
        QTest::newRow("whole-day") << "Sun 00:00-24:00" << QDateTime(QDate(2026, 12, 13), QTime(23, 59, 59, 999), Qt::UTC)
                                   << true;
        QTest::newRow("every-day") << "12:00-13:00" << at(4, 12, 0) << true;
        // An empty text parses to hours that contain no time.
        QTest::newRow("none") << "" << at(0, 3, 0) << false;
    }

    void tellsQuietHours()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, local);
        QFETCH(bool, quiet);
        // Every text in this table is valid, so parse is called without an error pointer.
        const std::optional<QuietHours> hours = QuietHours::parse(text);
        QVERIFY(hours);
        QCOMPARE(hours->contains(local), quiet);
    }

    void choosesTheRuleOfEachServer_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<double>("waitSeconds"); // names the rule chosen
        // Global 30; the sections in file order: erp-db* 10, 127.0.0.1:1533 20,
        // ERP-DB02 40 (exact), db?\SALES* 50.
        QTest::newRow("glob") << "erp-db01" << 10.0;
        QTest::newRow("glob-any-case") << "ERP-DB01,14330" << 10.0;
        // erp-db02 also matches the earlier erp-db* glob, but the case-insensitive exact match
        // with ERP-DB02 wins over any glob and gives 40.
        QTest::newRow("exact-before-an-earlier-glob") << "erp-db02" << 40.0;
        QTest::newRow("exact-address-with-port") << "127.0.0.1:1533" << 20.0;
        QTest::newRow("other-port") << "127.0.0.1:1534" << 30.0;
        // "?" takes the single "1" and the trailing "*" takes ",1433". With db12 the "?" would
        // have to cover two characters, so that address gets 30.
        QTest::newRow("question-mark-and-instance") << "db1\\SALES,1433" << 50.0;
        QTest::newRow("question-mark-is-one-character") << "db12\\SALES" << 30.0;
        QTest::newRow("no-section") << "crm-db" << 30.0;
        // A pattern must match the whole address: erp-db* does not match from inside old-erp-db01.
        QTest::newRow("glob-is-whole-address") << "old-erp-db01" << 30.0;
    }

    void choosesTheRuleOfEachServer()
    {
        QFETCH(QString, server);
        QFETCH(double, waitSeconds);
        // Only the longest-wait threshold differs between the rules, so the waitSeconds returned
        // identifies the rule chosen.
        AlertRules rules(AlertRule{30, 2, 300});
        const QVector<QPair<QString, double>> sections{{QStringLiteral("erp-db*"), 10.0},
                                                       {QStringLiteral("127.0.0.1:1533"), 20.0},
                                                       {QStringLiteral("ERP-DB02"), 40.0},
                                                       {QStringLiteral("db?\\SALES*"), 50.0}};
        for (const auto &[pattern, wait] : sections)
            rules.servers.append({pattern, AlertRule{wait, 2, 300}});
        QCOMPARE(rules.forServer(server).waitSeconds, waitSeconds);
    }

    void alertsByEitherRuleOutsideQuietHours_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<double>("summedSeconds"); // of the global rule; its longest is 30 s
        QTest::addColumn<QString>("quiet");
        QTest::addColumn<int>("victims");
        QTest::addColumn<int>("waitSeconds");      // each victim's
        QTest::addColumn<int>("blockedSamples");   // a minute apart from Sunday 04:57 UTC, then none blocked
        QTest::addColumn<QStringList>("alerts");   // "sample kind rule"
        QTest::addColumn<bool>("quietAtClose");
        const QString none;
        // Summed is off (0) and one victim waits 35 s, over the 30 s limit. With samples 2 the
        // alert fires at index 1, and it clears at index 3, the first sample with nothing blocked.
        QTest::newRow("longest-only") << "db1" << 0.0 << none << 1 << 35 << 3
                                      << QStringList{"1 alert longest", "3 cleared longest"} << false;
        // 30 victims of 10 s sum to 300 s, meeting the summed rule, while 10 s stays under the 30
        // s longest wait.
        QTest::newRow("summed-only") << "db1" << 300.0 << none << 30 << 10 << 3
                                     << QStringList{"1 alert summed", "3 cleared summed"} << false;
        // The same 300 s sum with the summed rule switched off by 0 gives nothing.
        QTest::newRow("summed-off") << "db1" << 0.0 << none << 30 << 10 << 3 << QStringList() << false;
        // 10 victims at 35 s: the longest is 35 ≥ 30 and the sum is 350 ≥ 300, so the alert
        // carries both rule flags, 3.
        QTest::newRow("both") << "db1" << 300.0 << none << 10 << 35 << 2
                              << QStringList{"1 alert both", "2 cleared both"} << false;
        // 2 victims at 25 s: 25 < 30 and 50 < 300.
        QTest::newRow("neither") << "db1" << 300.0 << none << 2 << 25 << 3 << QStringList() << false;
        // A single blocked sample cannot meet samples = 2; the incident opens and closes without
        // an alert.
        QTest::newRow("one-sample-is-not-enough") << "db1" << 300.0 << none << 1 << 35 << 1 << QStringList() << false;
        // erp-*: longest 10 s, summed 60 s, one sample.
        QTest::newRow("per-server-override") << "erp-db1" << 300.0 << none << 1 << 15 << 2
                                             << QStringList{"0 alert longest", "2 cleared longest"} << false;
        // ERP-db1 matches erp-* case-insensitively; 7 × 9 = 63 s meets the 60 s sum, while 9 s
        // stays under the 10 s longest wait.
        QTest::newRow("per-server-summed") << "ERP-db1" << 300.0 << none << 7 << 9 << 1
                                           << QStringList{"0 alert summed", "1 cleared summed"} << false;
        // The blocked samples at 04:57, 04:58 and 04:59 lie inside Sun 01:00-05:00, so the alert
        // is held back and the incident closes at 05:00 marked quietHours.
        QTest::newRow("quiet-holds-back") << "db1" << 300.0 << "Sun 01:00-05:00" << 1 << 35 << 3 << QStringList() << true;
        // Indexes 3 and 4 (05:00 and 05:01) are outside the window. The rule still holds from the
        // two earlier samples, so the alert fires at index 3, and the incident is no longer marked
        // when it closes.
        QTest::newRow("quiet-ends-while-open") << "db1" << 300.0 << "Sun 01:00-05:00" << 1 << 35 << 5
                                               << QStringList{"3 alert longest", "5 cleared longest"} << false;
        // Saturday quiet hours do not cover Sunday samples, so the outcome matches the
        // longest-only row.
        QTest::newRow("quiet-another-day") << "db1" << 300.0 << "Sat 01:00-05:00" << 1 << 35 << 3
                                           << QStringList{"1 alert longest", "3 cleared longest"} << false;
        // 5 s waits never meet a rule, so nothing is held back and the closed incident is not
        // marked quiet, even though it lies inside quiet hours.
        QTest::newRow("quiet-with-nothing-to-hold") << "db1" << 300.0 << "Sun 01:00-05:00" << 1 << 5 << 3
                                                    << QStringList() << false;
    }

    void alertsByEitherRuleOutsideQuietHours()
    {
        QFETCH(QString, server);
        QFETCH(double, summedSeconds);
        QFETCH(QString, quiet);
        QFETCH(int, victims);
        QFETCH(int, waitSeconds);
        QFETCH(int, blockedSamples);
        QFETCH(QStringList, alerts);
        QFETCH(bool, quietAtClose);
        // The global rule is a 30 s longest wait over 2 samples with a 300 s cooldown; the sum and
        // the quiet hours come from the row. An empty quiet text parses as valid, so the
        // dereference holds for every row.
        AlertRules rules(AlertRule{30, 2, 300, summedSeconds, *QuietHours::parse(quiet)});
        // The erp-* rule uses a 10 s longest wait, 1 sample, a 60 s sum and no quiet hours.
        rules.servers.append({QStringLiteral("erp-*"), AlertRule{10, 1, 300, 60}});
        AlertTracker tracker(rules);
        tracker.setTimeZone(QTimeZone::utc());
        IncidentTracker incidents(60);
        QStringList seen;
        std::optional<bool> closedQuiet;
        // The loop runs one past the blocked samples. The last sample has no victims, so the
        // incident closes there and its Cleared alert, if any, is reported at index
        // blockedSamples.
        for (int i = 0; i <= blockedSamples; ++i) {
            const BlockingSample s = sample(server, i, i < blockedSamples ? victims : 0, waitSeconds);
            QVector<IncidentTracker::Event> events = incidents.add(s);
            // add() may set quietHours on the incidents in events, so the Closed event is read
            // only after it.
            for (const Alert &a : tracker.add(s, &events))
                seen << QStringLiteral("%1 %2 %3")
                            .arg(i)
                            .arg(QLatin1String(a.kind == Alert::Fired ? "alert" : "cleared"))
                            .arg(QLatin1String(a.rules == Alert::LongestWait  ? "longest"
                                               : a.rules == Alert::SummedWait ? "summed"
                                                                              : "both"));
            for (const IncidentTracker::Event &e : std::as_const(events))
                if (e.kind == IncidentTracker::Event::Closed)
                    closedQuiet = e.incident.quietHours;
        }
        QCOMPARE(seen, alerts);
        // Every row closes its incident, so a Closed event must have been seen.
        QVERIFY(closedQuiet);
        QCOMPARE(*closedQuiet, quietAtClose);
    }

    // The recorder's stop closes incidents apart from add(): they keep their mark.
    void closedAtTheStopKeepsItsQuietMark()
    {
        // A whole-Sunday window, samples 1 and no sum: the 35 s wait meets the rule at once but is
        // held back.
        AlertTracker tracker(AlertRule{30, 1, 300, 0, *QuietHours::parse(QStringLiteral("Sun 00:00-24:00"))});
        tracker.setTimeZone(QTimeZone::utc());
        IncidentTracker incidents(60);
        const BlockingSample s = sample(QStringLiteral("db1"), 0, 1, 35);
        QVector<IncidentTracker::Event> events = incidents.add(s);
        QVERIFY(tracker.add(s, &events).isEmpty());
        QVERIFY(events.first().incident.quietHours);
        // closeAll() closes incidents outside any sample, as at the recorder's stop, so these
        // events never pass through add().
        QVector<IncidentTracker::Event> closed = incidents.closeAll();
        QCOMPARE(closed.size(), 1);
        // mark() applies the tracker's state to events that did not come through add().
        tracker.mark(&closed);
        QVERIFY(closed.first().incident.quietHours);
    }
};

QTEST_APPLESS_MAIN(TstAlertRule)
#include "tst_alertrule.moc"
