/*
 * Wraps the socket calls of non-blocking TCP code and folds their outcomes into small integers.
 * Reads and writes repeat after a signal, then tell a call that would block from the other
 * outcomes. Listen, accept and connect set a socket up step by step and close it if a required
 * step fails; the descriptors they return are non-blocking and close-on-exec. The only shared
 * state is the listen address, which is read once per listen call.
 */
#include "net/async_fd.h"

#include <atomic>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/printer.h"

namespace {

// The call again while a signal interrupts it; errno is the call's own.
template <typename Io>
auto retryInterrupted(Io io)
{
    for (;;) {
        const auto n = io();
        // Only a negative result with EINTR goes round again. A result of 0, such as end of
        // stream, is final.
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

bool wouldBlock(int err)
{
    // POSIX lets the two names have different values, although they are equal on Linux.
    return err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

int asyncFdRead(int fd, void *buffer, size_t size)
{
    const ssize_t n = retryInterrupted([&] { return read(fd, buffer, size); });
    if (n >= 0) {
        // Linux moves at most 0x7ffff000 bytes in one read, so the count fits an int. A size of 0
        // also gives 0, which looks like end of stream to the caller.
        return static_cast<int>(n);
    }
    // Saved at once, because tracing may change errno.
    const int err = errno;
    if (wouldBlock(err)) {
        return -1;
    }
    // A reset by the peer is an ordinary way for a connection to end, so it is traced at a lower
    // level than other failures.
    BV_TRACE(err == ECONNRESET ? ZO_PRINTER_INFO : ZO_PRINTER_ERROR,
             "zoRead: read(%d, %x, %u) failed [errno=%d, %s]\n", fd,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)),
             static_cast<unsigned>(size), err, strerror(err));
    return 0;
}

int asyncFdWrite(int fd, const void *buffer, size_t size)
{
    const ssize_t n = retryInterrupted([&] {
        // send() on sockets so that a peer that went away gives EPIPE rather
        // than a signal; write() for everything else.
        const ssize_t sent = send(fd, buffer, size, MSG_NOSIGNAL);
        // The fallback is inside the retried call, so an interrupted write() is repeated as well.
        return sent < 0 && errno == ENOTSOCK ? write(fd, buffer, size) : sent;
    });
    if (n >= 0) {
        // This can be less than size when the socket buffer fills up; the caller has to send the
        // rest.
        return static_cast<int>(n);
    }
    return wouldBlock(errno) ? -1 : -2;
}

// Gives the outcome of a non-blocking connect once the socket is writable: 0, or the errno value
// of the failure. Reading SO_ERROR also clears it, so a second call no longer reports the same
// error.
int asyncFdSocketError(int fd)
{
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0) {
        return 0;
    }
    if (value != 0) {
        BV_TRACE(ZO_PRINTER_NOTICE, "Connect delayed error %d\n", value);
    }
    return value;
}

int zoAsyncFdSetNonBlocking(int fd)
{
    // The present flags are read first and O_NONBLOCK is added to them, so that the other status
    // flags survive.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot set connection to on blocking\n");
        return -1;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "Error cannot setup non blocking socket\n");
        return -1;
    }
    return 0;
}

namespace {
// In host byte order. Being atomic, it can be set while another thread opens a listener; sockets
// already bound keep their address.
std::atomic<uint32_t> listenAddress{INADDR_ANY};
} // namespace

void zoTcpAsyncFdSetListenAddress(uint32_t address)
{
    listenAddress.store(address);
}

int zoTcpAsyncFdListen(int port, int backlog, int receiveBufferSize)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot setup Async Accept socket err(%d) \n", errno);
        return -1;
    }
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(listenAddress.load());
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The order matters: SO_REUSEADDR has effect only before bind, and accepted sockets inherit a
    // receive buffer set before listen. A size of 0 or less keeps the system's default. The chain
    // stops at the first step that fails.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        (receiveBufferSize > 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof(receiveBufferSize)) != 0) ||
        zoAsyncFdSetNonBlocking(fd) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, backlog) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot setup Async Accept socket err(%d) \n", errno);
        close(fd);
        return -1;
    }
    BV_TRACE(ZO_PRINTER_DEBUG, "TCP Listening at port:%d socket %d\n", port, fd);
    return fd;
}

// Every frame goes out in one write and most exchanges are a request and
// its answer: with Nagle's rule a second frame sent before the peer's
// acknowledgement waits for it, and a peer that delays its acknowledgements
// holds each such exchange for about 40 ms.
static void setNoDelay(int fd)
{
    const int on = 1;
    // A failure is only traced, since the connection still works without the option, just with
    // more delay.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        BV_TRACE(ZO_PRINTER_WARN, "cannot set TCP_NODELAY on fd %d err(%d)\n", fd, errno);
    }
}

int zoTcpAsyncFdAcceptUntraced(int listenFd, uint32_t *peerAddress)
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    const int fd = retryInterrupted(
        [&] { return accept4(listenFd, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC); });
    if (fd < 0) {
        return -1;
    }
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so it is set
    // here.
    if (zoAsyncFdSetNonBlocking(fd) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "Error: protocolCoreListenINput: cannot set fd %d nonblocking\n", fd);
        close(fd);
        return -2;
    }
    setNoDelay(fd);
    if (peerAddress != nullptr) {
        *peerAddress = ntohl(addr.sin_addr.s_addr);
    }
    return fd;
}

int zoTcpAsyncFdAccept(int listenFd, uint32_t *peerAddress)
{
    const int fd = zoTcpAsyncFdAcceptUntraced(listenFd, peerAddress);
    if (fd == -1) {
        // The caller tells a full descriptor table from a passing failure.
        const int err = errno;
        BV_TRACE(ZO_PRINTER_ERROR, "failed to accept connection from fd(%d)\n", listenFd);
        errno = err;
    }
    // The -2 case was traced where it arose, so it is merged into -1 without a second line.
    return fd < 0 ? -1 : fd;
}

int zoTcpAsyncFdConnect(uint32_t address, int port, int receiveBufferSize, int blocking,
                        int32_t *connectedNow)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "Failed to allocate socket\n");
        return -1;
    }
    // Set before connecting because the TCP window scale is settled in the handshake. A refusal is
    // ignored and leaves the default size.
    if (receiveBufferSize > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof(receiveBufferSize));
    }
    setNoDelay(fd);
    // A blocking caller is to wait inside connect, so its socket becomes non-blocking only after
    // the connection is made.
    if (!blocking && zoAsyncFdSetNonBlocking(fd) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR && blocking);
    int32_t now = 1;
    if (rc != 0) {
        const int err = errno;
        // An interrupted non-blocking connect carries on in the background just like EINPROGRESS.
        // Both return the descriptor with connectedNow at 0, and asyncFdSocketError gives the
        // outcome later.
        if (err == EINPROGRESS || (err == EINTR && !blocking)) {
            now = 0;
        } else {
            char text[INET_ADDRSTRLEN] = "";
            const in_addr a{htonl(address)};
            inet_ntop(AF_INET, &a, text, sizeof(text));
            BV_TRACE(ZO_PRINTER_INFO, "Failed to connect to %s:%d err:%d,%s\n", text, port, err,
                     strerror(err));
            close(fd);
            return -1;
        }
    }
    if (blocking && zoAsyncFdSetNonBlocking(fd) != 0) {
        close(fd);
        return -1;
    }
    if (connectedNow != nullptr) {
        *connectedNow = now;
    }
    return fd;
}

// Not repeated after EINTR: Linux has already released the number by then, and a second close
// could hit a descriptor another thread has just opened.
int asyncFdClose(int fd)
{
    return close(fd);
}

int zoTcpAsyncFdSetTxFlow(void)
{
    return -1;
}

int asyncFdLocalPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    // A socket of another family would fill this structure with a different layout, so its port
    // field is not used. After listening on port 0, this gives the port the kernel chose.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || addr.sin_family != AF_INET) {
        return 0;
    }
    return ntohs(addr.sin_port);
}
