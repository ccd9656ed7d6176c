/*
 * Keeps the latest earlier time from each update so that clicking the rich-text link emits
 * rangeWanted with it; update hides the label for a non-empty list and otherwise words the hint
 * with or without that time.
 */
#include "emptyrangehint.h"

EmptyRangeHint::EmptyRangeHint(const QString &what, QWidget *parent) : QLabel(parent), m_what(what)
{
    setWordWrap(true);
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(this, &QLabel::linkActivated, this, [this] { emit rangeWanted(m_latest); });
    hide();
}

void EmptyRangeHint::update(bool empty, const QDateTime &latestBefore)
{
    // Stored before the empty check, so the link reports the time given to the most recent update.
    m_latest = latestBefore;
    if (!empty) {
        hide();
        return;
    }
    if (latestBefore.isValid())
        setText(QStringLiteral("此范围内没有%1（最近一次 %2）　<a href=\"#\">显示包含它的范围</a>")
                    .arg(m_what, latestBefore.toLocalTime().toString(QStringLiteral("MM-dd HH:mm"))));
    else
        setText(QStringLiteral("此范围内没有%1，之前 %2 天内也没有。").arg(m_what).arg(lookBackDays));
    show();
}
