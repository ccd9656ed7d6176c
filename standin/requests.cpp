/*
 * Decodes the client's TDS request payloads (LOGIN7, PRELOGIN, SQL batch and RPC) into request
 * structures, and builds the PRELOGIN reply. All multi-byte integers in these payloads are read
 * little-endian through le16 and le32, except the big-endian PRELOGIN option offsets and lengths,
 * and strings are UTF-16 read through utf16At. Batch and RPC payloads first pass skipAllHeaders so
 * the parsers start at the real content.
 */
#include "requests.h"

#include "protocol.h"

namespace standin {

namespace {

// No bounds check is made here; callers must ensure at + 1, or at + 3 for le32, is inside the
// string.
uint16_t le16(const std::string &s, std::size_t at)
{
    return uint16_t(uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8));
}

uint32_t le32(const std::string &s, std::size_t at)
{
    return uint32_t(le16(s, at)) | (uint32_t(le16(s, at + 2)) << 16);
}

QString utf16At(const std::string &s, std::size_t at, std::size_t chars)
{
    // Out-of-range input gives an empty string rather than a partial one.
    if (at + chars * 2 > s.size())
        return QString();
    QString out(qsizetype(chars), Qt::Uninitialized);
    for (std::size_t i = 0; i < chars; ++i)
        out[qsizetype(i)] = QChar(le16(s, at + 2 * i));
    return out;
}

// Skips the ALL_HEADERS block that TDS 7.2+ puts before batches and RPCs.
std::size_t skipAllHeaders(const std::string &payload)
{
    if (payload.size() < 4)
        return 0;
    const uint32_t total = le32(payload, 0);
    // The block is accepted only if its total length is between 4 and 4095 bytes and fits in the
    // payload. It must then be exactly 4 bytes, an empty block, or at least 10 bytes with a first
    // header that fits. For example, a leading 22 with a first header length of 18 skips 22 bytes;
    // otherwise 0 is returned and the payload is read from its start.
    if (total >= 4 && total <= payload.size() && total < 4096) {
        // A plausible header block: its first header length fits inside it.
        if (total == 4 || (total >= 10 && le32(payload, 4) <= total - 4))
            return total;
    }
    return 0;
}

} // namespace

bool parseLogin7(const std::string &p, LoginRequest *out)
{
    // 94 bytes is the minimum size for the fixed part read below, which covers offsets up to 93.
    if (p.size() < 94)
        return false;
    out->tdsVersion = le32(p, 4);
    out->packetSize = le32(p, 8);
    out->clientPid = le32(p, 16);
    // Each string field is an offset/length pair at a fixed position; the offset is in bytes from
    // the start of the record, and the length counts UTF-16 characters. A field that runs past the
    // payload reads as empty.
    const auto field = [&](std::size_t at) {
        const std::size_t offset = le16(p, at);
        const std::size_t length = le16(p, at + 2);
        return offset + length * 2 <= p.size() ? utf16At(p, offset, length) : QString();
    };
    out->hostName = field(36);
    out->userName = field(40);
    {
        const std::size_t offset = le16(p, 44);
        const std::size_t length = le16(p, 46);
        std::string bytes = offset + length * 2 <= p.size() ? p.substr(offset, length * 2) : std::string();
        // The LOGIN7 password encoding is undone byte by byte: XOR with 0xA5, then swap the two
        // nibbles.
        for (char &b : bytes) {
            const uint8_t x = uint8_t(b) ^ 0xA5;
            b = char(uint8_t((x << 4) | (x >> 4)));
        }
        out->password = utf16At(bytes, 0, bytes.size() / 2);
    }
    out->appName = field(48);
    out->serverName = field(52);
    out->libraryName = field(60);
    out->language = field(64);
    out->database = field(68);
    QString id;
    // The six bytes at offset 72 become twelve upper-case hex digits, two per byte.
    for (int i = 0; i < 6; ++i)
        id += QStringLiteral("%1").arg(uint8_t(p[std::size_t(72 + i)]), 2, 16, QLatin1Char('0')).toUpper();
    out->clientId = id;
    return true;
}

uint8_t preloginEncryption(const std::string &p)
{
    // Option headers: token, offset (big-endian), length (big-endian), then the terminator.
    for (std::size_t at = 0; at + 5 <= p.size() && uint8_t(p[at]) != PreLoginTerminator; at += 5) {
        // Each option header is five bytes: a token, a big-endian offset and a big-endian length.
        // Offsets count from the start of the payload.
        const std::size_t offset = (std::size_t(uint8_t(p[at + 1])) << 8) | uint8_t(p[at + 2]);
        const std::size_t length = (std::size_t(uint8_t(p[at + 3])) << 8) | uint8_t(p[at + 4]);
        if (uint8_t(p[at]) == PreLoginEncryption)
            return length >= 1 && offset < p.size() ? uint8_t(p[offset]) : uint8_t(EncryptNotSupported);
    }
    return EncryptNotSupported;
}

std::string preloginReply(uint8_t encryption)
{
    // The options with their data lengths, the terminator, then their data.
    const uint8_t options[][2] = {{PreLoginVersion, 6}, {PreLoginEncryption, 1}, {PreLoginInstance, 1},
                                  {PreLoginThreadId, 0}, {PreLoginMars, 1}};
    std::string out;
    // Five options at five bytes each plus the terminator give 26, so the data runs as follows:
    // version at 26 (6 bytes), encryption at 32, instance at 33, thread id at 34 with no data, and
    // MARS at 34.
    const std::size_t headerSize = sizeof options / sizeof options[0] * 5 + 1;
    std::size_t offset = headerSize;
    for (const auto &o : options) {
        out.push_back(char(o[0]));
        out.push_back(char(offset >> 8));
        out.push_back(char(offset & 0xFF));
        // The high byte of each length is always zero, since every data length here fits in one
        // byte.
        out.push_back(0);
        out.push_back(char(o[1]));
        offset += o[1];
    }
    out.push_back(char(PreLoginTerminator));
    const char data[] = {15, 0, 0x07, char(0xD0), 0, 0, // version 15.0.2000, sub-build 0
                         char(encryption),
                         0x00,                          // instance: matched
                         0x00};                         // MARS off
    out.append(data, sizeof data);
    return out;
}

bool parseSqlBatch(const std::string &payload, QString *text)
{
    const std::size_t at = skipAllHeaders(payload);
    *text = utf16At(payload, at, (payload.size() - at) / 2);
    return true;
}

bool parseRpc(const std::string &p, RpcRequest *out)
{
    std::size_t at = skipAllHeaders(p);
    if (at + 2 > p.size())
        return false;
    const uint16_t nameLength = le16(p, at);
    at += 2;
    // A name length of 0xFFFF means a two-byte procedure id follows instead of a name. Ids 1 to 15
    // map to the table below, and any other id becomes "proc#" plus its number.
    if (nameLength == 0xFFFF) {
        if (at + 2 > p.size())
            return false;
        static const char *const wellKnown[] = {nullptr, "sp_cursor", "sp_cursoropen", "sp_cursorprepare",
                                                "sp_cursorexecute", "sp_cursorprepexec", "sp_cursorunprepare",
                                                "sp_cursorfetch", "sp_cursoroption", "sp_cursorclose",
                                                "sp_executesql", "sp_prepare", "sp_execute", "sp_prepexec",
                                                "sp_prepexecrpc", "sp_unprepare"};
        const uint16_t id = le16(p, at);
        at += 2;
        out->procedure = id < 16 && wellKnown[id] ? QString::fromLatin1(wellKnown[id])
                                                  : QStringLiteral("proc#%1").arg(id);
    } else {
        if (at + nameLength * 2u > p.size())
            return false;
        out->procedure = utf16At(p, at, nameLength);
        at += nameLength * 2u;
    }
    at += 2; // option flags
    while (at < p.size()) {
        const uint8_t first = uint8_t(p[at]);
        // These leading bytes mark the next call in a batch rather than a parameter name length,
        // so parsing ends with the parameters read so far.
        if (first == 0x80 || first == 0xFF || first == 0xFE)
            break; // next call in a batch of RPCs
        RpcParameter param;
        const std::size_t nameChars = first;
        param.name = utf16At(p, at + 1, nameChars);
        // The name is nameChars UTF-16 characters, followed by one status-flag byte that is
        // skipped.
        at += 1 + nameChars * 2 + 1; // name, status flags
        if (at >= p.size())
            return false;
        const uint8_t type = uint8_t(p[at++]);
        if (type == TypeNVarChar || type == TypeNChar || type == TypeBigVarChar || type == TypeBigChar) {
            if (at + 7 > p.size())
                return false;
            const uint16_t max = le16(p, at);
            // Two bytes of maximum length are followed by five collation bytes, which are skipped.
            at += 2 + 5;
            const bool wide = type == TypeNVarChar || type == TypeNChar;
            std::string bytes;
            // A maximum length of 0xFFFF marks a chunked value. An eight-byte total of all ones is
            // NULL; otherwise four-byte chunk lengths follow, ending at a zero length. A NULL
            // value leaves param.text empty.
            if (max == 0xFFFF) {
                if (at + 8 > p.size())
                    return false;
                const bool null = le32(p, at) == 0xFFFFFFFF && le32(p, at + 4) == 0xFFFFFFFF;
                at += 8;
                if (!null) {
                    for (;;) {
                        if (at + 4 > p.size())
                            return false;
                        const uint32_t chunk = le32(p, at);
                        at += 4;
                        if (chunk == 0)
                            break;
                        if (at + chunk > p.size())
                            return false;
                        bytes.append(p, at, chunk);
                        at += chunk;
                    }
                    param.text = wide ? utf16At(bytes, 0, bytes.size() / 2) : QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
                }
            } else {
                if (at + 2 > p.size())
                    return false;
                const uint16_t length = le16(p, at);
                at += 2;
                // A length of 0xFFFF is NULL and leaves param.text empty.
                if (length != 0xFFFF) {
                    if (at + length > p.size())
                        return false;
                    bytes = p.substr(at, length);
                    at += length;
                    param.text = wide ? utf16At(bytes, 0, bytes.size() / 2) : QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
                }
            }
        } else if (type == TypeNText || type == TypeText) {
            if (at + 9 > p.size())
                return false;
            // Four bytes of maximum length and five collation bytes are skipped before the
            // four-byte actual length, and an all-ones length is NULL.
            at += 4 + 5;
            const uint32_t length = le32(p, at);
            at += 4;
            if (length != 0xFFFFFFFF) {
                if (at + length > p.size())
                    return false;
                const std::string bytes = p.substr(at, length);
                at += length;
                param.text = type == TypeNText ? utf16At(bytes, 0, bytes.size() / 2) : QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
            }
        } else if (type == TypeIntN || type == TypeBitN) {
            if (at + 2 > p.size())
                return false;
            at += 1; // max length
            const uint8_t length = uint8_t(p[at++]);
            if (at + length > p.size())
                return false;
            if (length > 0) {
                int64_t v = 0;
                for (int i = 0; i < length; ++i)
                    v |= int64_t(uint8_t(p[at + std::size_t(i)])) << (8 * i);
                // Shorter values are sign-extended from their top bit: the bytes FE FF give
                // 0xFFFE, whose bit 15 is set, so 65536 is subtracted, giving -2. A zero length
                // leaves number unset.
                if (length < 8 && (v >> (8 * length - 1)) & 1)
                    v -= int64_t(1) << (8 * length);
                param.number = v;
            }
            at += length;
        } else if (type == TypeInt4 || type == TypeInt2 || type == TypeInt1 || type == TypeBit) {
            const int length = type == TypeInt4 ? 4 : type == TypeInt2 ? 2 : 1;
            if (at + std::size_t(length) > p.size())
                return false;
            int64_t v = 0;
            for (int i = 0; i < length; ++i)
                v |= int64_t(uint8_t(p[at + std::size_t(i)])) << (8 * i);
            param.number = v;
            at += std::size_t(length);
        } else {
            // Any other type ends parsing; the parameters decoded so far are kept and the call
            // still succeeds.
            break;
        }
        out->parameters.push_back(std::move(param));
    }
    return true;
}

} // namespace standin
