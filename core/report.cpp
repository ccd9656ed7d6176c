// The text forms of a result set: the aligned table of --print, the TSV of --tsv and of
// the list's copy (its escapes, fast on plain ASCII), display widths and cutting.
#include "report.h"

#include "columns.h"
#include "resultset.h"

#include <QIODevice>
#include <QStringEncoder>
#include <QVector>
#include <algorithm>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Appends `text` to `out` as UTF-8, tab, newline, CR and backslash written as \t \n \r
// \\. For a terminal, every other control character (C0, DEL, C1) is written \xHH as
// well, so no value can send the terminal a command. ASCII is copied straight, eight
// characters at a time where it can be; only runs of other characters go through the
// encoder, so no intermediate string is made.
template<bool Terminal>
void appendTsvField(QByteArray &out, QStringView text, QStringEncoder &utf8)
{
    // Writes straight into the grown space of `out` through a raw pointer; the final truncate cuts
    // it back to what was written.
    const qsizetype at = out.size();
    // Four bytes a UTF-16 unit cover every encoding and every escape.
    out.resize(at + 4 * text.size());
    char *dst = out.data() + at;
    const char16_t *p = text.utf16();
    const char16_t *const end = p + text.size();
    // Code units below plainEnd may pass unescaped; DEL (0x7f) passes for a file but not for a
    // terminal.
    constexpr char16_t plainEnd = Terminal ? 0x7f : 0x80;
    // C1 units (0x80 to 0x9f) are escaped only for a terminal; for a file they are encoded along
    // with the other non-ASCII units.
    const auto isC1 = [](char16_t c) { return Terminal && c >= 0x80 && c < 0xa0; };
    while (p < end) {
#ifdef __SSE2__
        // Eight printable ASCII characters other than the backslash at once.
        while (end - p >= 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            // A lane counts as plain when it is above 0x1f, below plainEnd and not a backslash;
            // the signed compares also reject units from 0x8000 up, which read as negative.
            const __m128i plain = _mm_andnot_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('\\')),
                                                   _mm_and_si128(_mm_cmpgt_epi16(units, _mm_set1_epi16(0x1f)),
                                                                 _mm_cmplt_epi16(units, _mm_set1_epi16(plainEnd))));
            // Any lane that needs care ends the vector loop, and the scalar code handles that unit
            // before the loop is tried again.
            if (_mm_movemask_epi8(plain) != 0xffff)
                break;
            // Packing narrows each 16-bit unit to one byte, which is exact because every lane is
            // below 0x80; only the low eight bytes are stored.
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_packus_epi16(units, units));
            p += 8;
            dst += 8;
        }
        if (p == end)
            break;
#endif
        const char16_t c = *p;
        // Non-ASCII units are encoded as one run, so a surrogate pair is never split; the
        // Stateless encoder keeps nothing between runs.
        if (c >= 0x80 && !isC1(c)) {
            const char16_t *run = p;
            while (p < end && *p >= 0x80 && !isC1(*p))
                ++p;
            dst = utf8.appendToBuffer(dst, QStringView(run, p));
            continue;
        }
        ++p;
        // For example, 'A' is copied as it is; so is DEL for a file, while for a terminal DEL
        // falls to the \xHH branch.
        if (c >= 0x20 && c < plainEnd && c != u'\\') {
            *dst++ = char(c);
            continue;
        }
        switch (c) {
        case u'\t': *dst++ = '\\'; *dst++ = 't'; break;
        case u'\n': *dst++ = '\\'; *dst++ = 'n'; break;
        case u'\r': *dst++ = '\\'; *dst++ = 'r'; break;
        case u'\\': *dst++ = '\\'; *dst++ = '\\'; break;
        default:
            // Every unit reaching here is below 0xa0, so two hex digits always suffice; for
            // example, 0x1b becomes \x1B.
            if (Terminal) {
                static const char hex[] = "0123456789ABCDEF";
                *dst++ = '\\';
                *dst++ = 'x';
                *dst++ = hex[(c >> 4) & 0xf];
                *dst++ = hex[c & 0xf];
            } else {
                *dst++ = char(c);
            }
            break;
        }
    }
    out.truncate(dst - out.constData());
}

void appendTsvField(QByteArray &out, QStringView text, QStringEncoder &utf8, TsvTarget target)
{
    // The target is chosen once per field, so the character loop carries no target test.
    if (target == TsvTarget::Terminal)
        appendTsvField<true>(out, text, utf8);
    else
        appendTsvField<false>(out, text, utf8);
}

bool isWide(uint c)
{
    // Code points listed here take two terminal cells; anything outside these ranges counts as
    // one, combining marks included.
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E)
        || (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF)
        || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF)
        || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF)
        || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60)
        || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F)
        || (c >= 0x20000 && c <= 0x3FFFD);
}

} // namespace

QString oneLine(const QString &text)
{
    QString line;
    line.reserve(text.size());
    // A space is put back only before the next kept character, so leading and trailing runs
    // vanish: " a\n\tb " gives "a b".
    bool blank = false;
    for (QChar c : text) {
        if (c.isSpace() || c.category() == QChar::Other_Control) {
            blank = true;
            continue;
        }
        if (blank && !line.isEmpty())
            line += QLatin1Char(' ');
        blank = false;
        line += c;
    }
    return line;
}

QString terminalLines(const QString &text)
{
    // Splitting first keeps the newlines that oneLine() would turn into spaces; a CR before a
    // newline is dropped by oneLine().
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = oneLine(line);
    return lines.join(QLatin1Char('\n'));
}

QString cutToWidth(const QString &text, int cells)
{
    // Text that fits is returned whole, with no ellipsis.
    if (displayWidth(text) <= cells)
        return text;
    QString out;
    int used = 0;
    const QVector<uint> points = text.toUcs4();
    for (uint c : points) {
        const int w = isWide(c) ? 2 : 1;
        // One cell is held back for the ellipsis: with cells 5, "abcdefg" gives "abcd…". A wide
        // character that would cross the limit stops the copy, so the result can be a cell short.
        if (used + w > cells - 1)
            break;
        out += QString::fromUcs4(reinterpret_cast<const char32_t *>(&c), 1);
        used += w;
    }
    return out + QStringLiteral("…");
}

namespace {

QString padded(const QString &text, int cells)
{
    // Text already wider than `cells` gets no padding, since the count is clamped at zero.
    return text + QString(qMax(0, cells - displayWidth(text)), QLatin1Char(' '));
}

} // namespace

int displayWidth(const QString &text)
{
    int width = 0;
    for (int i = 0; i < text.size(); ++i) {
        uint c = text.at(i).unicode();
        // A lone surrogate counts as one cell on its own; only a valid pair is joined into one
        // code point.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size()
            && text.at(i + 1).isLowSurrogate())
            c = QChar::surrogateToUcs4(text.at(i), text.at(++i));
        width += isWide(c) ? 2 : 1;
    }
    return width;
}

QString formatTable(const ResultSet &qry, int width)
{
    const QVector<ListColumn> &columns = processListColumns();
    const int rows = qry.recordCount();
    QVector<int> index;
    for (const ListColumn &column : columns)
        index << qry.fieldIndex(column.field);

    // Every column but the statement is as wide as its widest text, capped; the
    // statement comes last and takes what the line has left.
    constexpr int cap = 24;
    // Every cell's text is built once and kept, because all widths must be known before any line
    // is written.
    QVector<QVector<QString>> cells(rows, QVector<QString>(columns.size()));
    QVector<int> widths(columns.size());
    for (int c = 0; c < columns.size(); ++c)
        widths[c] = displayWidth(columns[c].field);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns.size(); ++c) {
            const QString text = index[c] < 0 ? QString()
                                              : oneLine(ResultSet::displayText(qry.value(r, index[c])));
            cells[r][c] = text;
            // The last column is not measured; it is written unpadded.
            if (c + 1 < columns.size())
                widths[c] = qMax(widths[c], qMin(cap, displayWidth(text)));
        }
    }

    // On a narrow terminal the widest columns give way, down to ten cells so the flags
    // stay whole, and the statement keeps a useful share of the line.
    if (width > 0) {
        // For example, width 90 reserves 30 cells for the last column, and width 150 reserves 40.
        const int statementShare = qMin(40, width / 3);
        const auto used = [&] {
            int sum = 0;
            for (int c = 0; c + 1 < widths.size(); ++c)
                sum += widths[c] + 2;
            return sum;
        };
        // Each step takes one cell from the widest column other than the last; with two-cell
        // separators included, columns using 100 cells at width 90 and share 30 lose up to 40
        // cells, stopping early once the widest is 10.
        for (int excess = used() - (width - statementShare); excess > 0; --excess) {
            const auto widest = std::max_element(widths.begin(), widths.end() - 1);
            if (*widest <= 10)
                break;
            --*widest;
        }
    }

    const auto line = [&](const QVector<QString> &texts) {
        QString out;
        for (int c = 0; c < texts.size(); ++c) {
            if (c > 0)
                out += QStringLiteral("  ");
            // Every column but the last is cut, then padded to exactly its width; the last is
            // written whole, and only the cut of the whole line at `width` can shorten it.
            out += c + 1 < texts.size() ? padded(cutToWidth(texts[c], widths[c]), widths[c]) : texts[c];
        }
        return width > 0 ? cutToWidth(out, width) : out;
    };

    QVector<QString> header;
    for (const ListColumn &column : columns)
        header << column.field;
    QString table = line(header) + QLatin1Char('\n');
    for (int r = 0; r < rows; ++r)
        table += line(cells[r]) + QLatin1Char('\n');
    return table;
}

namespace {

void appendTsvHeader(QByteArray &buffer, const ResultSet &qry, QStringEncoder &utf8,
                     TsvTarget target = TsvTarget::File)
{
    // The header names every result field, not only the list's columns, with file escapes unless a
    // target is given.
    for (int c = 0; c < qry.fieldCount(); ++c) {
        if (c > 0)
            buffer += '\t';
        appendTsvField(buffer, qry.fields().at(c).name, utf8, target);
    }
    buffer += '\n';
}

void appendTsvRow(QByteArray &buffer, const ResultSet &qry, int row, QStringEncoder &utf8,
                  TsvTarget target = TsvTarget::File)
{
    for (int c = 0; c < qry.fieldCount(); ++c) {
        if (c > 0)
            buffer += '\t';
        const QVariant &value = qry.value(row, c);
        // Text values are escaped without a copy; other values go in directly when appendAsciiText
        // reports success, and otherwise through their display text.
        if (value.typeId() == QMetaType::QString)
            appendTsvField(buffer, *static_cast<const QString *>(value.constData()), utf8, target);
        else if (!ResultSet::appendAsciiText(value, &buffer))
            appendTsvField(buffer, ResultSet::displayText(value), utf8, target);
    }
    buffer += '\n';
}

} // namespace

void writeTsv(const ResultSet &qry, QIODevice *out, TsvTarget target)
{
    QByteArray buffer;
    // The buffer is written out each time a row takes it to 1 MiB or more, then emptied; 2 MiB is
    // reserved up front.
    constexpr int flushAt = 1 << 20;
    buffer.reserve(2 * flushAt);
    // Stateless: each call encodes its run on its own, with nothing carried into the next.
    QStringEncoder utf8(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    appendTsvHeader(buffer, qry, utf8, target);
    for (int r = 0; r < qry.recordCount(); ++r) {
        appendTsvRow(buffer, qry, r, utf8, target);
        if (buffer.size() >= flushAt) {
            out->write(buffer);
            buffer.truncate(0);
        }
    }
    // Writes what is left, which is at least the header line when there are no rows.
    out->write(buffer);
}

QString tsvText(const ResultSet &qry, const QVector<int> &rows)
{
    QByteArray buffer;
    QStringEncoder utf8(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    appendTsvHeader(buffer, qry, utf8);
    for (const int row : rows) {
        // Row numbers outside the result are skipped, so a stale selection copies the header and
        // only the rows still present.
        if (row >= 0 && row < qry.recordCount())
            appendTsvRow(buffer, qry, row, utf8);
    }
    // File escapes are used, so control characters other than tab, CR and LF reach the clipboard
    // as they are.
    return QString::fromUtf8(buffer);
}

QByteArray tsvLine(const QStringList &fields, TsvTarget target)
{
    QByteArray buffer;
    QStringEncoder utf8(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    for (int i = 0; i < fields.size(); ++i) {
        if (i > 0)
            buffer += '\t';
        appendTsvField(buffer, fields.at(i), utf8, target);
    }
    buffer += '\n';
    return buffer;
}
