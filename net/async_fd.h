// Small socket operations of the TCP code: non-blocking listen, accept,
// connect and read. Descriptors are plain ints; IPv4 addresses are in host
// byte order.
#pragma once

#include <cstddef>
#include <cstdint>

// The byte count; -1 only when the read would block; 0 at end of stream and
// for any failure (traced). Interrupted reads are retried.
int asyncFdRead(int fd, void *buffer, size_t size);
// The same contract for writes: the byte count, -1 when it would block, and
// -2 for a failure (traced at debug level; the caller names it). Never
// raises SIGPIPE.
int asyncFdWrite(int fd, const void *buffer, size_t size);
int asyncFdSocketError(int fd);
int zoTcpAsyncFdListen(int port, int backlog, int receiveBufferSize);
// The IPv4 address (host order) later listeners bind; INADDR_ANY (0) until
// set. Process-wide: a daemon serving on one interface sets it once.
void zoTcpAsyncFdSetListenAddress(uint32_t address);
int zoTcpAsyncFdAccept(int listenFd, uint32_t *peerAddress);
// The same without the trace of a failed accept, for a caller that bounds
// how often it writes that line: -1 when accept failed (errno tells why),
// -2 when the connection could not be made non-blocking (traced, closed).
int zoTcpAsyncFdAcceptUntraced(int listenFd, uint32_t *peerAddress);
int zoTcpAsyncFdConnect(uint32_t address, int port, int receiveBufferSize, int blocking,
                        int32_t *connectedNow);
int zoAsyncFdSetNonBlocking(int fd);
int asyncFdClose(int fd);
int zoTcpAsyncFdSetTxFlow(void);
// The port a socket is bound to (host order), 0 when unknown.
int asyncFdLocalPort(int fd);
