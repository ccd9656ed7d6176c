#include "resultset.h"

#include <QtTest>

class TestDisplayText : public QObject
{
    Q_OBJECT
private slots:
    void writesValuesAsTheListShowsThem_data();
    void writesValuesAsTheListShowsThem();
};

void TestDisplayText::writesValuesAsTheListShowsThem_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ascii");   // whether appendAsciiText takes it

    const auto utc = [](int y, int mo, int d, int h, int mi, int s, int ms) {
        return QVariant(QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC));
    };
    QTest::newRow("null") << QVariant() << "" << true;
    QTest::newRow("zero") << QVariant(qint64(0)) << "0" << true;
    QTest::newRow("negative-blocked-marker") << QVariant(qint64(-2)) << "-2" << true;
    QTest::newRow("int64-min") << QVariant(std::numeric_limits<qint64>::min()) << "-9223372036854775808" << true;
    QTest::newRow("int64-max") << QVariant(std::numeric_limits<qint64>::max()) << "9223372036854775807" << true;
    QTest::newRow("earliest-datetime") << utc(1753, 1, 1, 0, 0, 0, 0) << "1753-01-01 00:00:00.000" << true;
    QTest::newRow("latest-datetime") << utc(9999, 12, 31, 23, 59, 59, 997) << "9999-12-31 23:59:59.997" << true;
    QTest::newRow("milliseconds-padded") << utc(2026, 2, 3, 4, 5, 6, 7) << "2026-02-03 04:05:06.007" << true;
    QTest::newRow("real-left-to-the-text-path") << QVariant(0.5) << "0.5" << false;
    QTest::newRow("text-left-to-the-text-path") << QVariant(QStringLiteral("库存")) << "库存" << false;
}

void TestDisplayText::writesValuesAsTheListShowsThem()
{
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    QFETCH(bool, ascii);
    QCOMPARE(ResultSet::displayText(value), text);
    QByteArray out("x");
    QCOMPARE(ResultSet::appendAsciiText(value, &out), ascii);
    QCOMPARE(out, ascii ? "x" + text.toLatin1() : QByteArray("x"));
}

QTEST_APPLESS_MAIN(TestDisplayText)
#include "tst_displaytext.moc"
