#include "historystore.h"
#include "incidenttext.h"
#include "standinserver.h"
#include "toolrun.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

// Text from a server (logins, hosts, programs, wait types, objects) on its way to a
// terminal: the recorder's lines, --history's table, incident and TSV, the live --tree.
class TstTerminalText : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // The marks let `safe` see whether a value was split: a value written out whole keeps « and »
    // on one line, while a raw LF or CR inside it leaves an unmatched mark on a line.
    static QString marked(const QString &hostile) { return QStringLiteral("«") + hostile + QStringLiteral("»"); }

    // Every marked value stayed on its line and no control character but the line ends
    // (and TSV's tabs) reached the terminal.
    static bool safe(const QString &text, bool tabs, QString *why)
    {
        for (const QString &line : text.split(QLatin1Char('\n'))) {
            // Lines are split on LF only, so an LF that came from the value shows up here as a
            // line with one mark more of one kind than the other.
            if (line.count(QStringLiteral("«")) != line.count(QStringLiteral("»"))) {
                *why = QStringLiteral("a value broke its line: ") + line;
                return false;
            }
            // Other_Control covers the C0 and C1 ranges, so this catches ESC, BEL, NUL, CR and
            // U+009B alike; a tab is let through only when `tabs` is set, for TSV.
            for (const QChar c : line)
                if (c.category() == QChar::Other_Control && !(tabs && c == QLatin1Char('\t'))) {
                    *why = QStringLiteral("control character U+%1 in: %2").arg(c.unicode(), 4, 16, QLatin1Char('0')).arg(line);
                    return false;
                }
        }
        return true;
    }

private slots:
    void serverTextCannotDriveATerminal_data()
    {
        QTest::addColumn<QString>("hostile");
        QTest::newRow("esc-csi") << QStringLiteral("\x1b[7m");
        QTest::newRow("osc-0-title") << QStringLiteral("\x1b]0;owned\x07");
        QTest::newRow("osc-52-clipboard") << QStringLiteral("\x1b]52;c;cm0gLXJmIH4=\x07");
        QTest::newRow("bel") << QStringLiteral("\x07");
        // U+009B is the one-character C1 form of ESC [, so it has to be caught even though no ESC
        // is present.
        QTest::newRow("c1-csi") << QString(QChar(0x9b)) + QStringLiteral("7m");
        QTest::newRow("cr") << QStringLiteral("\r");
        QTest::newRow("lf") << QStringLiteral("\n");
        QTest::newRow("nul") << QString(QChar(0)) + QStringLiteral("x");
    }

    void serverTextCannotDriveATerminal()
    {
        QFETCH(QString, hostile);
        const QString value = marked(hostile);
        QString why;

        // An incident whose head and victim carry the text everywhere a server's text goes.
        const QString state = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()));
        BlockingSample s;
        s.server = QStringLiteral("127.0.0.1:1");
        s.time = QDateTime::currentDateTimeUtc().addSecs(-60);
        s.ok = true;
        SampledSession head;
        head.spid = 52;
        head.loginTime = s.time.addSecs(-600);
        head.login = head.host = head.program = head.cause = value;
        head.statement = value;
        SampledSession victim;
        victim.spid = 53;
        victim.loginTime = s.time.addSecs(-300);
        victim.blocker = 52;
        victim.waitMs = 35000;
        victim.waitType = QStringLiteral("LCK_M_X") + value;
        victim.waitResource = victim.object = victim.login = value;
        s.sessions = {head, victim};
        s.derive();
        IncidentTracker tracker(5);
        // The tracker's events are written together with the sample, so the store holds an
        // incident that --history and --incident can find.
        QVector<IncidentTracker::Event> events = tracker.add(s);
        {
            HistoryStore store;
            QString error;
            QVERIFY2(store.open(state + QStringLiteral("/morvane/history.sqlite"), &error), qPrintable(error));
            QVERIFY2(store.writer().write(s, &events, &error), qPrintable(error));
        }
        QVERIFY(!events.isEmpty());
        QVERIFY2(safe(incidentLine(events.first()), false, &why), qPrintable(why));
        // closeAll ends the open incident, so the closing event's line is checked as well as the
        // opening one.
        events = tracker.closeAll();
        QVERIFY2(safe(incidentLine(events.first()), false, &why), qPrintable(why));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_STATE_HOME"), state);
        const Run table = runTool({QStringLiteral("--history"), QStringLiteral("--since"), QStringLiteral("1h")}, env);
        // Requiring a « in the output proves the value was printed at all, so an output that
        // simply left it out cannot pass the check below.
        QVERIFY2(table.exitCode == 0 && table.out.contains("«"), table.err.constData());
        QVERIFY2(safe(QString::fromUtf8(table.out), false, &why), qPrintable(why));
        const Run incident = runTool({QStringLiteral("--history"), QStringLiteral("--incident"), QStringLiteral("1")}, env);
        QVERIFY2(incident.exitCode == 0 && incident.out.contains("LCK_M_X«"), incident.err.constData());
        QVERIFY2(safe(QString::fromUtf8(incident.out), false, &why), qPrintable(why));
        // runOnTerminal takes no environment, so the state directory is set in this process's own
        // environment for it to inherit.
        qputenv("XDG_STATE_HOME", QFile::encodeName(state));
        const Run tsv = runOnTerminal({QStringLiteral("--history"), QStringLiteral("--since"), QStringLiteral("1h"), QStringLiteral("--tsv")});
        QVERIFY(tsv.exitCode == 0 && tsv.out.contains("«"));
        // Carriage returns are stripped before the check because TSV line ends may carry them, and
        // tabs are allowed as its field separator.
        QVERIFY2(safe(QString::fromUtf8(tsv.out).remove(QLatin1Char('\r')), true, &why), qPrintable(why));

        // The live tree: the stand-in's chain with the text as a login and a wait type.
        QFile file(StandinServer::dataPath(QStringLiteral("chain.json")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonObject scenario = QJsonDocument::fromJson(file.readAll()).object();
        QJsonArray sessions = scenario.value(QStringLiteral("sessions")).toArray();
        QJsonObject first = sessions.at(0).toObject();
        first.insert(QStringLiteral("loginame"), value);
        sessions.replace(0, first);
        QJsonObject second = sessions.at(1).toObject();
        second.insert(QStringLiteral("lastwaittype"), value);
        sessions.replace(1, second);
        scenario.insert(QStringLiteral("sessions"), sessions);
        StandinServer standin;
        QString error;
        QVERIFY2(standin.startWithJson(QJsonDocument(scenario).toJson(), &error), qPrintable(error));
        const Run tree = runTool({QStringLiteral("--tree"), standin.address()});
        // At least two marks are required so that both altered fields are known to have reached
        // the tree.
        QVERIFY2(tree.exitCode == 0 && tree.out.count("«") >= 2, tree.out.constData());
        QVERIFY2(safe(QString::fromUtf8(tree.out), false, &why), qPrintable(why));
    }

    // What the server says of a failed query reaches stderr as text, in every mode.
    void serverErrorOnStderrCannotDriveATerminal_data()
    {
        QTest::addColumn<QStringList>("mode");
        QTest::newRow("tree") << QStringList{QStringLiteral("--tree")};
        QTest::newRow("print") << QStringList{QStringLiteral("--print")};
        QTest::newRow("json") << QStringList{QStringLiteral("--json")};
        QTest::newRow("watch") << QStringList{QStringLiteral("--print"), QStringLiteral("--watch"), QStringLiteral("1")};
    }

    void serverErrorOnStderrCannotDriveATerminal()
    {
        QFETCH(QStringList, mode);
        // A single message combines an OSC title change, a CSI colour and a bare CR, so one run
        // checks all three.
        const QString hostile = marked(QStringLiteral("\x1b]0;owned\x07 \x1b[31mred\rover"));
        StandinServer standin;
        QString error;
        const QJsonObject faults{{"error", QJsonObject{{"on", "exec"}, {"number", 50000}, {"text", hostile}}}};
        QVERIFY2(standin.startWithChanges(QStringLiteral("chain.json"), {{"faults", faults}}, &error), qPrintable(error));
        QProcess tool;
        tool.start(QStringLiteral(MORVANE_TOOL_PATH), mode + QStringList{standin.address()});
        QByteArray err;
        QDeadlineTimer deadline(30000);
        // The bytes are the UTF-8 form of the closing mark, so reading stops once the whole value
        // has reached stderr, when 30 s pass, or when the tool exits.
        while (!err.contains("\xc2\xbb") && !deadline.hasExpired() && tool.state() != QProcess::NotRunning) {
            tool.waitForReadyRead(200);
            err += tool.readAllStandardError();
        }
        // In watch mode the tool keeps running, so it is terminated here; in the other modes it
        // has usually exited already.
        if (tool.state() != QProcess::NotRunning) {
            tool.terminate();
            QVERIFY(tool.waitForFinished(20000));
        }
        // This read after exit picks up anything still buffered.
        err += tool.readAllStandardError();
        QVERIFY2(err.contains("\xc2\xbb"), err.constData());
        QString why;
        QVERIFY2(safe(QString::fromUtf8(err), false, &why), qPrintable(why));
    }
};

QTEST_GUILESS_MAIN(TstTerminalText)
#include "tst_terminaltext.moc"
