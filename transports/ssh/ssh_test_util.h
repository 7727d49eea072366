// Test and benchmark support for the SSH client: a real OpenSSH sshd run in
// inetd mode on one end of a socket pair, with throwaway keys and
// configuration in a fresh directory, and a driver that takes a session
// through the steps an SSH device plug takes, waiting on the socket with a
// deadline instead of sleeping.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <malloc.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#define KVX_SSH_TEST_SANITIZER_HEAP 1
#endif

#include "foundation/base/memory.h"
#include "transports/ssh/ssh_api.h"
#include "transports/ssh/ssh_channel.h"
#include "transports/ssh/ssh_kex.h"
#include "transports/ssh/ssh_session.h"
#include "transports/ssh/ssh_userauth.h"

namespace sshtest {

// Bytes the process's allocator holds for live allocations right now, as
// the allocator itself counts them (freed memory a sanitizer keeps in
// quarantine is not counted, unlike the resident set).
inline size_t liveHeapBytes()
{
#ifdef KVX_SSH_TEST_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// The resident set of the process in bytes, from /proc/self/status.
inline size_t residentBytes()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return static_cast<size_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;
        }
    }
    return 0;
}

inline const char *sshdPath()
{
    return "/usr/sbin/sshd";
}

inline bool haveSshd()
{
    return access(sshdPath(), X_OK) == 0 && access("/usr/bin/ssh-keygen", X_OK) == 0;
}

inline bool run(const std::string &command)
{
    return std::system(command.c_str()) == 0;
}

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string firstLine(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

inline std::string hmacHex(const std::string &key, const std::string &text)
{
    unsigned char digest[20];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest, &length);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; i++) {
        snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// The connection-info header a device sends before its identification line.
inline std::string connInfoHeader(const std::string &hostKey, const std::string &otp = "otp-1")
{
    return "MSG-ID: 17\r\nMSG-VER: 1\r\nDEVICE-ID: DEV001-test\r\nHOST-KEY: " + hostKey +
           "\r\nHMAC: " + hmacHex(otp, hostKey) + "\r\n\r\n";
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kvxssh.XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
        chmod(path_.c_str(), 0755);
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Keys and configuration of one sshd, made once and shared by every run.
class SshdSetup {
public:
    bool make()
    {
        const std::string d = dir_.path();
        const std::string q = " -q -N '' -m PEM -f ";
        if (!run("ssh-keygen -t rsa -b 2048" + q + d + "/host_rsa") ||
            !run("ssh-keygen -t dsa" + q + d + "/host_dsa") ||
            !run("ssh-keygen -t rsa -b 2048" + q + d + "/client_rsa")) {
            return false;
        }
        run("cp " + d + "/client_rsa.pub " + d + "/authorized_keys");
        chmod((d + "/client_rsa").c_str(), 0600);
        if (geteuid() == 0) {
            // Privilege separation of a root sshd needs its empty directory.
            mkdir("/run/sshd", 0755);
        }
        std::ofstream cfg(d + "/sshd_config");
        cfg << "HostKey " << d << "/host_rsa\n"
            << "HostKey " << d << "/host_dsa\n"
            << "PidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin yes\n"
            << "AuthorizedKeysFile " << d << "/authorized_keys\n"
            << "PasswordAuthentication yes\nPubkeyAuthentication yes\n"
            << "PubkeyAcceptedAlgorithms +ssh-rsa,ssh-dss\n"
            << "HostKeyAlgorithms ssh-rsa,ssh-dss\n"
            << "KexAlgorithms diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1,"
               "diffie-hellman-group1-sha1\n"
            << "Ciphers aes256-cbc,aes192-cbc,aes128-cbc,3des-cbc\n"
            << "MACs hmac-sha1,hmac-sha1-96\n"
            << "LogLevel VERBOSE\n";
        return cfg.good();
    }
    std::string path(const std::string &name) const { return dir_ / name; }
    std::string hostKeyText(const std::string &kind) const
    {
        return firstLine(slurp(path("host_" + kind + ".pub")));
    }
    static std::string userName()
    {
        const passwd *pw = getpwuid(geteuid());
        return pw != nullptr ? pw->pw_name : "root";
    }

private:
    TempDir dir_;
};

// A connected pair of TCP sockets over loopback: sv[0] the accepted end.
// Unlike a socket pair, the end of one side reaches the other as a FIN.
inline bool loopbackTcpPair(int sv[2])
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = l >= 0 && bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
              listen(l, 1) == 0 && getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    sv[0] = sv[1] = -1;
    if (ok) {
        sv[1] = socket(AF_INET, SOCK_STREAM, 0);
        ok = sv[1] >= 0 && connect(sv[1], reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }
    if (ok) {
        sv[0] = accept(l, nullptr, nullptr);
        ok = sv[0] >= 0;
    }
    if (l >= 0) {
        close(l);
    }
    if (!ok) {
        for (int i = 0; i < 2; i++) {
            if (sv[i] >= 0) {
                close(sv[i]);
            }
        }
    }
    return ok;
}

// One sshd -i on the far end of a socket pair (or, with tcp set, of a
// loopback TCP connection). The device's header is written to the pair
// before sshd starts, as a device writes it first.
class SshdPeer {
public:
    ~SshdPeer() { stop(); }

    bool tcp = false;

    // Returns our end of the connection, or -1.
    int start(const SshdSetup &setup, const std::string &header,
              const std::vector<std::string> &options)
    {
        int sv[2];
        if (tcp ? !loopbackTcpPair(sv) : socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            return -1;
        }
        if (!header.empty() && write(sv[1], header.data(), header.size()) !=
                                   static_cast<ssize_t>(header.size())) {
            return -1;
        }
        std::vector<std::string> args = {sshdPath(), "-i", "-f", setup.path("sshd_config"),
                                         "-E", setup.path("sshd.log")};
        for (const std::string &o : options) {
            args.push_back("-o");
            args.push_back(o);
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(sv[1], 0);
            dup2(sv[1], 1);
            close(sv[0]);
            close(sv[1]);
            std::vector<char *> argv;
            for (std::string &a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(sv[1]);
        fd_ = sv[0];
        return pid_ > 0 ? fd_ : -1;
    }
    void stop()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        if (pid_ > 0) {
            // Closing our end makes sshd exit; a stuck one is ended.
            int status = 0;
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; i++) {
                poll(nullptr, 0, 10);
                if (i == 199) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                }
            }
            pid_ = -1;
        }
    }
    int fd() const { return fd_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// Drives one client session the way the SSH device plug does: one step per
// readable event, waiting with a deadline.
class Driver {
public:
    explicit Driver(int fd) : session_(sshApiInit(this))
    {
        sshApiConfig(session_, fd);
        sshApiRegisterSetLogCB(session_, [](void *owner, const char *text, int level) {
            static_cast<Driver *>(owner)->log.push_back(std::to_string(level) + " " + text);
        });
        sshApiRegisterDisconnectCB(session_, [](void *owner, uint32_t reason) {
            static_cast<Driver *>(owner)->disconnectReason = static_cast<int>(reason);
        });
        sshApiRegisterSetFlowCB(session_, [](void *owner, uint32_t channel, int on) {
            static_cast<Driver *>(owner)->flow.push_back({channel, on});
        });
        fd_ = fd;
    }
    ~Driver() { sshApiClean(session_); }
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    SshApiSession *session() const { return session_; }

    // Waits until the socket is readable (flushing queued output on the
    // way); false after the deadline.
    bool waitReadable(int ms = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (sshApiOutputPending(session_) != 0) {
                p.events |= POLLOUT;
            }
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count());
            if (left <= 0 || poll(&p, 1, left) < 0) {
                return false;
            }
            if ((p.revents & POLLOUT) != 0 && sshApiFlushOutput(session_) < 0) {
                return false;
            }
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                return true;
            }
        }
    }

    // Repeats a step until it gives a non-zero result.
    int step(const std::function<int()> &fn, int ms = 10000)
    {
        for (;;) {
            const int rc = fn();
            if (rc != 0) {
                return rc;
            }
            if (!waitReadable(ms)) {
                return 0;
            }
        }
    }

    // Header, identification lines and the whole key exchange; the host key
    // text is the one the device check accepted. 1 on success.
    int handshake(const std::string &hostKey)
    {
        uint8_t buffer[4096];
        size_t length = 0;
        int phase = -1;
        const int info = step([&] {
            return sshApiDevConnInfo(session_, buffer, &length, sizeof(buffer), &phase);
        });
        if (info != 1) {
            return -10;
        }
        headerLength = length;
        headerPhase = phase;
        if (phase != SSHAPI_CONNINFO_WHOLE_BANNER &&
            step([&] { return sshApiBannerReceive(session_); }) != 1) {
            return -11;
        }
        if (sshApiHostKeyInit(session_, hostKey.c_str()) != 0) {
            return -12;
        }
        if (sshApiBannerSend(session_) != 0 || sshApiKexInitSend(session_, 0) != 0) {
            return -13;
        }
        return keyExchange();
    }

    int keyExchange()
    {
        int phase = 0;
        if (step([&] { return sshApiKexInitRecv(session_); }) != 1 ||
            sshApiKexExchangeSend(session_, &phase) != 0) {
            return -14;
        }
        if (phase == 2) {
            if (step([&] { return sshApiKexGexRecv(session_); }) != 1 ||
                sshApiKexExchangeSend(session_, &phase) != 0 ||
                step([&] { return sshApiKexGexInitRecv(session_); }) != 1) {
                return -15;
            }
        } else if (step([&] { return sshApiKexDHInitRecv(session_); }) != 1) {
            return -16;
        }
        if (sshApiKexExchangeSend(session_, &phase) != 0 || phase != 4) {
            return -17;
        }
        return step([&] { return sshApiKexNewRecv(session_); });
    }

    // Service request and the public-key login with the key files given.
    int publicKeyLogin(const std::string &user, const std::string &pub,
                       const std::string &priv)
    {
        int phase = SSHAPI_AUTH_WAIT_SERVICE;
        if (sshApiServiceReq(session_, "ssh-userauth") != 0 ||
            step([&] { return sshApiUserAuthRev(session_, &phase); }) != 1 ||
            phase != SSHAPI_AUTH_WAIT_ANSWER) {
            return -20;
        }
        SshApiPublicKeyContext ctx{};
        int rc = sshapi_userauth_publickey_fromfile_step1(session_, user.data(), user.size(),
                                                          pub.c_str(), nullptr, &ctx);
        // The server's PK_OK shares its number with the change request.
        if (rc == 0 && step([&] { return sshApiUserAuthRev(session_, &phase); }) == 1 &&
            phase == SSHAPI_AUTH_CHANGE_REQUESTED) {
            phase = SSHAPI_AUTH_WAIT_ANSWER;
            rc = sshapi_userauth_publickey_fromfile_step2(session_, nullptr, nullptr,
                                                          priv.c_str(), nullptr, &ctx);
        } else {
            rc = -21;
        }
        sshapiPublicKeyContextFree(&ctx);
        if (rc != 0) {
            return rc;
        }
        step([&] { return sshApiUserAuthRev(session_, &phase); });
        return phase == SSHAPI_AUTH_DONE ? 1 : -22;
    }

    // Service request and password login, answering a change request with
    // the same password. 1 on success.
    int passwordLogin(const std::string &user, const std::string &password)
    {
        int phase = SSHAPI_AUTH_WAIT_SERVICE;
        if (sshApiServiceReq(session_, "ssh-userauth") != 0 ||
            step([&] { return sshApiUserAuthRev(session_, &phase); }) != 1) {
            return -30;
        }
        if (sshApiUserAuthPwd(session_, user.data(), user.size(), password.data(),
                              password.size(), SSHAPI_AUTH_PASSWORD) != 0) {
            return -31;
        }
        for (;;) {
            const int rc = step([&] { return sshApiUserAuthRev(session_, &phase); });
            if (rc < 0 || phase == SSHAPI_AUTH_FAILED) {
                return -32;
            }
            if (rc == 0) {
                return -33;
            }
            if (phase == SSHAPI_AUTH_DONE) {
                return 1;
            }
            if (phase == SSHAPI_AUTH_CHANGE_REQUESTED) {
                phase = SSHAPI_AUTH_WAIT_ANSWER;
                if (sshApiUserAuthPwd(session_, user.data(), user.size(), password.data(),
                                      password.size(), SSHAPI_AUTH_PASSWORD_CHANGE) != 0) {
                    return -34;
                }
            }
        }
    }

    struct Event {
        uint32_t channel;
        int event;
        int status;
    };
    // Runs the connection driver until it produces an event.
    int nextEvent(Event *e, int ms = 10000)
    {
        return step([&] { return sshApiConnectionRev(session_, &e->channel, &e->event, &e->status); },
                    ms);
    }

    std::vector<std::string> log;
    std::vector<std::pair<uint32_t, int>> flow;
    int disconnectReason = -1;
    size_t headerLength = 0;
    int headerPhase = -1;

private:
    SshApiSession *session_;
    int fd_;
};

#ifdef KVX_SSH_SOURCE_DIR
// Starts the scripted paramiko device (ssh_scripted_peer.py) on a new socket
// pair, the device's header written to it first; our end, or -1. The
// device's process id goes to *pid.
inline int startScriptedPeer(const std::string &header, const std::string &keyFile,
                             const std::string &scenario, const std::string &password, pid_t *pid)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return -1;
    }
    if (write(sv[1], header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
        close(sv[0]);
        close(sv[1]);
        return -1;
    }
    *pid = fork();
    if (*pid == 0) {
        close(sv[0]);
        const char *python = "/usr/bin/python3";
        const std::string script = std::string(KVX_SSH_SOURCE_DIR) + "/ssh_scripted_peer.py";
        const std::string fd = std::to_string(sv[1]);
        execl(python, python, script.c_str(), fd.c_str(), keyFile.c_str(), scenario.c_str(),
              password.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(sv[1]);
    return sv[0];
}
#endif

// Runs the connection driver until every byte sent on the channel came
// back, delivering data upward and crediting the window as the plug does.
inline std::string echo(Driver &d, uint32_t channel, const std::string &data)
{
    const int32_t headroom = SSHAPI_CHANNEL_DATA_HEADER;
    const int32_t size = static_cast<int32_t>(data.size()) + headroom;
    auto *buffer = static_cast<uint8_t *>(bvMalloc(static_cast<size_t>(size)));
    memcpy(buffer + headroom, data.data(), data.size());
    std::string got;
    if (sshApiSendData(d.session(), channel, buffer, headroom, size - headroom, size) < 0) {
        bvFree(buffer);
        return got;
    }
    while (got.size() < data.size()) {
        Driver::Event e{};
        const int rc = d.nextEvent(&e);
        if (rc <= 0) {
            break;
        }
        if (e.event != SSHAPI_EVENT_DATA) {
            continue;
        }
        uint8_t *b = nullptr;
        int32_t start = 0;
        int32_t end = 0;
        int32_t bsize = 0;
        while (sshApiGetDataFromChannel(d.session(), channel, &b, &start, &end, &bsize) == 1) {
            got.append(reinterpret_cast<char *>(b) + start, static_cast<size_t>(end - start));
            bvFree(b);
            sshApiAdjustChannelWindow(d.session(), channel, static_cast<uint32_t>(end - start));
        }
    }
    // The caller's buffer is ours again once the channel holds none of it
    // (a leak report otherwise shows the fault).
    if (sshApiChannelQueuedBytes(d.session(), channel) == 0) {
        bvFree(buffer);
    }
    return got;
}

} // namespace sshtest
