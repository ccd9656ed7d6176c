#include "standinserver.h"
#include "testcertificates.h"

#include <QtTest>

#include <csignal>

// The command line as a process: what Ctrl+C and SIGTERM do, the temporary folder of
// the client library's configuration, certificate refusals among several servers.
class TestCliProcess : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void ctrlCEndsTheRunWithinTheTimeOuts_data();
    void ctrlCEndsTheRunWithinTheTimeOuts();
    void secondCtrlCOrSigtermEndsAtOnce_data();
    void secondCtrlCOrSigtermEndsAtOnce();
    void windowEndsCleanlyOnStopSignals_data();
    void windowEndsCleanlyOnStopSignals();
    void refusesWhenTheTemporaryFolderCannotHoldTheConfiguration();
    void reportsACertificateRefusalForItsServerOnly();

private:
    // Starts the tool with its TMPDIR in m_tmp; false when it does not come up.
    bool startTool(const QStringList &args, const QProcessEnvironment &env);
    [[nodiscard]] bool temporaryFolderIsEmpty() const;

    QProcess m_tool;
    std::unique_ptr<QTemporaryDir> m_tmp;   // the tool's TMPDIR
};

void TestCliProcess::init()
{
    if (m_tool.state() != QProcess::NotRunning) {
        m_tool.kill();
        m_tool.waitForFinished();
    }
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
}

bool TestCliProcess::startTool(const QStringList &args, const QProcessEnvironment &base)
{
    QProcessEnvironment env = base;
    env.insert(QStringLiteral("TMPDIR"), m_tmp->path());
    m_tool.setProcessEnvironment(env);
    m_tool.start(QStringLiteral(MORVANE_TOOL_PATH), args);
    return m_tool.waitForStarted();
}

bool TestCliProcess::temporaryFolderIsEmpty() const
{
    return QDir(m_tmp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty();
}

// The window, sent SIGTERM or Ctrl+C, closes as its own close does: no folder left.
void TestCliProcess::windowEndsCleanlyOnStopSignals_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("sigterm") << int(SIGTERM);
    QTest::newRow("sigint") << int(SIGINT);
}

void TestCliProcess::windowEndsCleanlyOnStopSignals()
{
    QFETCH(int, signal);
    QVERIFY(startTool({}, QProcessEnvironment::systemEnvironment()));
    // Sent once the window has its handler for the signal.
    const auto catches = [this, signal] {
        QFile status(QStringLiteral("/proc/%1/status").arg(m_tool.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = status.readAll();
        const int at = text.indexOf("SigCgt:");
        return at >= 0 && (text.mid(at + 7, text.indexOf('\n', at) - at - 7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    };
    QTRY_VERIFY(catches());
    QVERIFY(!temporaryFolderIsEmpty());
    ::kill(pid_t(m_tool.processId()), signal);
    QVERIFY(m_tool.waitForFinished(20000));
    QCOMPARE(m_tool.exitStatus(), QProcess::NormalExit);
    const QStringList left = QDir(m_tmp->path()).entryList({QStringLiteral("morvane-*")}, QDir::AllEntries | QDir::Hidden);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(' ')));
}

void TestCliProcess::ctrlCEndsTheRunWithinTheTimeOuts_data()
{
    QTest::addColumn<QByteArray>("scenario");   // empty: exec-hangs.json
    QTest::addColumn<QByteArray>("waitFor");   // in the stand-in's log, before Ctrl+C
    QTest::addColumn<int>("servers");

    // The server neither answers nor acknowledges the cancel: the connection goes 2 s
    // after Ctrl+C, long before the query time-out's second round.
    QTest::newRow("unacknowledged-cancel") << QByteArray() << QByteArray(R"("text":"exec p_lockinfo")") << 1;
    QTest::newRow("unacknowledged-cancel-three-servers")
        << QByteArray() << QByteArray(R"("text":"exec p_lockinfo")") << 3;
    // A login that never completes ends at the login time-out (3 s), whatever Ctrl+C.
    QTest::newRow("never-completing-login")
        << QByteArray(R"({"faults": {"delay_ms": {"login": 600000}}})") << QByteArray(R"("kind":"login")") << 1;
}

void TestCliProcess::ctrlCEndsTheRunWithinTheTimeOuts()
{
    QFETCH(QByteArray, scenario);
    QFETCH(QByteArray, waitFor);
    QFETCH(int, servers);
    std::vector<std::unique_ptr<StandinServer>> standins;
    QStringList args{QStringLiteral("--tsv")};
    for (int i = 0; i < servers; ++i) {
        standins.push_back(std::make_unique<StandinServer>());
        QString error;
        QVERIFY2(scenario.isEmpty() ? standins.back()->start(QStringLiteral("exec-hangs.json"), &error)
                                    : standins.back()->startWithJson(scenario, &error),
                 qPrintable(error));
        args << standins.back()->address();
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without Ctrl+C the query would end with its time-out twice over (a cancel, then
    // the connection), after 60 s.
    env.insert(QStringLiteral("MORVANE_QUERY_TIMEOUT"), QStringLiteral("30"));
    env.insert(QStringLiteral("MORVANE_LOGIN_TIMEOUT"), QStringLiteral("3"));
    QVERIFY(startTool(args, env));
    for (const auto &standin : standins)
        QTRY_VERIFY_WITH_TIMEOUT(standin->log().contains(waitFor), 30000);

    ::kill(pid_t(m_tool.processId()), SIGINT);
    // The server answers after 60 s (the login after 600 s): ending well before shows
    // that nothing waited for it.
    QVERIFY2(m_tool.waitForFinished(20000), "still running 20 s after Ctrl+C");
    QCOMPARE(m_tool.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_tool.exitCode(), 130);
    QVERIFY(m_tool.readAllStandardOutput().isEmpty());
    QVERIFY(temporaryFolderIsEmpty());
    for (const auto &standin : standins)
        QCOMPARE(standin->log().count(R"("text":"exec p_lockinfo")"), scenario.isEmpty() ? 1 : 0);
}

void TestCliProcess::secondCtrlCOrSigtermEndsAtOnce_data()
{
    QTest::addColumn<QVector<int>>("sent");
    QTest::addColumn<bool>("watching");
    QTest::newRow("second-ctrl-c") << QVector<int>{SIGINT, SIGINT} << false;
    QTest::newRow("sigterm") << QVector<int>{SIGTERM} << false;
    QTest::newRow("sigterm-watching") << QVector<int>{SIGTERM} << true;
    QTest::newRow("second-ctrl-c-watching") << QVector<int>{SIGINT, SIGINT} << true;
}

void TestCliProcess::secondCtrlCOrSigtermEndsAtOnce()
{
    QFETCH(QVector<int>, sent);
    QFETCH(bool, watching);
    StandinServer server;
    QString error;
    QVERIFY2(server.start(QStringLiteral("exec-hangs.json"), &error), qPrintable(error));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MORVANE_QUERY_TIMEOUT"), QStringLiteral("300"));
    QStringList args{QStringLiteral("--tsv")};
    if (watching)
        args << QStringLiteral("--watch") << QStringLiteral("1");
    QVERIFY(startTool(args << server.address(), env));
    QTRY_VERIFY_WITH_TIMEOUT(server.log().contains(R"("text":"exec p_lockinfo")"), 30000);

    ::kill(pid_t(m_tool.processId()), sent.first());
    if (sent.size() > 1) {
        // Two signals sent at once may arrive as one: the second goes once the first
        // has reached the server as a cancel.
        QTRY_VERIFY_WITH_TIMEOUT(server.log().contains(R"("kind":"attention","text":"ignored")"), 30000);
        ::kill(pid_t(m_tool.processId()), sent.at(1));
    }
    // Ended by the signal itself, as its default would: the shell reports 128 + number.
    QVERIFY2(m_tool.waitForFinished(20000), "still running 20 s after the signal");
    QCOMPARE(m_tool.exitStatus(), QProcess::CrashExit);
    QVERIFY(temporaryFolderIsEmpty());
}

void TestCliProcess::refusesWhenTheTemporaryFolderCannotHoldTheConfiguration()
{
    StandinServer server;
    QVERIFY(server.startWithJson("{}"));
    const QString regularFile = m_tmp->filePath(QStringLiteral("not-a-folder"));
    QFile file(regularFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), regularFile);
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral(MORVANE_TOOL_PATH), {QStringLiteral("--tsv"), server.address()});
    QVERIFY(tool.waitForFinished(60000));
    QCOMPARE(tool.exitCode(), 1);
    const QString err = QString::fromUtf8(tool.readAllStandardError());
    QVERIFY2(err.contains(regularFile) && err.contains(QStringLiteral("TMPDIR")), qPrintable(err));
    QVERIFY2(!server.log().contains("\"kind\":\"login\""), server.log().constData());
}

void TestCliProcess::reportsACertificateRefusalForItsServerOnly()
{
    TestCertificates certificates;
    QString error;
    if (!certificates.make(&error))
        QSKIP(qPrintable(QStringLiteral("cannot make test certificates: ") + error));
    // Servers with good certificates and one whose name does not match, beside one that
    // never answers and fails with the login time-out while the refusal is logged.
    QStringList args{QStringLiteral("--tsv")};
    std::vector<std::unique_ptr<StandinServer>> standins;
    for (const char *certificate : {"", "server", "wrong-name", "server"}) {
        standins.push_back(std::make_unique<StandinServer>());
        QVERIFY2(*certificate ? standins.back()->start(certificates.path(QString::fromLatin1(certificate) + ".json"), &error)
                              : standins.back()->startWithJson(R"({"faults": {"delay_ms": {"prelogin": 600000}}})", &error),
                 qPrintable(error));
        args << standins.back()->address();
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MORVANE_CA_FILE"), certificates.path(QStringLiteral("ca.pem")));
    env.insert(QStringLiteral("MORVANE_LOGIN_TIMEOUT"), QStringLiteral("2"));
    QVERIFY(startTool(args, env));
    QVERIFY(m_tool.waitForFinished(60000));
    QCOMPARE(m_tool.exitCode(), 1);
    const QString err = QString::fromUtf8(m_tool.readAllStandardError());
    QStringList refusals;
    for (const QString &line : err.split('\n', Qt::SkipEmptyParts))
        if (line.contains(QStringLiteral("证书")))
            refusals << line;
    QCOMPARE(refusals.size(), 1);
    QVERIFY2(refusals[0].startsWith(args[3] + QStringLiteral(": ")), qPrintable(err));
    QVERIFY2(refusals[0].contains(QStringLiteral("证书名称不匹配")), qPrintable(err));
    QVERIFY2(err.contains(args[1] + QStringLiteral(": SQL Server ") + args[1]), qPrintable(err));
    const QByteArray out = m_tool.readAllStandardOutput();
    for (int i : {2, 4})
        QVERIFY2(out.contains(args[i].toUtf8() + '\t'), qPrintable(args[i]));
    QVERIFY(temporaryFolderIsEmpty());
}

QTEST_GUILESS_MAIN(TestCliProcess)
#include "tst_cliprocess.moc"
