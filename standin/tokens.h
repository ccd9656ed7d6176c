#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

// Builds the payload of a TDS 7.4 reply: little-endian scalars, UTF-16LE text and
// the tokens the stand-in sends. Packet framing is done by PacketStream.
class TokenWriter
{
public:
    enum DoneStatus : uint16_t {
        DoneFinal = 0x0000,
        DoneMore = 0x0001,
        DoneError = 0x0002,
        DoneCount = 0x0010,
        DoneAttention = 0x0020,
    };
    enum DoneKind : uint8_t { Done = 0xFD, DoneProc = 0xFE, DoneInProc = 0xFF };

    std::string &buffer() { return m_buf; }
    [[nodiscard]] std::size_t size() const { return m_buf.size(); }

    void u8(uint8_t v) { m_buf.push_back(static_cast<char>(v)); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void bytes(const void *data, std::size_t n) { m_buf.append(static_cast<const char *>(data), n); }
    void utf16(const QString &s) { bytes(s.utf16(), std::size_t(s.size()) * 2); }
    // B_VARCHAR: a length byte in characters, then UTF-16LE.
    void bVarchar(const QString &s);
    // US_VARCHAR: a 16-bit length in characters, then UTF-16LE.
    void usVarchar(const QString &s);

    void message(bool error, int number, int state, int severity, const QString &text,
                 const QString &procedure = QString(), int line = 1);
    void envChange(uint8_t type, const QString &newValue, const QString &oldValue);
    void envChangeCollation(const uint8_t collation[5]);
    void loginAck(const QString &programName);
    void done(DoneKind kind, uint16_t status, uint16_t command, uint64_t rows);
    void returnStatus(int32_t status);

private:
    std::string m_buf;
};
