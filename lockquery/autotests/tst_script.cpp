/*
 * Checks the SQL text that Sql supplies, without any server. It covers the creation script's
 * layout of text lines each followed by an empty line, its Unicode-safe literals and columns, and
 * the exact existence query. It also checks how creationStatement ends every line with exactly one
 * CR LF.
 */
#include "sqltext.h"

#include <QtTest>

class TestScript : public QObject
{
    Q_OBJECT
private slots:
    void scriptIsLaidOutLineThenEmptyLine();
    void scriptSurvivesServersOfAnyCollation();
    void creationStatementEndsEveryLineWithCrLf_data();
    void creationStatementEndsEveryLineWithCrLf();
};

void TestScript::scriptIsLaidOutLineThenEmptyLine()
{
    const QString script = Sql::creationScript();
    QVERIFY(script.startsWith(QStringLiteral("create proc p_lockinfo\n\n")));
    QVERIFY(script.endsWith(QStringLiteral("set nocount off\n\n\n")));
    const QStringList lines = script.split(QLatin1Char('\n'));
    // Lines alternate between text and empty. The last three pieces are empty, coming from the
    // script's closing three breaks, so the loop does not check them as pairs.
    for (int i = 0; i + 3 < lines.size(); i += 2) {
        QVERIFY2(!lines.at(i).trimmed().isEmpty(), qPrintable(QString::number(i)));
        QVERIFY2(lines.at(i + 1).isEmpty(), qPrintable(lines.at(i)));
    }
    QVERIFY(script.contains(QStringLiteral("@kill_lock_spid bit=0,  --是否杀掉死锁的进程,1 杀掉, 0 仅显示")));
    QVERIFY(script.contains(QStringLiteral(
        "@show_spid_if_nolock bit=1  --如果没有死锁的进程,是否显示正常进程信息,1 显示,0 不显示")));
}

void TestScript::scriptSurvivesServersOfAnyCollation()
{
    const QString script = Sql::creationScript();
    // National literals and a Unicode statement column keep Chinese on every code page.
    for (const char *flag : {"N'死锁的进程'", "N'|_牺牲品_>'", "N'正常的进程'"})
        QVERIFY2(script.contains(QString::fromUtf8(flag)), flag);
    // No flag literal may appear without its N prefix, since a plain literal is converted through
    // the server's code page.
    QVERIFY(!script.contains(QRegularExpression(QStringLiteral("[^N]'死锁的进程'"))));
    QVERIFY(script.contains(QStringLiteral("EventInfo nvarchar(max)")));
    QVERIFY(script.contains(QStringLiteral("@标志 nvarchar(10)")));
    // Catalogue columns in the catalogue's own (lower-case) spelling.
    QVERIFY(!script.contains(QRegularExpression(QStringLiteral("\\b(SPID|Blocked|NAME|Type)\\b"))));
    QCOMPARE(Sql::existenceQuery(),
             QStringLiteral("select name from sysobjects where name = 'p_lockinfo' and type = 'P'"));
}

void TestScript::creationStatementEndsEveryLineWithCrLf_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("sent");
    // A bare LF becomes CR LF and a missing final break is added. An existing CR LF is not
    // doubled, blank lines are kept, and empty input stays empty.
    QTest::newRow("lf") << "a\nb\n" << "a\r\nb\r\n";
    QTest::newRow("no-final-break") << "a\nb" << "a\r\nb\r\n";
    QTest::newRow("crlf-kept-single") << "a\r\n\r\nb" << "a\r\n\r\nb\r\n";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("blank-lines-kept") << "a\n\n\n" << "a\r\n\r\n\r\n";
}

void TestScript::creationStatementEndsEveryLineWithCrLf()
{
    QFETCH(QString, box);
    QFETCH(QString, sent);
    QCOMPARE(Sql::creationStatement(box), sent);
}

// No application object is created, as these checks touch only strings.
QTEST_APPLESS_MAIN(TestScript)
#include "tst_script.moc"
