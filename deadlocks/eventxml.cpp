/*
 * Repairs characters that XML 1.0 forbids, and reads event XML one token at a time under size
 * limits. mendXmlCharacters scans the UTF-16 text once. It copies unchanged runs into a new string
 * only after the first replacement, so clean input comes back as it is. EventXmlReader::step is
 * the one place tokens are pulled and limits are checked, and next() and text() are built on it.
 * The first fault's reason is kept, and from then on every step returns false.
 */
#include "eventxml.h"

namespace {

// The XML 1.0 Char set. The gap D800–DFFF rejects a lone surrogate code unit; a valid pair is let
// through by the caller before this is asked.
bool allowed(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
           || (c >= 0x10000 && c <= 0x10FFFF);
}

QChar sign(char32_t c)
{
    // A control code below 0x20 maps into Control Pictures at U+2400 plus its value, e.g. 0x1B
    // gives U+241B. Surrogates, U+FFFE, U+FFFF and the clamped 0x110000 give U+FFFD.
    return c < 0x20 ? QChar(char16_t(0x2400 + c)) : QChar(QChar::ReplacementCharacter);
}

// The length of a character reference "&#…;" / "&#x…;" at `at` and its code point; 0 when
// there is none (a longer number than any code point counts as beyond U+10FFFF).
qsizetype reference(const QString &s, qsizetype at, char32_t *code)
{
    // `at` is on '&' and at+1 on '#', so the digits start two further on. Only a lowercase 'x'
    // marks hex; "&#X41;" has no digits by this scan and is left as written.
    qsizetype i = at + 2;
    const bool hex = i < s.size() && s[i] == QLatin1Char('x');
    if (hex)
        ++i;
    const qsizetype digits = i;
    quint64 value = 0;
    // At most 16 digits are read, and 16 hex or 16 decimal digits always fit in quint64, so
    // `value` cannot overflow.
    for (; i < s.size() && i - digits < 16; ++i) {
        const char16_t c = s[i].unicode();
        const int d = c >= u'0' && c <= u'9'           ? c - u'0'
                      : hex && c >= u'a' && c <= u'f' ? c - u'a' + 10
                      : hex && c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                      : -1;
        if (d < 0)
            break;
        value = value * (hex ? 16 : 10) + quint64(d);
    }
    // Returns 0 when there are no digits, the text ends, or the digits are not closed by ';'.
    if (i == digits || i >= s.size() || s[i] != QLatin1Char(';'))
        return 0;
    *code = value > 0x10FFFF ? char32_t(0x110000) : char32_t(value);
    // The whole reference including ';': for "&#27;" the ';' is at at+4, so the length is 5.
    return i + 1 - at;
}

} // namespace

QString mendXmlCharacters(const QString &xml, int *replaced)
{
    int count = 0;
    QString out;
    qsizetype copied = 0; // characters of `xml` before this are in `out`
    // Appends the unchanged run since `copied`, then the sign, and moves `copied` past the
    // replaced characters. Until the first call, `out` stays null, and the end of the function
    // relies on that.
    const auto replace = [&](qsizetype at, qsizetype length, char32_t c) {
        if (out.isNull())
            out.reserve(xml.size());
        out += QStringView(xml).mid(copied, at - copied);
        out += sign(c);
        copied = at + length;
        ++count;
    };
    for (qsizetype i = 0; i < xml.size(); ++i) {
        const QChar c = xml[i];
        // A high and low surrogate pair is one supplementary code point, always in the allowed
        // range, so both units are skipped.
        if (c.isHighSurrogate() && i + 1 < xml.size() && xml[i + 1].isLowSurrogate()) {
            ++i;
        } else if (c.isSurrogate() || !allowed(c.unicode())) {
            replace(i, 1, c.unicode());
        } else if (c == QLatin1Char('&') && i + 1 < xml.size() && xml[i + 1] == QLatin1Char('#')) {
            char32_t code = 0;
            const qsizetype length = reference(xml, i, &code);
            if (length > 0 && !allowed(code)) {
                replace(i, length, code);
                // Together with the loop's ++i, this moves past the reference's ';'.
                i += length - 1;
            }
        }
    }
    if (replaced)
        *replaced = count;
    // Nothing was replaced, so the input is returned without a copy.
    if (out.isNull())
        return xml;
    out += QStringView(xml).mid(copied);
    return out;
}

bool EventXmlReader::fail(const QString &reason)
{
    // Only the first reason is kept; a parser error that follows a refused limit does not replace
    // it.
    if (m_reason.isEmpty())
        m_reason = reason;
    return false;
}

bool EventXmlReader::step()
{
    if (failed())
        return false;
    // A normal end returns false with an empty reason. That is how callers of next() tell the end
    // of the document from a fault.
    if (m_reader.atEnd() || m_reader.readNext() == QXmlStreamReader::Invalid) {
        if (m_reader.hasError())
            fail(m_reader.error() == QXmlStreamReader::PrematureEndOfDocumentError
                     ? QStringLiteral("XML 不完整（在第 %1 行被截断）").arg(m_reader.lineNumber())
                     : QStringLiteral("XML 有误：%1（第 %2 行）").arg(m_reader.errorString()).arg(m_reader.lineNumber()));
        return false;
    }
    const QXmlStreamReader::TokenType token = m_reader.tokenType();
    // With DTDs refused, no entity can be declared, so an entity reference token also ends the
    // read.
    if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference)
        return fail(QStringLiteral("XML 含 DTD 或实体声明，已拒绝"));
    if (token == QXmlStreamReader::StartElement) {
        // Counted before comparing: with depth 64, the 65th element nested inside the others is
        // refused; with 200000 elements, the 200001st is refused.
        if (++m_depth > m_limits.depth)
            return fail(QStringLiteral("XML 嵌套超过 %1 层，已拒绝").arg(m_limits.depth));
        if (++m_elements > m_limits.elements)
            return fail(QStringLiteral("XML 元素超过 %1 个，已拒绝").arg(m_limits.elements));
        for (const QXmlStreamAttribute &a : m_reader.attributes())
            if (a.value().size() > m_limits.attributeChars)
                return fail(QStringLiteral("XML 属性 %1 过长，已拒绝").arg(a.name().toString()));
    } else if (token == QXmlStreamReader::EndElement) {
        // The parser rejects unmatched end tags, so the depth stays paired with the start
        // elements.
        --m_depth;
    }
    return true;
}

bool EventXmlReader::next()
{
    while (step())
        if (m_reader.isStartElement() || m_reader.isEndElement())
            return true;
    return false;
}

QString EventXmlReader::text()
{
    QString text;
    // The reader stands on the element's start, so its depth is already counted. For
    // <a><b>x</b>y</a> at depth 3, b raises it to 4, b's end returns it to 3, and a's end drops it
    // to 2, which stops the loop.
    const int depth = m_depth;
    while (step()) {
        // Once textChars is reached, more text is dropped but reading goes on to the element's
        // end. With textChars 0 no text is kept. A fault returns the partial text, which the
        // caller tells by failed().
        if (m_reader.isCharacters() && text.size() < m_limits.textChars)
            text += m_reader.text().left(m_limits.textChars - text.size());
        else if (m_reader.isEndElement() && m_depth < depth)
            break;
    }
    return text;
}
