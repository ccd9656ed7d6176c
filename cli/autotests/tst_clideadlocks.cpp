#include "standinserver.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

// `morvane --deadlocks` as a user runs it, against the demo's system_health files.
class TestCliDeadlocks : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void outputs_data();
    void outputs();
    void refusalIsAReason();
    void hostileEventsAreSaidNotLost_data();
    void hostileEventsAreSaidNotLost();
    void xdlFolderIsPrivate();
    void usageErrors_data();
    void usageErrors();

private:
    // Result of one tool run. code stays -1 and both streams stay empty when the tool does not
    // finish in time, so every status comparison fails instead of hanging.
    struct Run
    {
        int code = -1;
        QString out;
        QString err;
    };
    Run run(const QStringList &args);
    StandinServer m_demo;
};

// Starts the tool with args and blocks until it exits or 60 s pass. QProcess keeps draining both
// pipes while it waits, so large output cannot stall the child.
TestCliDeadlocks::Run TestCliDeadlocks::run(const QStringList &args)
{
    QProcess tool;
    tool.start(QStringLiteral(MORVANE_TOOL_PATH), args);
    Run r;
    // On timeout, or when the tool fails to start, r is returned as it was built. The QProcess
    // destructor then kills a child that is still running.
    if (!tool.waitForFinished(60000))
        return r;
    // Output is read only after exit and decoded as UTF-8.
    r.code = tool.exitCode();
    r.out = QString::fromUtf8(tool.readAllStandardOutput());
    r.err = QString::fromUtf8(tool.readAllStandardError());
    return r;
}

void TestCliDeadlocks::initTestCase()
{
    QVERIFY(m_demo.start(QStringLiteral("--demo")));
}

void TestCliDeadlocks::outputs_data()
{
    QTest::addColumn<QStringList>("range");
    QTest::addColumn<int>("deadlocks");
    QTest::addColumn<int>("waits");
    // The demo's events are from 9.5 to 8.2 hours before the stand-in started; "ago:N"
    // stands for the local time N seconds ago.
    QTest::newRow("everything") << QStringList{} << 5 << 2;
    // ago:31200 is 8 h 40 min before now and ago:29700 is 8 h 15 min before now. That 25-minute
    // window at the late end of the demo's span holds one deadlock and one wait.
    QTest::newRow("--from --to") << QStringList{"--from", "ago:31200", "--to", "ago:29700"} << 1 << 1;
    // "1h" reaches back only one hour, and every demo event is older, so nothing is shown and the
    // exit status is still 0.
    QTest::newRow("--since, all older") << QStringList{"--since", "1h"} << 0 << 0;
}

void TestCliDeadlocks::outputs()
{
    QFETCH(QStringList, range);
    QFETCH(int, deadlocks);
    QFETCH(int, waits);
    // Modifies the fetched copy. For example, "ago:31200" becomes the current local time minus
    // 31200 s, formatted to the second.
    for (QString &arg : range)
        if (arg.startsWith(QLatin1String("ago:")))
            arg = QDateTime::currentDateTime().addSecs(-arg.mid(4).toInt()).toString("yyyy-MM-dd HH:mm:ss");
    const Run text = run(QStringList{"--deadlocks", m_demo.address()} + range);
    QCOMPARE(text.code, 0);
    // Each deadlock or wait is introduced by its word followed by a space, so the count of that
    // marker is the count of events.
    QCOMPARE(int(text.out.count(QStringLiteral("死锁 "))), deadlocks);
    QCOMPARE(int(text.out.count(QStringLiteral("长锁等待 "))), waits);

    const Run json = run(QStringList{"--deadlocks", m_demo.address(), "--json"} + range);
    QCOMPARE(json.code, 0);
    const QJsonObject root = QJsonDocument::fromJson(json.out.toUtf8()).object();
    QCOMPARE(root.value("deadlocks").toArray().size(), deadlocks);
    QCOMPARE(root.value("lock_waits").toArray().size(), waits);

    QTemporaryDir dir;
    // The temporary folder already exists, and the tool writes into it. It is removed when dir
    // leaves scope.
    const Run xdl = run(QStringList{"--deadlocks", m_demo.address(), "--xdl", dir.path()} + range);
    QCOMPARE(xdl.code, 0);
    const QStringList files = QDir(dir.path()).entryList({"*.xdl"}, QDir::Files);
    QCOMPARE(files.size(), deadlocks);
    for (const QString &name : files) {
        QFile f(QDir(dir.path()).filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray body = f.readAll();
        // Each export holds exactly the deadlock element, with nothing before or after it.
        QVERIFY(body.startsWith("<deadlock>") && body.endsWith("</deadlock>"));
    }
}

void TestCliDeadlocks::refusalIsAReason()
{
    StandinServer server;
    // A scenario with only an edition-5 system_health must give exit 1 and a reason naming Azure
    // SQL on stderr.
    QVERIFY(server.startWithJson(R"({"system_health": {"engine_edition": 5}})"));
    const Run r = run({"--deadlocks", server.address()});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains(QStringLiteral("Azure SQL")), qPrintable(r.err));
}

namespace {

QString fixture(const QString &name)
{
    QFile f(StandinServer::dataPath(QStringLiteral("../../standin/scenarios/deadlocks/%1.xml").arg(name)));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A system_health of the given target holding `first` and then two readable deadlocks and
// a lock wait whose statement holds a raw ESC.
QByteArray healthScenario(const QString &target, const QString &first)
{
    // Timestamps are taken back from the current UTC time. The events fall 30, 20, 15 and 10
    // minutes ago, in order, so any unbounded range includes them all.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // For example, at(30) is now minus 1800 s, in ISO form with milliseconds.
    const auto at = [&](int minutesAgo) { return now.addSecs(-60 * minutesAgo).toString(Qt::ISODateWithMs); };
    // Only the first event carries raw XML in deadlock_xml. The other two deadlocks are named by a
    // "deadlock" key, and the wait's statement embeds ESC followed by an escape sequence.
    const QJsonArray events{
        QJsonObject{{"name", "xml_deadlock_report"}, {"timestamp", at(30)}, {"deadlock_xml", first}},
        QJsonObject{{"name", "xml_deadlock_report"}, {"timestamp", at(20)}, {"deadlock", "conversion"}},
        QJsonObject{{"name", "wait_info"}, {"timestamp", at(15)}, {"wait_type", "LCK_M_S"}, {"duration", 35500},
                    {"session_id", 55}, {"sql_text", QString("select 1 -- ") + QChar(0x1b) + "[31m red"}},
        QJsonObject{{"name", "xml_deadlock_report"}, {"timestamp", at(10)}, {"deadlock", "three-process-cycle"}}};
    const QJsonObject health{
        {"target", target},
        {"files", QJsonArray{QJsonObject{{"name", "system_health_0_1.xel"},
                                         {"buffers", QJsonArray{QJsonObject{{"offset", 5120}, {"events", events}}}}}}}};
    return QJsonDocument(QJsonObject{{"system_health", health}}).toJson(QJsonDocument::Compact);
}

} // namespace

void TestCliDeadlocks::hostileEventsAreSaidNotLost_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("deadlocks");
    QTest::addColumn<QString>("refusal"); // empty: nothing refused
    // Both hostile variants are built from one two-process fixture by editing right after
    // <inputbuf>.
    const QString two = fixture(QStringLiteral("two-process-key"));
    QVERIFY(!two.isEmpty());
    QString nested = two;
    nested.replace(QStringLiteral("<inputbuf>"),
                   QStringLiteral("<inputbuf>") + QString("<a>").repeated(100000) + QString("</a>").repeated(100000));
    QString formFeed = two;
    // XML 1.0 forbids character references to U+000C and U+0000, yet the expected rows below still
    // read all 3 deadlocks.
    formFeed.replace(QStringLiteral("<inputbuf>"), QStringLiteral("<inputbuf>&#x0C;&#0;"));
    // The deep event is refused: 2 of 3 deadlocks are read, and stderr must name nesting.
    QTest::newRow("100,000 nested in inputbuf, event file") << "event_file" << nested << 2 << "嵌套";
    QTest::newRow("100,000 nested in inputbuf, ring buffer") << "ring_buffer" << nested << 2 << "嵌套";
    QTest::newRow("forbidden references, event file") << "event_file" << formFeed << 3 << QString();
    QTest::newRow("forbidden references first in ring buffer") << "ring_buffer" << formFeed << 3 << QString();
}

void TestCliDeadlocks::hostileEventsAreSaidNotLost()
{
    QFETCH(QString, target);
    QFETCH(QString, first);
    QFETCH(int, deadlocks);
    QFETCH(QString, refusal);
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(healthScenario(target, first), &error), qPrintable(error));
    // Any refusal turns the exit status to 1 while the readable events are still printed.
    const int status = refusal.isEmpty() ? 0 : 1;

    const Run text = run({"--deadlocks", server.address()});
    QCOMPARE(text.code, status);
    QCOMPARE(int(text.out.count(QStringLiteral("死锁 "))), deadlocks);
    QCOMPARE(int(text.out.count(QStringLiteral("长锁等待 "))), 1);
    // The raw ESC in the wait's statement must reach neither stream.
    QVERIFY2(!text.out.contains(QChar(0x1b)) && !text.err.contains(QChar(0x1b)), qPrintable(text.out));
    // A refused event must never be reported as an empty result.
    QVERIFY(!text.out.contains(QStringLiteral("没有死锁")));
    if (!refusal.isEmpty())
        QVERIFY2(text.err.contains(refusal) && text.err.contains(QStringLiteral("1 个事件无法读取")), qPrintable(text.err));

    const Run json = run({"--deadlocks", server.address(), "--json"});
    QCOMPARE(json.code, status);
    const QJsonObject root = QJsonDocument::fromJson(json.out.toUtf8()).object();
    QCOMPARE(root.value("deadlocks").toArray().size(), deadlocks);
    // JSON lists the refused event separately from the deadlocks that were read.
    QCOMPARE(root.value("refused").toArray().size(), refusal.isEmpty() ? 0 : 1);

    QTemporaryDir dir;
    // "out" does not exist yet, so the tool has to create it. A refused event writes no file.
    const Run xdl = run({"--deadlocks", server.address(), "--xdl", dir.filePath("out")});
    QCOMPARE(xdl.code, status);
    QCOMPARE(QDir(dir.filePath("out")).entryList({"*.xdl"}, QDir::Files).size(), deadlocks);
}

void TestCliDeadlocks::xdlFolderIsPrivate()
{
    QTemporaryDir dir;
    const QString out = dir.filePath("exports");
    const Run first = run({"--deadlocks", m_demo.address(), "--xdl", out});
    QCOMPARE(first.code, 0);
    // Zero-initialised before stat fills it.
    struct stat st{};
    QVERIFY(::stat(QFile::encodeName(out).constData(), &st) == 0);
    // Masking with 0777 drops the file-type bits, leaving only the permission bits of the new
    // folder.
    QCOMPARE(st.st_mode & 0777, mode_t(0700));
    QStringList files = QDir(out).entryList({"*.xdl"}, QDir::Files, QDir::Name);
    // The demo gives 5 deadlocks, and each becomes a file with mode 0600.
    QCOMPARE(files.size(), 5);
    for (const QString &name : files) {
        QVERIFY(::stat(QFile::encodeName(QDir(out).filePath(name)).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
    }

    // Existing files stay as they are, and a symbolic link named like an export is not
    // followed: each deadlock gets a new name.
    QFile mine(QDir(out).filePath(files.first()));
    // Overwrites the first export, so the second run must not rewrite it.
    QVERIFY(mine.open(QIODevice::WriteOnly) && mine.write("mine") == 4);
    mine.close();
    const QString target = dir.filePath("target");
    QFile targetFile(target);
    QVERIFY(targetFile.open(QIODevice::WriteOnly) && targetFile.write("untouched") == 9);
    targetFile.close();
    // Places a link to target at the name the test expects a second export of the last file to
    // take. For example, "x.xdl" becomes "x-2.xdl".
    const QString next = QDir(out).filePath(files.last()).replace(".xdl", "-2.xdl");
    QVERIFY(QFile::link(target, next));
    const Run second = run({"--deadlocks", m_demo.address(), "--xdl", out});
    QCOMPARE(second.code, 0);
    // 5 old files, plus the link (listed as a file because it points to one), plus 5 new names.
    // The checks below show that neither the overwritten export nor the link's target was written.
    QCOMPARE(QDir(out).entryList({"*.xdl"}, QDir::Files).size(), 5 + 1 + 5);
    QVERIFY(mine.open(QIODevice::ReadOnly));
    QCOMPARE(mine.readAll(), QByteArray("mine"));
    QVERIFY(targetFile.open(QIODevice::ReadOnly));
    QCOMPARE(targetFile.readAll(), QByteArray("untouched"));

    // A folder that is a symbolic link, or that others may write to, is not used.
    const QString linked = dir.filePath("linked");
    // A link to the already valid folder.
    QVERIFY(QFile::link(out, linked));
    const Run viaLink = run({"--deadlocks", m_demo.address(), "--xdl", linked});
    QCOMPARE(viaLink.code, 1);
    QVERIFY2(viaLink.err.contains(QStringLiteral("符号链接")), qPrintable(viaLink.err));
    const QString open = dir.filePath("open");
    QVERIFY(QDir().mkdir(open));
    // mkdir is subject to the umask, so chmod is what makes the folder writable by all.
    QVERIFY(::chmod(QFile::encodeName(open).constData(), 0777) == 0);
    const Run shared = run({"--deadlocks", m_demo.address(), "--xdl", open});
    QCOMPARE(shared.code, 1);
    // The shared folder is refused before anything is written into it.
    QVERIFY(QDir(open).isEmpty());
}

void TestCliDeadlocks::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    // Each row is wrong in its arguments alone: no address, two output modes, --since together
    // with --from, or a duration that cannot be parsed. "h" only fills the address slot.
    QTest::newRow("no address") << QStringList{"--deadlocks"};
    QTest::newRow("two outputs") << QStringList{"--deadlocks", "h", "--json", "--print"};
    QTest::newRow("since and from") << QStringList{"--deadlocks", "h", "--since", "1h", "--from", "2026-12-13"};
    QTest::newRow("bad duration") << QStringList{"--deadlocks", "h", "--since", "soon"};
}

void TestCliDeadlocks::usageErrors()
{
    QFETCH(QStringList, args);
    // Usage errors use status 2, which is distinct from the 1 used for refusals.
    QCOMPARE(run(args).code, 2);
}

QTEST_GUILESS_MAIN(TestCliDeadlocks)
#include "tst_clideadlocks.moc"
