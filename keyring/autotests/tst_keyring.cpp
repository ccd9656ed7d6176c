#include "settings.h"
#include "standinserver.h"

#include <QtTest>

namespace {

// Commas, a semicolon and "=" in the password, so a run only succeeds when the keyring or the INI
// file hands it over unchanged.
const QByteArray secret = "s3cret, with; odd=chars";

// exitCode stays -1 when the tool timed out or did not exit normally; ms is its wall time.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    qint64 ms = 0;
};

} // namespace

// Runs under with-secret-service.sh: its own D-Bus session, home and unlocked keyring.
class TestKeyring : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void keepsThePasswordBetweenVariableAndFile();
    void skipsAnAbsentKeyring();
    void skipsALockedKeyring();

private:
    Run tool(const QStringList &args, const QByteArray &input = {},
             const QProcessEnvironment &extra = QProcessEnvironment());
    void writeIni(const QByteArray &password);
    void verifyNoSecretIn(const Run &run);

    StandinServer m_server;
};

void TestKeyring::initTestCase()
{
    // Skips with the reason the wrapper script put in the variable.
    if (qEnvironmentVariableIsSet("MORVANE_NO_SECRET_SERVICE"))
        QSKIP(qPrintable(QStringLiteral("no Secret Service to test against: ")
                         + qEnvironmentVariable("MORVANE_NO_SECRET_SERVICE")));
    // It writes the user's INI file and keyring: never outside a home of its own.
    if (qEnvironmentVariable("MORVANE_TEST_HOME") != QDir::homePath())
        QSKIP("runs only through with-secret-service.sh, which gives it a home of its own");
    QString error;
    QVERIFY2(m_server.startWithJson(R"({"logins": [{"user": "dba", "password": ")" + secret + R"("}]})", &error),
             qPrintable(error));
}

Run TestKeyring::tool(const QStringList &args, const QByteArray &input, const QProcessEnvironment &extra)
{
    // The test's own environment with MORVANE_USER set to dba, then `extra` on top, so a test can
    // override or add any variable.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MORVANE_USER"), QStringLiteral("dba"));
    env.insert(extra);
    QProcess process;
    process.setProcessEnvironment(env);
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral(MORVANE_TOOL_PATH), args);
    // Closing the write channel ends the tool's stdin; empty input gives it end of input at once.
    process.write(input);
    process.closeWriteChannel();
    Run run;
    // After 60 s the tool is killed and the default Run comes back, with exitCode -1 and no output
    // to check.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.ms = timer.elapsed();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    // A secret found here fails the test; the Run is still returned to the caller.
    verifyNoSecretIn(run);
    return run;
}

void TestKeyring::verifyNoSecretIn(const Run &run)
{
    QVERIFY(!run.out.contains(secret));
    QVERIFY(!run.err.contains(secret));
}

void TestKeyring::writeIni(const QByteArray &password)
{
    // The tool's own settings path, inside the home the wrapper gives the test; the file is
    // truncated each time and made readable by the owner only.
    const QString path = Settings::filePath();
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[login]\npassword=" + password + "\n");
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
}

void TestKeyring::keepsThePasswordBetweenVariableAndFile()
{
    const QStringList print{QStringLiteral("--print"), m_server.address()};

    // Two differing entries, then no input at all, must both fail with exit code 1.
    Run run = tool({QStringLiteral("--set-password")}, "one\ntwo\n");
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("differ"), run.err.constData());
    run = tool({QStringLiteral("--set-password")}, "");
    QCOMPARE(run.exitCode, 1);
    // USER defaults to the login name setting (MORVANE_USER here).
    run = tool({QStringLiteral("--set-password")}, secret + "\n" + secret + "\n");
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(run.err.contains("dba"));

    // Keyring only, no INI file yet: the login succeeds.
    run = tool(print);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // The keyring comes before the file, the variable before both.
    writeIni("wrong-in-file");
    run = tool(print);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QProcessEnvironment variable;
    variable.insert(QStringLiteral("MORVANE_PASSWORD"), QStringLiteral("wrong-in-variable"));
    // A wrong MORVANE_PASSWORD beats both, and the run fails with the server's login error.
    run = tool(print, {}, variable);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("Login failed for user 'dba'.") && !run.err.contains("built-in"), run.err.constData());

    // Forgetting twice: first "Removed", then "no password", both with exit code 0.
    run = tool({QStringLiteral("--forget-password"), QStringLiteral("dba")});
    QVERIFY2(run.exitCode == 0 && run.err.contains("Removed"), run.err.constData());
    run = tool({QStringLiteral("--forget-password"), QStringLiteral("dba")});
    QVERIFY2(run.exitCode == 0 && run.err.contains("no password"), run.err.constData());
    // Gone from the keyring: the file's password is next.
    run = tool(print);
    // The INI file still holds the wrong password, so the login fails until it is rewritten with
    // the secret.
    QCOMPARE(run.exitCode, 1);
    writeIni(secret);
    run = tool(print);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(!m_server.log().contains(secret));
}

void TestKeyring::skipsAnAbsentKeyring()
{
    writeIni(secret);
    QProcessEnvironment noBus;
    // A session bus address that cannot be reached, so the tool finds no keyring; it must fall
    // back to the file and say nothing.
    noBus.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    const Run run = tool({QStringLiteral("--print"), m_server.address()}, {}, noBus);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    // The elapsed time is printed to show what an absent keyring costs.
    qInfo("run with no keyring: %lld ms", run.ms);
}

void TestKeyring::skipsALockedKeyring()
{
    // A wrong password in the keyring, so a later success proves the locked entry was not used.
    Run run = tool({QStringLiteral("--set-password")}, "wrong-in-keyring\nwrong-in-keyring\n");
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QProcess lock;
    // Locks the login collection over D-Bus; the test is skipped when that call fails or takes
    // over 10 s.
    lock.start(QStringLiteral("dbus-send"),
               {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                QStringLiteral("--dest=org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                QStringLiteral("array:objpath:/org/freedesktop/secrets/collection/login")});
    if (!lock.waitForFinished(10000) || lock.exitCode() != 0)
        QSKIP(qPrintable(QStringLiteral("cannot lock the keyring: ") + lock.readAllStandardError()));

    // The locked keyring's (wrong) entry is not reached; the file's password is used.
    writeIni(secret);
    // Success with empty stderr: the locked keyring is passed over in silence and the file's
    // password is used.
    run = tool({QStringLiteral("--print"), m_server.address()});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    qInfo("run with a locked keyring: %lld ms", run.ms);
}

QTEST_GUILESS_MAIN(TestKeyring)
#include "tst_keyring.moc"
