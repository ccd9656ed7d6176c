#include "standinserver.h"
#include "toolrun.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <sys/stat.h>

// `morvane --plan` as a user runs it against the demo: the head's and the victims' plans
// with the operators on what the chain waits on marked, and the .sqlplan file.
class tst_CliPlan : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void marksTheOperatorsOnTheLockedObject_data();
    void marksTheOperatorsOnTheLockedObject();
    void jsonCarriesHashesAndMarks();
    void savesASqlPlanNeverOverwriting();
    void reportCarriesEachHeadsPlan();
    void usageAndUnavailable_data();
    void usageAndUnavailable();

private:
    // Started once in initTestCase and shared by every test function; its address is passed to
    // each run of the tool.
    StandinServer m_demo;
};

void tst_CliPlan::initTestCase()
{
    // Every other test needs the demo data, and QtTest runs no further test functions when
    // initTestCase fails.
    QVERIFY(m_demo.start(QStringLiteral("--demo")));
}

void tst_CliPlan::marksTheOperatorsOnTheLockedObject_data()
{
    QTest::addColumn<QString>("session");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("marked"); // the start of the line that carries ★

    // Each row holds the session, the source its header must name, and the start of its marked
    // line; the head 53 and the victims 54 and 55 name different sources.
    QTest::newRow("head-53-updates-orders") << "53" << "最近语句的计划" << "★ Clustered Index Update（Update）  dbo.订单 (PK_订单)";
    QTest::newRow("victim-54-checks-orders") << "54" << "实时计划" << "★     Clustered Index Seek  dbo.订单 (PK_订单)";
    QTest::newRow("victim-55-scans-stock") << "55" << "实时计划" << "★     Clustered Index Scan  dbo.库存 (PK_库存)";
}

void tst_CliPlan::marksTheOperatorsOnTheLockedObject()
{
    QFETCH(QString, session);
    QFETCH(QString, source);
    QFETCH(QString, marked);
    const Run r = runTool({QStringLiteral("--plan"), m_demo.address(), session});
    QCOMPARE(r.exitCode, 0);
    const QString out = QString::fromUtf8(r.out);
    // The first line is the header with the session number and the source, ended by a newline; on
    // failure the whole output is printed.
    QVERIFY2(out.startsWith(QStringLiteral("会话 %1 的%2\n").arg(session, source)), qPrintable(out));
    // The leading newline requires the marked text to begin a line rather than sit inside one, and
    // it rules out a match on the header.
    QVERIFY2(out.contains(QLatin1Char('\n') + marked), qPrintable(out));
}

void tst_CliPlan::jsonCarriesHashesAndMarks()
{
    const Run r = runTool({QStringLiteral("--plan"), m_demo.address(), QStringLiteral("55"), QStringLiteral("--json")});
    QCOMPARE(r.exitCode, 0);
    // fromJson gives an empty object for output that does not parse, so a malformed report fails
    // at the session comparison instead of crashing.
    const QJsonObject o = QJsonDocument::fromJson(r.out).object();
    QCOMPARE(o.value("session").toInt(), 55);
    const QJsonObject plan = o.value("plan").toObject();
    QCOMPARE(plan.value("statements").toArray().first().toObject().value("query_plan_hash").toString(),
             QStringLiteral("0xB2A91F0C6E4D7380"));
    // Collects the operators' marks in order; a missing mark reads as an empty string through
    // toString.
    QStringList marks;
    for (const QJsonValue &op : plan.value("operators").toArray())
        marks << op.toObject().value("mark").toString();
    // Only the fourth operator, at index 3, is marked, with "index"; the three before it carry
    // empty marks.
    QCOMPARE(marks, (QStringList{"", "", "", "index"}));
    // The same marked operator carries the demo's actual row count for it.
    QCOMPARE(plan.value("operators").toArray().at(3).toObject().value("actual_rows").toInt(), 18433);
}

void tst_CliPlan::savesASqlPlanNeverOverwriting()
{
    // A fresh folder, removed with its contents when dir goes out of scope.
    QTemporaryDir dir;
    const QString base = dir.filePath(QStringLiteral("head"));
    // A symbolic link where the file would go is never followed.
    QFile victim(dir.filePath(QStringLiteral("elsewhere")));
    QVERIFY(victim.open(QIODevice::WriteOnly));
    victim.write("keep");
    victim.close();
    // head.sqlplan is a link to the file holding "keep", so the requested name already exists
    // before the first run.
    QVERIFY(QFile::link(victim.fileName(), base + QStringLiteral(".sqlplan")));
    // Because head.sqlplan exists, the first run must choose head-2; because head-2 then exists,
    // the second must choose head-3. Each run names the chosen path on stderr.
    for (const char *expected : {"head-2.sqlplan", "head-3.sqlplan"}) {
        const Run r = runTool({QStringLiteral("--plan"), m_demo.address(), QStringLiteral("53"), QStringLiteral("--sqlplan"),
                               base + QStringLiteral(".sqlplan")});
        QCOMPARE(r.exitCode, 0);
        const QString path = dir.filePath(QString::fromLatin1(expected));
        QVERIFY2(QString::fromUtf8(r.err).contains(path), r.err.constData());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&f);
        // Skips the prolog tokens up to the first element, so the name compared is that of the
        // document's root.
        while (!xml.atEnd() && !xml.isStartElement())
            xml.readNext();
        QCOMPARE(xml.name().toString(), QStringLiteral("ShowPlanXML"));
        // Reads to the end so that malformed content anywhere later in the file shows up in
        // hasError.
        while (!xml.atEnd())
            xml.readNext();
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        struct stat st{};
        // Only the permission bits are compared, and they must be owner read and write and nothing
        // else.
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
    }
    // After both runs the link's target still holds exactly the four bytes it was given.
    QVERIFY(victim.open(QIODevice::ReadOnly));
    QCOMPARE(victim.readAll(), QByteArray("keep"));
}

void tst_CliPlan::reportCarriesEachHeadsPlan()
{
    const Run r = runTool({QStringLiteral("--json"), QStringLiteral("--plans"), m_demo.address()});
    QCOMPARE(r.exitCode, 0);
    const QJsonObject o = QJsonDocument::fromJson(r.out).object();
    QVERIFY(o.contains("rows"));
    const QJsonArray plans = o.value("plans").toArray();
    // The demo has two heads, reported with 53 first and 60 second.
    QCOMPARE(plans.size(), 2);
    // The idle head 53's last statement updates the key its victim waits on.
    const QJsonObject head = plans.at(0).toObject();
    QCOMPARE(head.value("session").toInt(), 53);
    QCOMPARE(head.value("plan").toObject().value("operators").toArray().first().toObject().value("mark").toString(),
             QStringLiteral("index"));
    // 60 has no cached plan: said, not left out.
    QCOMPARE(plans.at(1).toObject().value("session").toInt(), 60);
    // A head without a cached plan keeps its entry, with a null plan and a non-empty reason.
    QVERIFY(plans.at(1).toObject().value("plan").isNull());
    QVERIFY(!plans.at(1).toObject().value("unavailable").toString().isEmpty());
}

void tst_CliPlan::usageAndUnavailable_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err");
    QTest::newRow("no-session") << QStringList{"--plan", "ADDRESS"} << 2 << "SESSION";
    QTest::newRow("not-a-number") << QStringList{"--plan", "ADDRESS", "5x"} << 2 << "SESSION";
    QTest::newRow("plans-without-json") << QStringList{"--tree", "--plans", "ADDRESS"} << 2 << "--plans goes with --json";
    // A well-formed request for a session that has no plan fails with 1, not with the usage code
    // 2.
    QTest::newRow("idle-without-plan") << QStringList{"--plan", "ADDRESS", "52"} << 1 << "没有这个会话的执行计划";
}

void tst_CliPlan::usageAndUnavailable()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, err);
    args.replaceInStrings(QStringLiteral("ADDRESS"), m_demo.address());
    const Run r = runTool(args);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(QString::fromUtf8(r.err).contains(err), r.err.constData());
}

QTEST_GUILESS_MAIN(tst_CliPlan)
#include "tst_cliplan.moc"
