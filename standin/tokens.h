#pragma once

#include "protocol.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace standin {

// Builds the payload of a TDS 7.4 reply: little-endian scalars, UTF-16LE text and
// the tokens the stand-in sends. Packet framing is done by PacketChannel.
class TokenWriter
{
public:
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
    void envChange(EnvChangeType type, const QString &newValue, const QString &oldValue);
    void envChangeCollation(const uint8_t collation[5]);
    void loginAck(const QString &programName);
    // Starts a ROW token; the caller writes one value per column of the metadata.
    void row() { u8(TokenRow); }
    // `kind`: TokenDone, TokenDoneProc or TokenDoneInProc; `status`: DoneStatus bits.
    void done(TokenType kind, uint16_t status, DoneCommand command, uint64_t rows);
    void returnStatus(int32_t status);
    // The DONEINPROC after a procedure's result set of `rows` rows; `status` adds bits.
    void endResultSet(uint64_t rows, uint16_t status = DoneFinal)
    {
        done(TokenDoneInProc, DoneMore | DoneCount | status, CommandSelect, rows);
    }
    // RETURNSTATUS 0 and the DONEPROC that end a procedure's reply.
    void endProcedure(uint16_t status = DoneFinal)
    {
        returnStatus(0);
        done(TokenDoneProc, status, CommandExec, 0);
    }

private:
    std::string m_buf;
};

} // namespace standin
