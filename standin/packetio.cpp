#include "packetio.h"

#include "tls.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace standin {

namespace {

std::size_t packetLength(const std::string &in, std::size_t at)
{
    return (std::size_t(uint8_t(in[at + 2])) << 8) | uint8_t(in[at + 3]);
}

} // namespace

void appendPacketHeader(std::string &out, PacketType type, PacketStatus status, std::size_t length,
                        uint8_t packetId)
{
    const char header[packetHeaderSize] = {char(type), char(status), char((length >> 8) & 0xFF), char(length & 0xFF),
                                           0, 0, char(packetId), 0};
    out.append(header, packetHeaderSize);
}

void PacketChannel::close()
{
    if (!m_closed) {
        ::shutdown(m_fd, SHUT_RDWR);
        m_closed = true;
    }
}

bool PacketChannel::fill(int timeoutMs)
{
    if (m_closed)
        return false;
    pollfd p{m_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready <= 0)
        return ready == 0 || errno == EINTR ? true : (m_closed = true, false);
    char buf[65536];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        m_closed = true;
        return false;
    }
    if (m_tls) {
        m_tls->feed(std::string(buf, std::size_t(n)));
        if (!m_tls->decrypt(&m_in)) {
            close();
            return false;
        }
        return true;
    }
    m_in.append(buf, std::size_t(n));
    return true;
}

void PacketChannel::setTls(TlsSession *tls)
{
    m_tls = tls;
    if (m_tls && !m_in.empty()) {
        std::string records;
        records.swap(m_in);
        m_tls->feed(records);
        if (!m_tls->decrypt(&m_in))
            close();
    }
}

// Takes a complete message from the input buffer, if there is one.
bool PacketChannel::takeMessage(uint8_t *type, std::string *payload)
{
    std::size_t at = 0;
    while (m_in.size() >= at + packetHeaderSize) {
        const std::size_t length = packetLength(m_in, at);
        if (length < packetHeaderSize) {
            close();
            return false;
        }
        if (m_in.size() < at + length)
            return false;
        if (uint8_t(m_in[at + 1]) & PacketLast) {
            *type = uint8_t(m_in[0]);
            payload->clear();
            std::size_t p = 0;
            while (p <= at) {
                const std::size_t l = packetLength(m_in, p);
                payload->append(m_in, p + packetHeaderSize, l - packetHeaderSize);
                p += l;
            }
            m_in.erase(0, p);
            return true;
        }
        at += length;
    }
    return false;
}

PacketChannel::ReadResult PacketChannel::readMessage(uint8_t *type, std::string *payload, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (takeMessage(type, payload))
            return Message;
        if (m_closed)
            return Closed;
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return Timeout;
            wait = int(left);
        }
        if (!fill(wait))
            return Closed;
    }
}

bool PacketChannel::pollForAttention()
{
    // Only an attention may legally arrive while a reply is being sent.
    while (!m_attention && !m_closed) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            break;
        if (!fill(0))
            break;
        uint8_t type = 0;
        std::string ignored;
        if (takeMessage(&type, &ignored) && type == PacketAttention)
            m_attention = true;
        else
            break;
    }
    return m_attention;
}

bool PacketChannel::writeAll(const char *data, std::size_t n)
{
    if (!m_tls)
        return writeSocket(data, n);
    if (!m_tls->encrypt(std::string(data, n))) {
        close();
        return false;
    }
    const std::string records = m_tls->takeOutput();
    return writeSocket(records.data(), records.size());
}

bool PacketChannel::writeSocket(const char *data, std::size_t n)
{
    while (n > 0 && !m_closed) {
        const ssize_t sent = ::send(m_fd, data, n, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            m_closed = true;
            return false;
        }
        data += sent;
        n -= std::size_t(sent);
    }
    return !m_closed;
}

bool PacketChannel::sendFullPackets(std::string *payload)
{
    const std::size_t body = m_packetSize - packetHeaderSize;
    const std::size_t full = payload->size() / body;
    if (full == 0)
        return !m_closed;
    std::size_t at = 0;
    for (std::size_t i = 0; i < full; ++i) {
        if (pollForAttention())
            return false;
        m_out.clear();
        appendPacketHeader(m_out, PacketReply, PacketMore, m_packetSize, takePacketId());
        m_out.append(*payload, at, body);
        if (!writeAll(m_out.data(), m_out.size()))
            return false;
        m_midMessage = true;
        at += body;
    }
    payload->erase(0, at);
    return true;
}

bool PacketChannel::send(const std::string &payload, bool last)
{
    std::string rest = payload;
    if (!sendFullPackets(&rest))
        return false;
    if (rest.empty() && !last)
        return true;
    if (!last && pollForAttention())
        return false;
    m_out.clear();
    appendPacketHeader(m_out, PacketReply, last ? PacketLast : PacketMore, rest.size() + packetHeaderSize,
                       takePacketId());
    m_out.append(rest);
    m_midMessage = !last;
    return writeAll(m_out.data(), m_out.size());
}

bool PacketChannel::sendMessage(PacketType type, const std::string &payload)
{
    constexpr std::size_t body = 4096 - packetHeaderSize;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(body, payload.size() - at);
        const bool last = at + n == payload.size();
        m_out.clear();
        appendPacketHeader(m_out, type, last ? PacketLast : PacketMore, n + packetHeaderSize, takePacketId());
        m_out.append(payload, at, n);
        if (!writeAll(m_out.data(), m_out.size()))
            return false;
        at += n;
    } while (at < payload.size());
    return true;
}

bool PacketChannel::sendRaw(const std::string &bytes)
{
    return writeAll(bytes.data(), bytes.size());
}

} // namespace standin
