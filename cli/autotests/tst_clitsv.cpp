#include "standinserver.h"
#include "toolrun.h"

#include <QtTest>

// Statements as --tsv writes them: byte for byte to a pipe, with control characters made
// visible to a terminal.
class TestCliTsv : public QObject
{
    Q_OBJECT
private slots:
    void writesStatementsByteForByte_data();
    void writesStatementsByteForByte();
};

void TestCliTsv::writesStatementsByteForByte_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<bool>("terminal");
    QTest::newRow("ascii-with-every-escape")
        << QStringLiteral("a\tb\nc\rd\\e\\") << QByteArray("a\\tb\\nc\\rd\\\\e\\\\") << false;
    QTest::newRow("controls-and-delete-unescaped")
        << QStringLiteral("\x01x\x1fy\x7f") << QByteArray("\x01x\x1fy\x7f") << false;
    QTest::newRow("non-bmp-latin-and-chinese-beside-escapes")
        << QStringLiteral("😀\t\u00e9\\𠀀库\n") << QByteArray("\xf0\x9f\x98\x80\\t\xc3\xa9\\\\\xf0\xa0\x80\x80\xe5\xba\x93\\n") << false;
    QTest::newRow("long-ascii-runs-broken-by-escapes-and-chinese")
        << QStringLiteral("0123456789\tabcdefgh\\ijklmnopq库rstuvwxy\x7f" "0123456\x1f" "abcdefghijklmnop")
        << QByteArray("0123456789\\tabcdefgh\\\\ijklmnopq\xe5\xba\x93rstuvwxy\x7f" "0123456\x1f" "abcdefghijklmnop") << false;
    // A lone surrogate reaches the tool as "?" (the client library's replacement).
    QTest::newRow("lone-surrogate") << QStringLiteral("a") + QChar(0xDC00) + QStringLiteral("b") << QByteArray("a?b") << false;
    // To a terminal the other control characters are made visible: no value may send it a
    // command (a title change, a cursor move, a C1 CSI).
    QTest::newRow("terminal-controls-and-delete")
        << QStringLiteral("\x01x\x1fy\x7f") << QByteArray("\\x01x\\x1Fy\\x7F") << true;
    QTest::newRow("terminal-escape-sequences")
        << QStringLiteral("\x1b]0;owned\x07\x1b[2J") + QChar(0x9b) + QStringLiteral("31m")
        << QByteArray("\\x1B]0;owned\\x07\\x1B[2J\\x9B31m") << true;
    QTest::newRow("terminal-long-runs-chinese-and-escapes")
        << QStringLiteral("0123456789\tabcdefgh\\ijklmnopq库rstuvwxy\x7f" "0123456\x1b" "abcdefghijklmnop\u00e9")
        << QByteArray("0123456789\\tabcdefgh\\\\ijklmnopq\xe5\xba\x93rstuvwxy\\x7F" "0123456\\x1B" "abcdefghijklmnop\xc3\xa9")
        << true;
}

void TestCliTsv::writesStatementsByteForByte()
{
    QFETCH(QString, statement);
    QFETCH(QByteArray, field);
    QFETCH(bool, terminal);
    const QJsonObject session{{"spid", 51}, {"blocked", 0}, {"inputbuffer", statement}};
    const QJsonObject scenario{{"include_connections", false}, {"sessions", QJsonArray{session}}};
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(QJsonDocument(scenario).toJson(QJsonDocument::Compact), &error), qPrintable(error));
    const Run run = terminal ? runOnTerminal({"--tsv", server.address()}) : runTool({"--tsv", server.address()});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QList<QByteArray> lines = run.out.split('\n');
    QCOMPARE(lines.size(), 3);   // header, the row, the final empty piece
    QCOMPARE(lines[1].split('\t').value(18), field);
}

QTEST_GUILESS_MAIN(TestCliTsv)
#include "tst_clitsv.moc"
