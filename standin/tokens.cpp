/*
 * Serialises TDS values and tokens into the writer's byte buffer. Scalars are little-endian, text
 * is the QString's UTF-16 code units, and each length-prefixed token computes its length from what
 * follows the length field.
 */
#include "tokens.h"

namespace standin {

void TokenWriter::u16(uint16_t v)
{
    // Low byte first: 0x1234 is written as 34 12.
    const char b[2] = {char(v & 0xFF), char(v >> 8)};
    m_buf.append(b, 2);
}

void TokenWriter::u32(uint32_t v)
{
    const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
    m_buf.append(b, 4);
}

void TokenWriter::u64(uint64_t v)
{
    // The low 32 bits go first, then the high ones, so the 64-bit value stays little-endian.
    u32(uint32_t(v & 0xFFFFFFFFu));
    u32(uint32_t(v >> 32));
}

void TokenWriter::bVarchar(const QString &s)
{
    // Lengths count UTF-16 code units, so longer text is cut to what the prefix can hold: 255
    // here, 65535 in usVarchar.
    const QString t = s.left(255);
    u8(uint8_t(t.size()));
    utf16(t);
}

void TokenWriter::usVarchar(const QString &s)
{
    const QString t = s.left(65535);
    u16(uint16_t(t.size()));
    utf16(t);
}

void TokenWriter::message(bool error, int number, int state, int severity, const QString &text,
                          const QString &procedure, int line)
{
    static const QString server = QStringLiteral("MORVANE-STANDIN");
    u8(error ? TokenError : TokenInfo);
    // The length starts as a placeholder and is patched once the body is written. It excludes the
    // token byte and its own two bytes.
    const std::size_t lengthAt = m_buf.size();
    u16(0);
    u32(uint32_t(number));
    u8(uint8_t(state));
    u8(uint8_t(severity));
    usVarchar(text);
    bVarchar(server);
    bVarchar(procedure);
    u32(uint32_t(line));
    const std::size_t length = m_buf.size() - lengthAt - 2;
    m_buf[lengthAt] = char(length & 0xFF);
    m_buf[lengthAt + 1] = char(length >> 8);
}

void TokenWriter::envChange(EnvChangeType type, const QString &newValue, const QString &oldValue)
{
    u8(TokenEnvChange);
    // The length is the type byte, plus each value's length byte and two bytes per character.
    // Example: a new value "master" with an empty old one gives 1+1+12+1 = 15.
    u16(uint16_t(1 + 1 + newValue.size() * 2 + 1 + oldValue.size() * 2));
    u8(type);
    bVarchar(newValue);
    bVarchar(oldValue); // an empty old value still carries its length byte
}

void TokenWriter::envChangeCollation(const uint8_t collation[5])
{
    u8(TokenEnvChange);
    // Type byte, length 5, the five collation bytes, then a zero-length old value: 8 bytes.
    u16(1 + 1 + 5 + 1);
    u8(EnvCollation);
    u8(5);
    bytes(collation, 5);
    u8(0);
}

void TokenWriter::loginAck(const QString &programName)
{
    u8(TokenLoginAck);
    // Interface byte, four version bytes, the name's length byte and two bytes per character, then
    // four program version bytes.
    u16(uint16_t(1 + 4 + 1 + programName.size() * 2 + 4));
    u8(1);
    const uint8_t version[4] = {0x74, 0x00, 0x00, 0x04};
    bytes(version, 4);
    bVarchar(programName);
    const uint8_t programVersion[4] = {15, 0, 0x07, 0xD0};
    bytes(programVersion, 4);
}

void TokenWriter::done(TokenType kind, uint16_t status, DoneCommand command, uint64_t rows)
{
    u8(kind);
    u16(status);
    u16(command);
    // The row count takes eight bytes.
    u64(rows);
}

void TokenWriter::returnStatus(int32_t status)
{
    u8(TokenReturnStatus);
    u32(uint32_t(status));
}

} // namespace standin
