#include "error.h"

#include <QtTest>

class TestErrorText : public QObject
{
    Q_OBJECT
private slots:
    void titleComesFromTheExecutableName_data();
    void titleComesFromTheExecutableName();
    void fullStopOnlyAfterCharactersAboveIt_data();
    void fullStopOnlyAfterCharactersAboveIt();
    void dataSetErrorsNameTheComponent();
};

void TestErrorText::titleComesFromTheExecutableName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/usr/bin/morvane" << "morvane";
    QTest::newRow("upper") << "/opt/MORVANE" << "Morvane";
    QTest::newRow("cut-at-first-dot") << "/x/Lock.Info.exe" << "Lock";
    QTest::newRow("first-kept-as-is") << "/x/lOCKS" << "locks";
    QTest::newRow("dotted-folder-ignored") << "/x.y/Tool" << "Tool";
    QTest::newRow("single-char") << "/x/m" << "m";
}

void TestErrorText::titleComesFromTheExecutableName()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(applicationTitle(path), title);
}

void TestErrorText::fullStopOnlyAfterCharactersAboveIt_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "Login failed" << "Login failed.";
    QTest::newRow("apostrophe-sorts-below") << "Login failed for user 'sa'" << "Login failed for user 'sa'";
    QTest::newRow("already-stop") << "Login failed for user 'sa'." << "Login failed for user 'sa'.";
    QTest::newRow("closing-paren") << "Unable to connect (Connection refused)"
                                   << "Unable to connect (Connection refused)";
    QTest::newRow("quote") << "Field 'x' not found'" << "Field 'x' not found'";
    QTest::newRow("chinese") << QStringLiteral("无效") << QStringLiteral("无效.");
    QTest::newRow("chinese-stop") << QStringLiteral("无效。") << QStringLiteral("无效。.");
    QTest::newRow("digit") << "error 42" << "error 42.";
    QTest::newRow("empty") << "" << "";
}

void TestErrorText::fullStopOnlyAfterCharactersAboveIt()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(punctuated(message), shown);
}

void TestErrorText::dataSetErrorsNameTheComponent()
{
    QCOMPARE(errorText({"qry", "CommandText does not return a result set", 0}),
             QStringLiteral("qry: CommandText does not return a result set."));
    QCOMPARE(errorText({QString(), "Could not find stored procedure 'p_lockinfo'.", 2812}),
             QStringLiteral("Could not find stored procedure 'p_lockinfo'."));
}

QTEST_APPLESS_MAIN(TestErrorText)
#include "tst_errortext.moc"
