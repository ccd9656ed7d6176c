#pragma once

#include <QString>
#include <QXmlStreamReader>

#include <climits>

// Characters XML 1.0 forbids, raw or as a character reference (a control character other
// than tab, line feed and carriage return; a lone surrogate; U+FFFE, U+FFFF; a reference
// beyond U+10FFFF), each replaced by a visible sign so that the rest of the event can be
// read: a control character by its sign of Unicode's Control Pictures block (NUL "␀",
// form feed "␌", ESC "␛"), anything else by U+FFFD "�". `replaced` counts them.
[[nodiscard]] QString mendXmlCharacters(const QString &xml, int *replaced = nullptr);

// How much of a document the reader takes before it refuses it.
struct XmlLimits
{
    int depth = 64;            // open elements at once
    int elements = 200000;     // elements in all
    qsizetype attributeChars = 64 * 1024;
    qsizetype textChars = 1024 * 1024; // one element's text; more is cut off
};

// QXmlStreamReader under limits, element by element and without recursion: no DTD (and so
// no entity of its own), no more depth, elements or attribute text than `limits` allow.
// Every element counts, also those inside an element whose text is read.
class EventXmlReader
{
public:
    EventXmlReader(const QString &xml, const XmlLimits &limits) : m_xml(xml), m_reader(xml), m_limits(limits) {}

    // The next start or end element (other tokens are passed over); false at the end of
    // the document or on a fault, which reason() then names.
    bool next();
    // The text of the current start element up to its end, its children's text included;
    // afterwards the reader stands on the element's end.
    QString text();

    [[nodiscard]] bool isStart() const { return m_reader.isStartElement(); }
    [[nodiscard]] bool isEnd() const { return m_reader.isEndElement(); }
    [[nodiscard]] QStringView name() const { return m_reader.name(); }
    [[nodiscard]] int depth() const { return m_depth; }
    [[nodiscard]] QString attribute(const char *name) const
    {
        return m_reader.attributes().value(QLatin1String(name)).toString();
    }
    [[nodiscard]] qint64 number(const char *name) const { return attribute(name).toLongLong(); }
    [[nodiscard]] QXmlStreamAttributes attributes() const { return m_reader.attributes(); }
    // Where the current token ends, in characters of the document.
    [[nodiscard]] qint64 offset() const { return m_reader.characterOffset(); }
    [[nodiscard]] const QString &document() const { return m_xml; }
    [[nodiscard]] const QString &reason() const { return m_reason; }
    [[nodiscard]] bool failed() const { return !m_reason.isEmpty(); }

private:
    // One token of any kind; false at the end or on a fault.
    bool step();
    bool fail(const QString &reason);

    const QString &m_xml;
    QXmlStreamReader m_reader;
    XmlLimits m_limits;
    int m_depth = 0;
    int m_elements = 0;
    QString m_reason;
};

// No limit on depth or count: for walking a container (a ring buffer) whose events are
// each read again under the usual limits.
constexpr XmlLimits containerXmlLimits{INT_MAX, INT_MAX, 64 * 1024, 0};
