// Test helpers for the device-protocol codec: a sender that keeps copies of
// the messages a builder hands out, and byte-vector helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/bvp/bvp_encode.h"

using Bytes = std::vector<uint8_t>;

struct SentMessages {
    std::vector<Bytes> messages;
    int calls = 0;

    static int send(BvBvpMessage *message, void *command, int *status)
    {
        SentMessages *self = static_cast<SentMessages *>(command);
        self->messages.emplace_back(message->buffer, message->buffer + message->usedLength);
        self->calls++;
        if (status != nullptr) {
            *status = 0;
        }
        return 0;
    }
};

inline uint32_t be32(const Bytes &b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

inline void appendBe32(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// A message as the layout table describes it, built by hand: header, one
// OID entry in the octet-string form, the arguments, the end.
inline Bytes handMessage(uint8_t pdu, uint32_t id, uint8_t index, uint8_t sub, uint16_t group,
                         const Bytes &args)
{
    Bytes m = {0x01, 0, 0, 0, 0, 0x02, 0x01, 0x02, 0x02, 0x01, 0x04, 0x02, 0x01, 0x00,
               0x02, 0x01, 0x00, pdu, 0x02, 0x04};
    appendBe32(m, id);
    const uint8_t tail[] = {0x02, 0x01, 0x00, 0x02, 0x01, 0x00, index, sub, uint8_t(group >> 8),
                            uint8_t(group), 0x03};
    m.insert(m.end(), tail, tail + sizeof(tail));
    appendBe32(m, uint32_t(args.size()));
    m.insert(m.end(), args.begin(), args.end());
    appendBe32(m, 0);
    const uint32_t total = uint32_t(m.size());
    m[1] = uint8_t(total >> 24);
    m[2] = uint8_t(total >> 16);
    m[3] = uint8_t(total >> 8);
    m[4] = uint8_t(total);
    return m;
}

// A row of one string item.
inline BvpArgList *stringRow(const std::string &text)
{
    BvpArgList *row = created_arg_list();
    set_string_arg_to_list(row, text.data(), int32_t(text.size()));
    return row;
}
