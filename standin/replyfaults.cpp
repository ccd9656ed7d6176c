#include "connection.h"

namespace {

constexpr uint16_t selectCommand = 0xC1;
constexpr uint16_t execCommand = 0xE0;
// Longer than any time-out a client may set in a test; a cancel or a close ends it.
constexpr int stallMs = 3600 * 1000;

std::string header(uint8_t status, std::size_t announced, uint8_t packetId)
{
    const char h[8] = {char(PacketChannel::Reply), char(status), char((announced >> 8) & 0xFF),
                       char(announced & 0xFF), 0, 0, char(packetId), 0};
    return std::string(h, 8);
}

} // namespace

void Connection::breakReply(TokenWriter &w, const RowFault &fault, int sent)
{
    std::string &body = w.buffer();
    m_log.write({{"connection", m_number}, {"kind", "fault"}, {"user", m_user}, {"database", m_database},
                 {"text", QStringLiteral("rows fault after %1 rows").arg(sent)}});
    switch (fault.kind) {
    case RowFault::None:
        return;
    case RowFault::Stall:
        if (m_channel.send(body, false))
            delay(stallMs);
        return;
    case RowFault::Disconnect:
        m_channel.send(body, false);
        m_channel.close();
        return;
    case RowFault::CutPacket:
        if (!m_channel.sendFullPackets(&body))
            return;
        // Announces 512 bytes more than it carries, then the peer goes away.
        m_channel.sendRaw(header(0x00, 8 + body.size() + 512, m_channel.nextPacketId()) + body);
        m_channel.close();
        return;
    case RowFault::TruncatedToken:
        // A ROW whose first column (int, length 4) stops after two of its bytes.
        w.u8(0xD1);
        w.u8(4);
        w.u8(uint8_t(sent + 1));
        w.u8(0);
        m_channel.send(body, true);
        return;
    case RowFault::UnknownToken:
        w.u8(0x5A);
        w.done(TokenWriter::Done, TokenWriter::DoneFinal, 0, 0);
        m_channel.send(body, true);
        return;
    case RowFault::LongPacket: {
        w.done(TokenWriter::DoneInProc, TokenWriter::DoneMore | TokenWriter::DoneCount, selectCommand, uint64_t(sent));
        w.returnStatus(0);
        w.done(TokenWriter::DoneProc, TokenWriter::DoneFinal, execCommand, 0);
        if (!m_channel.sendFullPackets(&body))
            return;
        // The header leaves out the last 16 bytes, which then read as the next header.
        const std::size_t announced = body.size() + 8 - 16;
        m_channel.sendRaw(header(0x01, announced, m_channel.nextPacketId()) + body);
        return;
    }
    case RowFault::ZeroLengthPacket:
        if (!m_channel.send(body, false))
            return;
        m_channel.sendRaw(header(0x01, 0, m_channel.nextPacketId()));
        return;
    case RowFault::Error:
        w.message(true, fault.number, 1, 16, fault.text, QStringLiteral("p_lockinfo"), 1);
        w.done(TokenWriter::DoneInProc, TokenWriter::DoneMore | TokenWriter::DoneError | TokenWriter::DoneCount,
               selectCommand, uint64_t(sent));
        w.returnStatus(0);
        w.done(TokenWriter::DoneProc, TokenWriter::DoneError, execCommand, 0);
        finish(w);
        return;
    }
}
