/*
 * Turns client-library error and warning text into one-line strip text. clientTextInChinese swaps
 * each known English phrase for its Chinese form, then switches an ASCII colon after a swapped
 * phrase, and a final full stop, to Chinese punctuation. refreshFailure and warningLine build the
 * shown line from the text's first line, translated, and the tooltip from the whole untranslated
 * text with newlines turned into spaces.
 */
#include "striptext.h"

#include <QStringList>

#include <utility>

namespace {

// db-lib's messages (FreeTDS) and our own fallbacks, longest first where one contains another.
const std::pair<const char *, const char *> phrases[] = {
    {"Adaptive Server is unavailable or does not exist", "服务器不可用或不存在"},
    {"Adaptive Server connection timed out", "连接服务器超时"},
    {"Adaptive Server connection failed", "连接服务器失败"},
    {"Read from the server failed", "从服务器读取失败"},
    {"Write to the server failed", "向服务器写入失败"},
    {"Unexpected EOF from the server", "服务器意外断开了连接"},
    {"DBPROCESS is dead or not enabled", "连接已断开"},
    {"Unknown host machine name", "未知的主机名"},
    {"Unable to connect", "无法连接"},
    {"Query failed", "查询失败"},
    {"Server connection timed out", "连接服务器超时"},
    {"Login failed", "登录失败"},
};

// Everything before the first newline, or the whole text when there is none, trimmed; empty text
// gives an empty line.
QString firstLine(const QString &text)
{
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    return (end < 0 ? text : text.left(end)).trimmed();
}

} // namespace

QString clientTextInChinese(const QString &text)
{
    QString out = text;
    // Replacement follows table order and ignores case, so "Adaptive Server connection timed out"
    // must come before "Server connection timed out", or the shorter phrase would be replaced
    // inside it first.
    for (const auto &[english, chinese] : phrases)
        out.replace(QLatin1String(english), QString::fromUtf8(chinese), Qt::CaseInsensitive);
    // "无法连接: 服务器不可用或不存在." reads as Chinese with Chinese punctuation.
    for (const auto &[english, chinese] : phrases) {
        const QString word = QString::fromUtf8(chinese);
        out.replace(word + QStringLiteral(": "), word + QStringLiteral("："));
        // Only the end of the whole text is checked, so a full stop after a phrase in mid-text
        // stays ASCII.
        if (out.endsWith(word + QLatin1Char('.')))
            out.replace(out.size() - 1, 1, QStringLiteral("。"));
    }
    return out;
}

StripText refreshFailure(const QString &errorText, const QDateTime &shownReadAt)
{
    QString head = QStringLiteral("刷新失败");
    // An invalid time, when nothing has been read yet, leaves the head as the bare failure word.
    if (shownReadAt.isValid())
        head += QStringLiteral("（显示的是 %1 读取的数据）").arg(shownReadAt.toString(QStringLiteral("HH:mm:ss")));
    QString full = errorText;
    full.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return {head + QStringLiteral("：") + clientTextInChinese(firstLine(errorText)), head + QStringLiteral("：") + full};
}

StripText warningLine(const QString &text)
{
    QString full = text;
    full.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return {clientTextInChinese(firstLine(text)), full};
}
