/*
 * Runs a generated shell script through AlertCommand as a real child process and checks what
 * reached it, using the files the script writes beside itself. The script must receive the JSON on
 * stdin but none of the test's inherited socket or file descriptors, and none of the MORVANE or
 * FREETDS environment variables. A background grandchild records its pid so the test can wait
 * until that process is gone or a zombie. This is tried with and without setsid, both when the
 * script overruns the 1.5 s limit and when it exits at once. A program that does not exist must
 * still emit both failed and finished.
 */
#include "alertcommand.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// The alert program as a real child: what it holds of the recorder and what becomes of
// the processes it starts.
class TstAlertCommand : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // A program that notes its descriptors and environment, starts a grandchild that
    // outlives it and then takes `seconds` itself.
    QString writeProgram(const QString &name, int seconds, bool leavesSession = false)
    {
        // Each output file is the script path plus a suffix ($0.fds, $0.env, $0.in,
        // $0.grandchild), so data rows with different names never read each other's files.
        const QString path = m_dir.filePath(name);
        QFile script(path);
        const QByteArray text = "#!/bin/sh\n"
                                "ls -l /proc/$$/fd > \"$0.fds\"\n"
                                "env > \"$0.env\"\n"
                                "cat > \"$0.in\"\n"
                                + QByteArray(leavesSession ? "setsid sleep 300 &\n" : "sleep 300 &\n") +
                                "echo $! > \"$0.grandchild\"\n"
                                "sleep " + QByteArray::number(seconds) + "\n";
        // An empty path is returned when the script cannot be written.
        if (!script.open(QIODevice::WriteOnly) || script.write(text) < 0)
            return QString();
        script.close();
        // Owner execute permission lets the kernel run the script through its shebang line;
        // without it the start would fail and emit failed.
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

    static QByteArray contents(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Gone, or a zombie waiting for init.
    static bool ended(qint64 pid)
    {
        const QByteArray stat = contents(QStringLiteral("/proc/%1/stat").arg(pid));
        // In /proc/PID/stat the command name sits in parentheses and may itself contain spaces or
        // ')', so the state letter is taken two characters after the last ')'. For example, "123
        // (sleep) Z ..." gives "Z". An unreadable file counts as ended.
        return stat.isEmpty() || stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
    }

private slots:
    void programHoldsNothingOfTheRecorderAndItsGroupEndsAtTheLimit_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("overLimit");
        QTest::addColumn<bool>("leavesSession");
        // 300 s against the 1500 ms limit takes the over-limit path and expects one failed signal;
        // 0 lets the script exit on its own.
        QTest::newRow("program-over-its-limit") << 300 << true << false;
        QTest::newRow("program-ends-grandchild-left") << 0 << false << false;
        QTest::newRow("program-ends-grandchild-called-setsid") << 0 << false << true;
        QTest::newRow("program-over-its-limit-grandchild-called-setsid") << 300 << true << true;
    }

    void programHoldsNothingOfTheRecorderAndItsGroupEndsAtTheLimit()
    {
        QFETCH(int, seconds);
        QFETCH(bool, overLimit);
        QFETCH(bool, leavesSession);
        // Any Qt warning mentioning QProcess fails the row.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("QProcess")));
        // What the recorder holds: a connection's socket and a file, neither close-on-exec,
        // and the password and client configuration in its environment.
        int pair[2];
        // Neither the socketpair nor open() asks for close-on-exec. A "socket:" entry or the held
        // path can only be absent from the script's descriptor listing if AlertCommand keeps them
        // from the child.
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
        const QString held = m_dir.filePath(QStringLiteral("held-%1").arg(QTest::currentDataTag()));
        const int file = ::open(QFile::encodeName(held).constData(), O_CREAT | O_RDWR, 0600);
        QVERIFY(file >= 0);
        qputenv("MORVANE_PASSWORD", "secret");
        qputenv("FREETDSCONF", "/tmp/freetds.conf");

        const QString program = writeProgram(QTest::currentDataTag(), seconds, leavesSession);
        AlertCommand command(program);
        command.setTimeLimit(1500);
        QSignalSpy failed(&command, &AlertCommand::failed);
        QSignalSpy finished(&command, &AlertCommand::finished);
        command.run("{\"event\":\"alert\"}\n");
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(command.running(), 0);
        QCOMPARE(failed.size(), overLimit ? 1 : 0);

        QCOMPARE(contents(program + QStringLiteral(".in")), QByteArray("{\"event\":\"alert\"}\n"));
        const QString fds = QString::fromUtf8(contents(program + QStringLiteral(".fds")));
        QVERIFY2(!fds.contains(QLatin1String("socket:")) && !fds.contains(held), qPrintable(fds));
        const QString env = QString::fromUtf8(contents(program + QStringLiteral(".env")));
        QVERIFY2(env.contains(QLatin1String("PATH=")) && !env.contains(QLatin1String("MORVANE"))
                     && !env.contains(QLatin1String("FREETDS")),
                 qPrintable(env));
        const qint64 grandchild = contents(program + QStringLiteral(".grandchild")).trimmed().toLongLong();
        QVERIFY(grandchild > 0);
        // QTRY_VERIFY polls for its default 5 s, far less than the grandchild's 300 s sleep, so
        // this passes only if the grandchild was ended rather than left to finish.
        QTRY_VERIFY(ended(grandchild));

        ::close(pair[0]);
        ::close(pair[1]);
        ::close(file);
        qunsetenv("MORVANE_PASSWORD");
        qunsetenv("FREETDSCONF");
    }

    void failedStartIsReported()
    {
        // This path is never created, so the start fails; that must still end with one finished as
        // well as one failed, and with nothing counted as running.
        AlertCommand command(m_dir.filePath(QStringLiteral("missing")));
        QSignalSpy failed(&command, &AlertCommand::failed);
        QSignalSpy finished(&command, &AlertCommand::finished);
        command.run("{}\n");
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(command.running(), 0);
    }
};

QTEST_GUILESS_MAIN(TstAlertCommand)
#include "tst_alertcommand.moc"
