#include "incidenttracker.h"

#include <QTest>

// Samples five seconds apart, written compactly: "53<52 54<53" (53 is blocked by 52, 54
// by 53), "53@2<52" (53 logged in at another time: another session), "-" (nothing
// blocked), "x" (the server could not be read). Incidents in the order they closed (the
// open ones last, oldest first) as "first-last" in sample indexes, then "?" when closed
// with the end unknown, ">N" when it joined the chain of the N-th incident opened, "+"
// when still open; heads as the main head's session id, in the same order.
class TstIncidentTracker : public QObject
{
    Q_OBJECT

    static QDateTime at(int index) { return QDateTime(QDate(2026, 12, 13), QTime(3, 0), Qt::UTC).addSecs(5 * index); }

    static BlockingSample sampleOf(const QString &text, int index)
    {
        BlockingSample sample;
        sample.server = QStringLiteral("db1");
        sample.time = at(index);
        sample.ok = text != QLatin1String("x");
        if (!sample.ok) {
            sample.error = QStringLiteral("unreachable");
            return sample;
        }
        const auto session = [&](const QString &token) -> SampledSession & {
            const qint64 spid = token.section(QLatin1Char('@'), 0, 0).toLongLong();
            const int login = token.contains(QLatin1Char('@')) ? token.section(QLatin1Char('@'), 1).toInt() : 1;
            for (SampledSession &s : sample.sessions)
                if (s.spid == spid)
                    return s;
            SampledSession s;
            s.spid = spid;
            s.loginTime = QDateTime(QDate(2026, 12, 12), QTime(login, 0), Qt::UTC);
            s.login = QStringLiteral("user%1").arg(spid);
            s.statement = QStringLiteral("update t%1").arg(spid);
            sample.sessions.append(s);
            return sample.sessions.last();
        };
        for (const QString &edge : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (edge == QLatin1String("-"))
                continue;
            const QStringList parts = edge.split(QLatin1Char('<'));
            SampledSession &victim = session(parts.at(0));
            victim.blocker = parts.at(1).section(QLatin1Char('@'), 0, 0).toLongLong();
            victim.waitMs = 1000 * (index + 1);
            if (victim.blocker > 0 && victim.blocker != victim.spid)
                session(parts.at(1));
        }
        sample.derive();
        return sample;
    }

    static QString indexOf(const QDateTime &t) { return QString::number(at(0).secsTo(t) / 5); }

private slots:
    void incidents_data()
    {
        QTest::addColumn<QStringList>("samples");
        QTest::addColumn<QString>("incidents");
        QTest::addColumn<QString>("heads");
        QTest::newRow("appears-then-ends") << QStringList{"-", "53<52", "53<52", "-"} << "1-2" << "52";
        QTest::newRow("grows") << QStringList{"53<52", "53<52 54<53", "53<52 54<53 55<52", "-"} << "0-2" << "52";
        QTest::newRow("head-ended-victim-becomes-head") << QStringList{"53<52 54<53", "54<53", "-"} << "0-1" << "52";
        QTest::newRow("other-sessions-at-once-is-a-new-incident") << QStringList{"53<52", "61<60", "-"} << "0-0 1-1"
                                                                  << "52 60";
        QTest::newRow("reused-spid-is-another-session") << QStringList{"53<52", "53@2<52@2", "-"} << "0-0 1-1" << "52 52";
        QTest::newRow("two-failed-intervals-keep-it") << QStringList{"53<52", "x", "x", "53<52", "-"} << "0-3" << "52";
        QTest::newRow("three-failed-intervals-end-unknown") << QStringList{"53<52", "x", "x", "x", "53<52", "-"}
                                                            << "0-0? 4-4" << "52 52";
        QTest::newRow("still-open") << QStringList{"-", "53<52"} << "1-1+" << "52";
        QTest::newRow("self-blocked-threads-are-no-incident") << QStringList{"52<52", "-"} << "" << "";
        QTest::newRow("orphaned-transaction-head") << QStringList{"53<-2", "53<-2", "-"} << "0-1" << "none";
        QTest::newRow("failures-with-nothing-open") << QStringList{"x", "x", "x", "x", "53<52", "-"} << "4-4" << "52";
        QTest::newRow("two-chains-at-once") << QStringList{"53<52 61<60", "53<52 61<60 62<60", "-"} << "0-1 0-1"
                                            << "52 60";
        QTest::newRow("one-chain-ends-the-other-goes-on") << QStringList{"53<52 61<60", "61<60", "61<60", "-"}
                                                          << "0-0 0-2" << "52 60";
        QTest::newRow("join-continues-as-the-older") << QStringList{"53<52", "53<52 61<60", "53<52 60<53 61<60", "-"}
                                                     << "1-1>1 0-2" << "60 52";
        QTest::newRow("split-keeps-the-part-with-the-head") << QStringList{"53<52 54<53 55<54", "53<52 55<54", "-"}
                                                            << "0-1 1-1" << "52 54";
        QTest::newRow("head-ended-then-split") << QStringList{"53<52 54<53 55<53 56<55", "54<53 56<55", "-"}
                                               << "0-1 1-1" << "52 55";
        QTest::newRow("all-closed-unknown-when-unreadable")
            << QStringList{"53<52 61<60", "x", "x", "x", "-"} << "0-0? 0-0?" << "52 60";
    }

    void incidents()
    {
        QFETCH(QStringList, samples);
        QFETCH(QString, incidents);
        QFETCH(QString, heads);
        IncidentTracker tracker(5);
        QStringList found;
        QStringList mainHeads;
        const auto note = [&](const Incident &in, const QString &mark) {
            found << indexOf(in.first) + QLatin1Char('-') + indexOf(in.last) + mark;
            mainHeads << (in.mainHead() ? QString::number(in.mainHead()->spid) : QStringLiteral("none"));
        };
        for (int i = 0; i < samples.size(); ++i) {
            QVector<IncidentTracker::Event> events = tracker.add(sampleOf(samples.at(i), i));
            for (IncidentTracker::Event &e : events) {
                if (e.kind == IncidentTracker::Event::Closed)
                    note(e.incident, (e.incident.endUnknown ? QStringLiteral("?") : QString())
                                         + (e.incident.joinedInto ? QStringLiteral(">%1").arg(e.incident.joinedInto) : QString()));
                else if (e.kind == IncidentTracker::Event::Opened)
                    e.incident.id = qint64(e.incident.serial); // as a store numbers them
            }
            tracker.setIds(events);
        }
        for (const Incident *open : tracker.openIncidents(QStringLiteral("db1")))
            note(*open, QStringLiteral("+"));
        QCOMPARE(found.join(QLatin1Char(' ')), incidents);
        QCOMPARE(mainHeads.join(QLatin1Char(' ')), heads);
    }

    void keepsPeakHeadsAndSessions()
    {
        IncidentTracker tracker(5);
        const QStringList samples{"53<52", "53<52 54<53 55<52", "54<53", "-"};
        Incident closed;
        for (int i = 0; i < samples.size(); ++i)
            for (const IncidentTracker::Event &e : tracker.add(sampleOf(samples.at(i), i)))
                if (e.kind == IncidentTracker::Event::Closed)
                    closed = e.incident;
        QCOMPARE(closed.peakBlocked, 3);
        QCOMPARE(closed.samples, 3);
        QCOMPARE(closed.peakChain.size(), 4);
        QCOMPARE(closed.sessions.size(), 4);
        QCOMPARE(closed.heads.size(), 2);
        QCOMPARE(closed.heads.at(0).spid, 52);
        QCOMPARE(closed.heads.at(1).spid, 53);
        QCOMPARE(closed.heads.at(1).time, at(2));
        // 52 held up 1, then 3 sessions for one interval each; 53 one for one.
        QCOMPARE(closed.mainHead()->spid, 52);
        QCOMPARE(closed.mainHead()->blockedSessionSeconds, 20.0);
        QCOMPARE(closed.blockedSessionSeconds, 25.0);
        QCOMPARE(closed.session(54, QDateTime(QDate(2026, 12, 12), QTime(1, 0), Qt::UTC))->statements,
                 QStringList{"update t54"});
        QCOMPARE(closed.peakWaitMs, 3000);
    }
};

QTEST_APPLESS_MAIN(TstIncidentTracker)
#include "tst_incidenttracker.moc"
