// Host names, addresses and process utilities: name to IPv4 address and
// back, protocol lookup, host and domain names, the process's ids, signals,
// the environment, the directory of a command and a probe of the largest
// receive buffer a raw ICMP socket takes.
//
// IPv4 addresses are 32-bit values in network byte order, as inet_addr gives
// them. Failures are traced at error level under the sys module's level word.
#pragma once

#include <netdb.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A protocol entry with room for the strings it points to.
struct ZoProto {
    struct protoent entry;
    char strings[1024];
};

// A null name stands for the host's own name; a dotted address is taken as
// it is (except 255.255.255.255, which goes to the resolver). zoNameToAddr
// is not thread-safe; zoNameToAddr_r is.
int zoNameToAddr(const char *name, uint32_t *address);
int zoNameToAddr_r(const char *name, uint32_t *address);
// resolve 1: the host name of the address; otherwise its dotted text. The
// buffer always ends in a NUL, the text cut to size - 1 characters.
int zoAddrToName(uint32_t address, char *buffer, size_t size, int resolve);
// The dotted text in a buffer of the calling thread, or "-.-.-.-".
const char *zoAddrToStr(uint32_t address);
ZoProto *zoGetProtoByName(const char *name);
int zoProtoDestruct(ZoProto *proto);
int zoGetHostName(char *buffer, size_t size);
int zoGetDomainName(char *buffer, size_t size);
// The largest SO_RCVBUF, doubling from 1024, that a raw ICMP socket really
// keeps (read back after each setting: the kernel clamps silently); 0 when
// not even 1024 is kept, -1 when the socket cannot be opened (it needs
// CAP_NET_RAW).
int zoGetMaxICMPRecvBufSize(void);
uid_t zoGetEffectiveUserId(void);
int zoGetPid(pid_t *pid);
int zoKill(pid_t pid, int signal);
char *zoGetenv(const char *name);
// putenv: the text becomes part of the environment and must stay alive.
int zoSetenv(char *nameEqualsValue);
int zoSysTestIsComboBox(void);
int zoSysGetComboBoxVin(void);
// The absolute directory holding the command: for a path, its directory
// part resolved without changing the working directory; for a bare name,
// where /usr/bin/which finds it. The buffer or NULL; failures are written to
// stdout.
char *zoGetCmdBaseDir(const char *command, char *buffer, size_t size);
