#include "waitresource.h"

#include <QTest>

class TestWaitResource : public QObject
{
    Q_OBJECT
private slots:
    void parsesEveryForm_data();
    void parsesEveryForm();
    void namesAllocationMapPages_data();
    void namesAllocationMapPages();
};

using R = WaitResource;

void TestWaitResource::parsesEveryForm_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("db");
    // hobt, or object; file, page, slot or index as the form has them
    QTest::addColumn<qint64>("id");
    QTest::addColumn<qint64>("file");
    QTest::addColumn<qint64>("page");
    QTest::addColumn<qint64>("last"); // slot (RID) or index (TAB)
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("compile");

    QTest::newRow("key") << "KEY: 5:72057594045136896 (8194443284a0)" << int(R::Key) << 5LL << 72057594045136896LL
                         << -1LL << -1LL << -1LL << "" << false;
    QTest::newRow("key-padded") << "  KEY: 6:72057594043039744 (ffffffffffff)   " << int(R::Key) << 6LL
                                << 72057594043039744LL << -1LL << -1LL << -1LL << "" << false;
    QTest::newRow("rid") << "RID: 5:1:104:3" << int(R::Rid) << 5LL << -1LL << 1LL << 104LL << 3LL << "" << false;
    QTest::newRow("page") << "PAGE: 5:1:240" << int(R::Page) << 5LL << -1LL << 1LL << 240LL << -1LL << "" << false;
    QTest::newRow("object") << "OBJECT: 5:581577110:0" << int(R::Object) << 5LL << 581577110LL << -1LL << -1LL
                            << -1LL << "" << false;
    QTest::newRow("tab-with-index") << "TAB: 5:581577110:1" << int(R::Table) << 5LL << 581577110LL << -1LL << -1LL
                                    << 1LL << "" << false;
    QTest::newRow("tab-without-index") << "TAB: 5:581577110" << int(R::Table) << 5LL << 581577110LL << -1LL << -1LL
                                       << -1LL << "" << false;
    QTest::newRow("compile-double-brackets") << "TAB: 5:581577110 [[COMPILE]]" << int(R::Table) << 5LL << 581577110LL
                                             << -1LL << -1LL << -1LL << "" << true;
    QTest::newRow("compile-object") << "OBJECT: 6:1013578649:0 [COMPILE]" << int(R::Object) << 6LL << 1013578649LL
                                    << -1LL << -1LL << -1LL << "" << true;
    QTest::newRow("application") << "APPLICATION: 6:0:[月结]:(8ad6a4e2)" << int(R::Application) << 6LL << -1LL
                                 << -1LL << -1LL << -1LL << "月结" << false;
    QTest::newRow("metadata") << "METADATA: database_id = 5 SCHEMA(schema_id = 1)" << int(R::Metadata) << 5LL << -1LL
                              << -1LL << -1LL << -1LL << "" << false;
    QTest::newRow("xact") << "XACT: 5:1234:0" << int(R::Xact) << 5LL << -1LL << -1LL << -1LL << -1LL << "" << false;
    QTest::newRow("xact-and-key") << "XACT: 5:1234:0 KEY: 5:72057594045136896 (8194443284a0)" << int(R::Xact) << 5LL
                                  << 72057594045136896LL << -1LL << -1LL << -1LL << "" << false;
    QTest::newRow("latch") << "2:1:1" << int(R::PageLatch) << 2LL << -1LL << 1LL << 1LL << -1LL << "" << false;
    QTest::newRow("zero") << "0:0:0" << int(R::None) << -1LL << -1LL << -1LL << -1LL << -1LL << "" << false;
    QTest::newRow("empty") << "" << int(R::None) << -1LL << -1LL << -1LL << -1LL << -1LL << "" << false;
    QTest::newRow("blank") << "   " << int(R::None) << -1LL << -1LL << -1LL << -1LL << -1LL << "" << false;
    QTest::newRow("unknown-prefix") << "DATABASE: 5:0" << int(R::Unsupported) << -1LL << -1LL << -1LL << -1LL << -1LL
                                    << "" << false;
    QTest::newRow("key-without-db") << "KEY: 72057594045136896" << int(R::Unsupported) << -1LL << -1LL << -1LL << -1LL
                                    << -1LL << "" << false;
    QTest::newRow("rid-short") << "RID: 5:1:104" << int(R::Unsupported) << -1LL << -1LL << -1LL << -1LL << -1LL << ""
                               << false;
    QTest::newRow("xact-key-other-db") << "XACT: 5:1234:0 KEY: 6:1 (aa)" << int(R::Unsupported) << -1LL << -1LL << -1LL
                                       << -1LL << -1LL << "" << false;
    QTest::newRow("junk") << "ACCESS_METHODS_DATASET_PARENT" << int(R::Unsupported) << -1LL << -1LL << -1LL << -1LL
                          << -1LL << "" << false;
    QTest::newRow("negative-id") << "PAGE: 5:-1:240" << int(R::Unsupported) << -1LL << -1LL << -1LL << -1LL << -1LL
                                 << "" << false;
}

void TestWaitResource::parsesEveryForm()
{
    QFETCH(QString, text);
    QFETCH(int, kind);
    QFETCH(qint64, db);
    QFETCH(qint64, id);
    QFETCH(qint64, file);
    QFETCH(qint64, page);
    QFETCH(qint64, last);
    QFETCH(QString, name);
    QFETCH(bool, compile);
    const WaitResource r = WaitResource::parse(text);
    QCOMPARE(int(r.kind), kind);
    QCOMPARE(r.text, text.trimmed());
    QCOMPARE(r.databaseId, db);
    QCOMPARE(r.kind == R::Object || r.kind == R::Table ? r.objectId : r.hobtId, id);
    QCOMPARE(r.fileId, file);
    QCOMPARE(r.pageId, page);
    QCOMPARE(r.kind == R::Rid ? r.slot : r.indexId, last);
    QCOMPARE(r.name, name);
    QCOMPARE(r.compile, compile);
}

void TestWaitResource::namesAllocationMapPages_data()
{
    QTest::addColumn<qint64>("page");
    QTest::addColumn<QString>("map");
    QTest::newRow("header") << 0LL << "";
    QTest::newRow("first-pfs") << 1LL << "PFS";
    QTest::newRow("gam") << 2LL << "GAM";
    QTest::newRow("sgam") << 3LL << "SGAM";
    QTest::newRow("data-4") << 4LL << "";
    QTest::newRow("dcm") << 6LL << "DCM";
    QTest::newRow("bcm") << 7LL << "BCM";
    QTest::newRow("second-pfs") << 8088LL << "PFS";
    QTest::newRow("after-pfs") << 8089LL << "";
    QTest::newRow("second-gam") << 511232LL << "GAM";
    QTest::newRow("second-sgam") << 511233LL << "SGAM";
    QTest::newRow("not-gam-in-second") << 511234LL << "";
    QTest::newRow("second-dcm") << 511238LL << "DCM";
    QTest::newRow("second-bcm") << 511239LL << "BCM";
    QTest::newRow("pfs-past-gam") << 517632LL << "PFS"; // 64 × 8088
}

void TestWaitResource::namesAllocationMapPages()
{
    QFETCH(qint64, page);
    QFETCH(QString, map);
    QCOMPARE(WaitResource::mapName(WaitResource::allocationMap(page)), map);
    const WaitResource latch = WaitResource::parse(QStringLiteral("2:1:%1").arg(page));
    QCOMPARE(latch.needsPageInfo(), map.isEmpty());
}

QTEST_APPLESS_MAIN(TestWaitResource)
#include "tst_waitresource.moc"
