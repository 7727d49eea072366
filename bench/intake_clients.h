// Clients of the connection-intake benchmarks: loopback connections from
// rotating source addresses, a bounded wait on the server's counters, and the
// PET intake run both intake benchmarks measure their own path against.
#pragma once

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace intake_clients {

constexpr int kBatch = 32;

// A client from 127.0.0.<2..250>, rotating (so that TIME_WAIT never runs
// out of ports); -1 when the connect failed.
inline int connectFrom(int port)
{
    static uint32_t next = 0;
    const uint32_t host = 0x7F000002 + (next++ % 249);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(host);
    bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof(src));
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

template <class Done>
bool waitFor(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Batches of clients that send the PET and close; an iteration ends when
// the server bound every one and holds none. Server: petPort(), bound()
// and live().
template <class Server>
void runPetIntake(benchmark::State &state, Server &server, uint32_t pet)
{
    const uint8_t frame[8] = {0,
                              0,
                              0,
                              4,
                              static_cast<uint8_t>(pet >> 24),
                              static_cast<uint8_t>((pet >> 16) & 0xFF),
                              static_cast<uint8_t>((pet >> 8) & 0xFF),
                              static_cast<uint8_t>(pet & 0xFF)};
    uint32_t total = 0;
    for (auto _ : state) {
        int fds[kBatch];
        for (int &fd : fds) {
            fd = connectFrom(server.petPort());
            if (fd >= 0) {
                (void)!send(fd, frame, sizeof(frame), MSG_NOSIGNAL);
            }
        }
        for (int fd : fds) {
            if (fd >= 0) {
                total++;
                close(fd);
            }
        }
        if (!waitFor([&] { return server.bound() == total && server.live() == 0; })) {
            state.SkipWithError("connections not handled");
            break;
        }
    }
    state.SetItemsProcessed(total);
}

} // namespace intake_clients
