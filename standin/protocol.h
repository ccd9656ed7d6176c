#pragma once

#include <cstddef>
#include <cstdint>

// The TDS 7.4 numbers the stand-in reads and writes.
namespace standin {

// The first byte of a packet header.
enum PacketType : uint8_t {
    PacketSqlBatch = 0x01,
    PacketRpc = 0x03,
    PacketReply = 0x04,
    PacketAttention = 0x06,
    PacketLogin7 = 0x10,
    PacketPreLogin = 0x12,
};

// The second byte of a packet header.
enum PacketStatus : uint8_t {
    PacketMore = 0x00,
    PacketLast = 0x01, // the last packet of its message
};

constexpr std::size_t packetHeaderSize = 8;

// The option tokens of a PRELOGIN message.
enum PreLoginOption : uint8_t {
    PreLoginVersion = 0x00,
    PreLoginEncryption = 0x01,
    PreLoginInstance = 0x02,
    PreLoginThreadId = 0x03,
    PreLoginMars = 0x04,
    PreLoginTerminator = 0xFF,
};

enum TokenType : uint8_t {
    TokenReturnStatus = 0x79,
    TokenColMetadata = 0x81,
    TokenError = 0xAA,
    TokenInfo = 0xAB,
    TokenLoginAck = 0xAD,
    TokenRow = 0xD1,
    TokenEnvChange = 0xE3,
    TokenDone = 0xFD,
    TokenDoneProc = 0xFE,
    TokenDoneInProc = 0xFF,
};

// The status bits of DONE, DONEPROC and DONEINPROC.
enum DoneStatus : uint16_t {
    DoneFinal = 0x0000,
    DoneMore = 0x0001,
    DoneError = 0x0002,
    DoneCount = 0x0010,
    DoneAttention = 0x0020,
};

// The current-command field of a DONE token.
enum DoneCommand : uint16_t {
    CommandNone = 0x00,
    CommandSelect = 0xC1,
    CommandExec = 0xE0,
};

enum EnvChangeType : uint8_t {
    EnvDatabase = 1,
    EnvLanguage = 2,
    EnvPacketSize = 4,
    EnvCollation = 7,
};

// Type bytes of column metadata and RPC parameters.
enum DataType : uint8_t {
    TypeText = 0x23,
    TypeGuid = 0x24,
    TypeIntN = 0x26,
    TypeInt1 = 0x30,
    TypeBit = 0x32,
    TypeInt2 = 0x34,
    TypeInt4 = 0x38,
    TypeNText = 0x63,
    TypeBitN = 0x68,
    TypeDateTimeN = 0x6F,
    TypeBigVarChar = 0xA7,
    TypeBigChar = 0xAF,
    TypeNVarChar = 0xE7,
    TypeNChar = 0xEF,
};

} // namespace standin
