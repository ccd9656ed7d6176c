#include "striptext.h"

#include <QTest>

// The strips' lines: the time of the rows shown first, the client library's words in
// Chinese where they have a Chinese form, the whole text kept for the tooltip.
class tst_StripText : public QObject
{
    Q_OBJECT

private slots:
    void refreshFailure_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("rowsShown");
        QTest::addColumn<QString>("shown");
        QTest::newRow("server-gone-rows-kept")
            << "DB-Library: Unable to connect: Adaptive Server is unavailable or does not exist (127.0.0.1:1433)." << true
            << "刷新失败（显示的是 09:41:07 读取的数据）：DB-Library: 无法连接：服务器不可用或不存在 (127.0.0.1:1433).";
        QTest::newRow("timed-out-no-rows") << "DB-Library: Adaptive Server connection timed out." << false
                                           << "刷新失败：DB-Library: 连接服务器超时。";
        QTest::newRow("second-line-only-in-tooltip") << "DB-Library: Read from the server failed.\nOS error 104" << true
                                                     << "刷新失败（显示的是 09:41:07 读取的数据）：DB-Library: 从服务器读取失败。";
        QTest::newRow("server-text-unchanged")
            << "SQL Server: Could not find stored procedure 'p_lockinfo'." << true
            << "刷新失败（显示的是 09:41:07 读取的数据）：SQL Server: Could not find stored procedure 'p_lockinfo'.";
    }

    void refreshFailure()
    {
        QFETCH(QString, error);
        QFETCH(bool, rowsShown);
        const QDateTime readAt(QDate(2026, 12, 13), QTime(9, 41, 7));
        const StripText text = ::refreshFailure(error, rowsShown ? readAt : QDateTime());
        QTEST(text.shown, "shown");
        // The tooltip has the library's own words, every line of them.
        QVERIFY2(text.full.endsWith(QString(error).replace(QLatin1Char('\n'), QLatin1Char(' '))), qPrintable(text.full));
        QVERIFY(text.full.startsWith(text.shown.left(text.shown.indexOf(QStringLiteral("："))))); // same head
    }

    void deadlockReadWarningReadsChinese()
    {
        const StripText line = warningLine(QStringLiteral("db1:1433 的死锁读取：Query failed."));
        QCOMPARE(line.shown, QStringLiteral("db1:1433 的死锁读取：查询失败。"));
        QCOMPARE(line.full, QStringLiteral("db1:1433 的死锁读取：Query failed."));
    }
};

QTEST_APPLESS_MAIN(tst_StripText)
#include "tst_striptext.moc"
