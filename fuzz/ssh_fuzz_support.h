// Set-up shared by the SSH client's fuzz targets: a client session on one
// end of a socket pair whose other end carries the input, then end of
// stream, as a device that sends the bytes and hangs up.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "transports/ssh/ssh_api.h"
#include "transports/ssh/ssh_session.h"

struct SshFuzzPeer {
    SshApiSession *session = nullptr;
    int sv[2] = {-1, -1};

    // false when the input does not fit in the socket at once.
    bool open(const uint8_t *data, size_t size)
    {
        fuzzQuietPrinter();
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            return false;
        }
        const int big = 4 << 20;
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        session = sshApiInit(nullptr);
        if (session == nullptr) {
            return false;
        }
        sshApiConfig(session, sv[0]);
        // The client's own packets are read away so its sends never wait.
        sshApiRegisterOutputCB(session, [](void *, int) {});
        return send(sv[1], data, size, MSG_DONTWAIT) == static_cast<ssize_t>(size);
    }
    void hangUp() { shutdown(sv[1], SHUT_WR); }
    void drain()
    {
        uint8_t sink[4096];
        while (recv(sv[1], sink, sizeof(sink), MSG_DONTWAIT) > 0) {
        }
    }
    ~SshFuzzPeer()
    {
        sshApiClean(session);
        for (int fd : sv) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};
