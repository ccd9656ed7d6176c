#pragma once

#include "protocol.h"

#include <cstdint>
#include <string>

namespace standin {

class TlsSession;

// Appends an 8-byte packet header; `length` counts the header and is written as it
// is given, even when the payload that follows is longer or shorter.
void appendPacketHeader(std::string &out, PacketType type, PacketStatus status, std::size_t length,
                        uint8_t packetId);

// TDS packet framing over one connected socket: 8-byte headers, messages split over
// packets whose status bit 0x01 marks the last one.
class PacketChannel
{
public:
    enum ReadResult { Message, Timeout, Closed };

    explicit PacketChannel(int fd) : m_fd(fd) {}

    // Reads one whole message. A negative timeout waits for ever; Timeout means no
    // complete message arrived in time (a partial one stays buffered).
    ReadResult readMessage(uint8_t *type, std::string *payload, int timeoutMs = -1);

    // The size of reply packets, header included: 4096 until the login negotiates another.
    void setPacketSize(std::size_t size) { m_packetSize = size; }

    // Sends `payload` as reply packets of the packet size; `last` ends the message.
    // After an attention arrived mid-send, stops and returns false: the caller then
    // ends the reply with an attention acknowledgement. False also when the peer is gone.
    bool send(const std::string &payload, bool last);
    // Sends all full packets of `payload` and keeps the remainder in it; see send().
    bool sendFullPackets(std::string *payload);

    // Sends `payload` as one message of packets of `type`, at most 4096 bytes each.
    bool sendMessage(PacketType type, const std::string &payload);

    // From now on the socket carries TLS records of `tls` around the packets (null:
    // plain packets again). Bytes already received and not yet taken count as records.
    void setTls(TlsSession *tls);
    [[nodiscard]] bool tlsActive() const { return m_tls != nullptr; }

    // Writes `bytes` as they are, header included: for faults the stand-in must show.
    bool sendRaw(const std::string &bytes);
    // Returns the id for a packet about to be sent and advances the counter.
    uint8_t takePacketId() { return m_packetId++; }

    [[nodiscard]] bool attentionSeen() const { return m_attention; }
    // True while a reply message has packets sent and its last one is still to come.
    [[nodiscard]] bool midMessage() const { return m_midMessage; }
    void clearAttention() { m_attention = false; }
    [[nodiscard]] bool closed() const { return m_closed; }
    void close();

private:
    bool fill(int timeoutMs);
    bool writeAll(const char *data, std::size_t n);
    bool writeSocket(const char *data, std::size_t n);
    bool pollForAttention();
    bool takeMessage(uint8_t *type, std::string *payload);

    int m_fd;
    std::string m_in;
    std::string m_out;
    uint8_t m_packetId = 1;
    bool m_attention = false;
    bool m_midMessage = false;
    bool m_closed = false;
    TlsSession *m_tls = nullptr;
    std::size_t m_packetSize = 4096;
};

} // namespace standin
