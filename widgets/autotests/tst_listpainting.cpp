/*
 * Paints a ProcessListView twice, once with its own delegate and once with WholeTextDelegate, and
 * requires identical pixels, so whatever the view's delegate does with long text cannot change
 * what is drawn. The data rows cover ASCII, Chinese, narrow glyphs, combining marks, surrogate
 * pairs and a text shorter than its cell.
 */
#include "processlistview.h"

#include <QHeaderView>
#include <QImage>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTest>

namespace {

// The list's delegate without its shortcut: lays out every cell's whole text.
class WholeTextDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // Drops the focus flag after the standard setup, so no focus frame is drawn in the reference
    // image.
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        option->state &= ~QStyle::State_HasFocus;
    }
};

QImage render(const QString &text, int columnWidth, bool wholeText)
{
    QStandardItemModel model(2, 2);
    model.setData(model.index(0, 0), text);
    // A neighbour cell would show any text that spills past the cut.
    model.setData(model.index(0, 1), QStringLiteral("after"));
    // A second row with half the text gives a different length under the first.
    model.setData(model.index(1, 0), text.right(text.size() / 2));
    ProcessListView view;
    if (wholeText)
        view.setItemDelegate(new WholeTextDelegate(&view));
    view.setModel(&model);
    view.horizontalHeader()->resizeSection(0, columnWidth);
    // 200 px beyond the first column leaves room for the second.
    view.resize(columnWidth + 200, 120);
    return view.viewport()->grab().toImage();
}

} // namespace

class TestListPainting : public QObject
{
    Q_OBJECT
private slots:
    void longTextPaintsAsWhole_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("columnWidth");
        QTest::newRow("ascii-statement") << QStringLiteral("select o.order_id from orders o ").repeated(130) << 300;
        QTest::newRow("chinese-statement") << QStringLiteral("update 库存 set 数量 = 数量 - 1 ").repeated(150) << 300;
        QTest::newRow("narrow-glyphs") << QStringLiteral("il.,'|").repeated(700) << 200;
        // Four marks on each base letter, so a cut can fall inside a cluster.
        QTest::newRow("combining-marks") << QStringLiteral("a\u0301\u0302\u0303\u0304").repeated(500) << 150;
        // Every character is a surrogate pair, so a cut by code units could split one.
        QTest::newRow("surrogate-pairs") << QStringLiteral("😀𠀀").repeated(800) << 120;
        QTest::newRow("shorter-than-cell") << QStringLiteral("select 1") << 300;
    }
    // The delegate lays out only what reaches the cell's edge; the pixels must not change.
    void longTextPaintsAsWhole()
    {
        QFETCH(QString, text);
        QFETCH(int, columnWidth);
        QCOMPARE(render(text, columnWidth, false), render(text, columnWidth, true));
    }
};

QTEST_MAIN(TestListPainting)
#include "tst_listpainting.moc"
