#include "connection.h"

#include "lockinfo.h"

namespace standin {

namespace {

// Longer than any time-out a client may set in a test; a cancel or a close ends it.
constexpr int stallMs = 3600 * 1000;

// A byte that starts no token.
constexpr uint8_t notAToken = 0x5A;

} // namespace

void Connection::breakReply(TokenWriter &w, const RowFault &fault, int sent)
{
    std::string &body = w.buffer();
    log(QStringLiteral("fault"), QStringLiteral("rows fault after %1 rows").arg(sent));
    std::string raw;
    switch (fault.kind) {
    case RowFault::None:
        return;
    case RowFault::Stall:
        if (m_channel.send(body, false))
            delay(stallMs);
        return;
    case RowFault::Disconnect:
        sendAndClose(w);
        return;
    case RowFault::CutPacket:
        if (!m_channel.sendFullPackets(&body))
            return;
        // Announces 512 bytes more than it carries, then the peer goes away.
        appendPacketHeader(raw, PacketReply, PacketMore, packetHeaderSize + body.size() + 512,
                           m_channel.takePacketId());
        m_channel.sendRaw(raw + body);
        m_channel.close();
        return;
    case RowFault::TruncatedToken:
        // A ROW whose first column (int, length 4) stops after two of its bytes.
        w.row();
        w.u8(4);
        w.u8(uint8_t(sent + 1));
        w.u8(0);
        m_channel.send(body, true);
        return;
    case RowFault::UnknownToken:
        w.u8(notAToken);
        w.done(TokenDone, DoneFinal, CommandNone, 0);
        m_channel.send(body, true);
        return;
    case RowFault::LongPacket:
        w.endResultSet(uint64_t(sent));
        w.endProcedure();
        if (!m_channel.sendFullPackets(&body))
            return;
        // The header leaves out the last 16 bytes, which then read as the next header.
        appendPacketHeader(raw, PacketReply, PacketLast, body.size() + packetHeaderSize - 16,
                           m_channel.takePacketId());
        m_channel.sendRaw(raw + body);
        return;
    case RowFault::ZeroLengthPacket:
        if (!m_channel.send(body, false))
            return;
        appendPacketHeader(raw, PacketReply, PacketLast, 0, m_channel.takePacketId());
        m_channel.sendRaw(raw);
        return;
    case RowFault::Error:
        w.message(true, fault.number, 1, 16, fault.text, QLatin1String(lockInfoProcedure), 1);
        w.endResultSet(uint64_t(sent), DoneError);
        w.endProcedure(DoneError);
        finish(w);
        return;
    }
}

} // namespace standin
