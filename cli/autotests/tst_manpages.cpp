#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

// Each program's manual page names everything its --help names, so that an option or a
// setting added to the program cannot be left out of the page.
class TestManPages : public QObject
{
    Q_OBJECT
private slots:
    void nameEverythingTheHelpNames_data();
    void nameEverythingTheHelpNames();
};

namespace {

// Options (-h, --print), settings' INI keys ("[login] user") and their variables.
QStringList namesIn(const QString &help)
{
    static const QRegularExpression name(
        QStringLiteral(R"((?<![\w-])(--?[a-z][a-z-]*|\[[a-z]+\] [a-z_]+|MORVANE_[A-Z_]+))"));
    QStringList names;
    for (const QRegularExpressionMatch &m : name.globalMatch(help))
        names << m.captured(1);
    names.removeDuplicates();
    return names;
}

// The page's text with roff's escapes for '-' and '\' resolved and font changes dropped.
QString plainRoff(QString page)
{
    page.remove(QRegularExpression(QStringLiteral(R"(\\f[BIRP])")));
    return page.replace(QLatin1String("\\-"), QLatin1String("-")).replace(QLatin1String("\\e"), QLatin1String("\\"));
}

} // namespace

void TestManPages::nameEverythingTheHelpNames_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("page");
    QTest::newRow("morvane") << MORVANE_TOOL_PATH << "morvane.1";
    QTest::newRow("morvane-standin") << MORVANE_STANDIN_PATH << "morvane-standin.1";
}

void TestManPages::nameEverythingTheHelpNames()
{
    QFETCH(QString, program);
    QFETCH(QString, page);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels); // the stand-in helps on stderr
    process.start(program, {QStringLiteral("--help")});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    const QStringList names = namesIn(QString::fromUtf8(process.readAll()));
    QVERIFY2(!names.isEmpty(), "the help names no option");

    QFile file(QStringLiteral(MORVANE_DOCS_DIR "/") + page);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QString text = plainRoff(QString::fromUtf8(file.readAll()));
    QStringList missing;
    for (const QString &name : names) {
        const QRegularExpression word(QStringLiteral(R"((?<![\w-]))") + QRegularExpression::escape(name)
                                      + QStringLiteral(R"((?![\w-]))"));
        if (!text.contains(word))
            missing << name;
    }
    QVERIFY2(missing.isEmpty(), qPrintable(page + QStringLiteral(" lacks: ") + missing.join(QLatin1String(", "))));
    QVERIFY2(text.contains(QStringLiteral("\"Morvane " MORVANE_VERSION_TEXT "\"")),
             "the page's header names another version");
}

QTEST_GUILESS_MAIN(TestManPages)
#include "tst_manpages.moc"
