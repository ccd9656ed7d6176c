/*
 * Opens a loopback TCP connection to a TDS server, logs in with a hand-built pre-login and login
 * message, sends one SQL batch and reads the reply without decoding it. The byte layout comes from
 * the helpers in the anonymous namespace. Socket splits each message into an 8-byte header plus
 * payload on the way out and walks packet headers on the way in. drainBatch calls them in a fixed
 * order: pre-login, login, then the timed batch. Each reply is read fully before the next request
 * goes out.
 */
#include "rawtds.h"

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Writes `v` low byte first, so 0x1234 becomes the bytes 0x34 then 0x12; le32 does the same over
// four bytes.
void le16(std::string &out, std::uint16_t v)
{
    out.push_back(char(v & 0xFF));
    out.push_back(char(v >> 8));
}

void le32(std::string &out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}

// Emits each QChar as one 16-bit little-endian unit. A character outside the BMP is already two
// QChars, so it comes out as two units.
std::string utf16(const QString &s)
{
    std::string out;
    for (QChar c : s)
        le16(out, c.unicode());
    return out;
}

// Owns one socket descriptor and closes it when destroyed. A negative descriptor, as returned by a
// failed socket(), is never closed.
class Socket
{
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() { if (m_fd >= 0) ::close(m_fd); }
    [[nodiscard]] int fd() const { return m_fd; }

    bool sendMessage(std::uint8_t type, const std::string &payload)
    {
        std::string packet;
        // The header's length field counts the 8 header bytes too. A 100-byte payload gives 108,
        // written big-endian as 0x00 0x6C.
        const std::size_t length = payload.size() + 8;
        packet.push_back(char(type));
        // The status bit set here is the one drainMessage treats as end-of-message, so every
        // message goes out as a single packet.
        packet.push_back(0x01);
        packet.push_back(char(length >> 8));
        packet.push_back(char(length & 0xFF));
        packet.append(4, '\0');
        packet[6] = 1;
        packet += payload;
        std::size_t at = 0;
        // send may accept only part of the buffer, so the loop resumes at `at`. MSG_NOSIGNAL turns
        // a closed peer into an error return instead of SIGPIPE.
        while (at < packet.size()) {
            const ssize_t n = ::send(m_fd, packet.data() + at, packet.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += std::size_t(n);
        }
        return true;
    }

    // Reads packets until one carries the end-of-message bit; counts payload bytes.
    bool drainMessage(std::uint64_t *payloadBytes)
    {
        // One 1 MiB receive buffer. Packet boundaries need not line up with recv boundaries, so
        // the parsing state lives outside the loop.
        std::vector<char> buffer(1 << 20);
        std::size_t have = 0;       // bytes of an incomplete header in `header`
        char header[8];
        std::size_t bodyLeft = 0;
        bool last = false;
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return false;
            std::size_t at = 0;
            while (at < std::size_t(n)) {
                if (bodyLeft > 0) {
                    const std::size_t take = std::min(bodyLeft, std::size_t(n) - at);
                    bodyLeft -= take;
                    total += take;
                    at += take;
                } else {
                    // The header is gathered one byte at a time, so a header split across two recv
                    // calls is still assembled whole.
                    header[have++] = buffer[at++];
                    if (have == 8) {
                        have = 0;
                        last = (header[1] & 0x01) != 0;
                        // The big-endian length less the header. Bytes 0x10 0x08 give 4104,
                        // leaving 4096 payload bytes to skip and count.
                        bodyLeft = ((std::size_t(std::uint8_t(header[2])) << 8) | std::uint8_t(header[3])) - 8;
                    }
                }
                // The message ends once the last-flagged packet's body is consumed. The result is
                // true only if that was also the end of this recv; trailing bytes make it false.
                if (bodyLeft == 0 && have == 0 && last) {
                    *payloadBytes = total;
                    return at == std::size_t(n);
                }
            }
        }
    }

private:
    int m_fd;
};

std::string prelogin()
{
    // VERSION (6 bytes) and ENCRYPTION = not supported, then the terminator.
    std::string p;
    const char options[] = {0x00, 0x00, 11, 0x00, 6, 0x01, 0x00, 17, 0x00, 1, char(0xFF)};
    p.append(options, sizeof options);
    const char data[] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
    p.append(data, sizeof data);
    return p;
}

// Builds the login payload: fixed fields, then an offset/length table, then the variable data it
// points into.
std::string login7(const QString &user, const QString &password)
{
    const QString host = QStringLiteral("bench");
    const QString app = QStringLiteral("morvane-bench");
    const QString server = QStringLiteral("127.0.0.1");
    const QString library = QStringLiteral("raw");
    const QString database = QStringLiteral("master");
    std::string encoded = utf16(password);
    // Each password byte has its nibbles swapped and is then XORed with 0xA5. For example, 0x61
    // becomes 0x16, then 0xB3.
    for (char &b : encoded) {
        const auto x = std::uint8_t(b);
        b = char(std::uint8_t((x << 4) | (x >> 4)) ^ 0xA5);
    }

    std::string data;
    std::string offsets;
    // 94 is the size of `p` just before `data` is appended: 36 bytes of fixed fields, 36 of table
    // entries, 6 for the client id, 12 more entries and the final 4.
    const std::uint16_t fixed = 94;
    // Each entry records where its bytes start, counted from the message start, and their length
    // in characters, not bytes. Host "bench" sits at 94 with 5 characters, so the user starts at
    // 104.
    const auto add = [&](const std::string &bytes, int characters) {
        le16(offsets, std::uint16_t(fixed + data.size()));
        le16(offsets, std::uint16_t(characters));
        data += bytes;
    };
    // The table order is fixed by the format, so calls cannot be reordered. Empty entries still
    // take four table bytes and point at the current end of the data.
    add(utf16(host), host.size());
    add(utf16(user), user.size());
    add(encoded, password.size());
    add(utf16(app), app.size());
    add(utf16(server), server.size());
    add({}, 0);                      // extension
    add(utf16(library), library.size());
    add({}, 0);                      // language
    add(utf16(database), database.size());
    offsets.append(6, '\0');         // client id
    add({}, 0);                      // SSPI
    add({}, 0);                      // attach file
    add({}, 0);                      // change password
    le32(offsets, 0);                // long SSPI length

    std::string p;
    // The total length of the whole login payload: the fixed part plus every variable field.
    le32(p, std::uint32_t(fixed + data.size()));
    le32(p, 0x74000004);
    le32(p, 4096);                   // packet size: the one db-lib asks for
    le32(p, 7);
    // The process id is written into its own field.
    le32(p, std::uint32_t(::getpid()));
    le32(p, 0);
    p.push_back(char(0xE0));         // option flags 1
    p.push_back(0x03);               // option flags 2: ODBC, language fatal
    p.push_back(0x00);
    p.push_back(0x00);
    le32(p, 0);
    le32(p, 0x0409);
    p += offsets;
    p += data;
    return p;
}

// Wraps the SQL text in UTF-16 behind a fixed header block.
std::string sqlBatch(const QString &sql)
{
    std::string p;
    // 22 equals the size of the block written here (4 + 4 + 2 + 8 + 4 bytes), and 18 is that size
    // less this first field.
    le32(p, 22);
    le32(p, 18);
    le16(p, 2);
    p.append(8, '\0');
    le32(p, 1);
    p += utf16(sql);
    return p;
}

} // namespace

// Any failure leaves `ok` false, with an error naming the stage reached. The Socket destructor
// closes the descriptor on every return path.
RawReply drainBatch(int port, const QString &user, const QString &password, const QString &sql)
{
    RawReply reply;
    Socket socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket.fd() < 0 || ::connect(socket.fd(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        reply.error = QStringLiteral("connect failed");
        return reply;
    }
    const int one = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The pre-login and login replies are read to the end but not inspected, and their byte counts
    // are thrown away.
    std::uint64_t ignored = 0;
    if (!socket.sendMessage(0x12, prelogin()) || !socket.drainMessage(&ignored)
        || !socket.sendMessage(0x10, login7(user, password)) || !socket.drainMessage(&ignored)) {
        reply.error = QStringLiteral("login failed");
        return reply;
    }
    // Timing starts only after login, so `milliseconds` covers just the batch round trip. `bytes`
    // excludes every packet header.
    QElapsedTimer timer;
    timer.start();
    if (!socket.sendMessage(0x01, sqlBatch(sql)) || !socket.drainMessage(&reply.bytes)) {
        reply.error = QStringLiteral("batch failed");
        return reply;
    }
    reply.milliseconds = double(timer.nsecsElapsed()) / 1e6;
    reply.ok = true;
    return reply;
}
