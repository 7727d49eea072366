// kvxConsole: a command-line client of the device server's consoles. Sends
// each line of standard input as one frame after the console's PET and
// prints the answers until the console's prompt comes back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "tools/cli/cli_args.h"

namespace {

// One of these two values is the payload of the first frame and selects the console for the whole
// connection.
constexpr uint32_t kDebugPet = 0x84000e00;
constexpr uint32_t kUtilPet = 0x84000f00;
constexpr int kAnswerTimeoutMs = 15000;
// A console answers in pieces of a few KiB; a frame announced longer than
// this is no console's answer, and is not waited for.
constexpr uint32_t kAnswerFrameMax = 1024 * 1024;

// Shifts put the highest byte first whatever the host's byte order: 0x84000e00 becomes 84 00 0e
// 00.
std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

// send may accept only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
// closed connection into a false result instead of a SIGPIPE that would end the program.
bool sendAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool sendFrame(int fd, const std::string &payload)
{
    // The length counts the payload without its own four bytes: the PET frame is 00 00 00 04
    // followed by the PET.
    return sendAll(fd, be32(static_cast<uint32_t>(payload.size())) + payload);
}

// A console's prompt is a frame of its own: one word ending in '>'.
bool isPrompt(const std::string &frame)
{
    // The blank and newline tests keep answer text that happens to end in '>' from passing as a
    // prompt: "dbg>" is one, "a b>" is not.
    return !frame.empty() && frame.back() == '>' && frame.find('\n') == std::string::npos &&
           frame.find(' ') == std::string::npos;
}

// "quit really" (or "quit dammit") ends the server: its close is the answer.
bool asksToQuit(const std::string &line)
{
    // Extraction skips blanks and leaves how empty when there is no second word, so a bare "quit"
    // gives false. Words after the second are ignored.
    std::istringstream words(line);
    std::string command;
    std::string how;
    words >> command >> how;
    return command == "quit" && (how == "really" || how == "dammit");
}

enum class Wait { Prompt, Closed, Timeout, TooLong };

// Prints frames until a prompt, the server closing, the time running out,
// or a frame announced longer than kAnswerFrameMax (its length in tooLong).
Wait printAnswers(int fd, std::string &pending, int timeoutMs, uint32_t *tooLong)
{
    // Alternates between cutting whole frames out of pending and waiting for more bytes. pending
    // belongs to the caller because one recv may bring bytes beyond the prompt, and those must be
    // kept for the next call.
    for (;;) {
        while (pending.size() >= 4) {
            // The casts to uint8_t stop sign extension: a byte of 0x84 held in a signed char would
            // otherwise spill ones into the higher bytes of the length.
            const uint32_t len = (static_cast<uint8_t>(pending[0]) << 24) |
                                 (static_cast<uint8_t>(pending[1]) << 16) |
                                 (static_cast<uint8_t>(pending[2]) << 8) |
                                 static_cast<uint8_t>(pending[3]);
            if (len > kAnswerFrameMax) {
                fflush(stdout);
                *tooLong = len;
                return Wait::TooLong;
            }
            // Cannot wrap, since the loop guarantees four bytes. With 10 bytes pending and a
            // length of 8, only 6 of the payload are there, so it goes back to receiving until 12
            // have come.
            if (pending.size() - 4 < len) {
                break;
            }
            const std::string frame = pending.substr(4, len);
            pending.erase(0, 4 + static_cast<size_t>(len));
            // Written by length, so NUL bytes inside an answer do not cut it short.
            fwrite(frame.data(), 1, frame.size(), stdout);
            if (isPrompt(frame)) {
                fputc('\n', stdout);
                fflush(stdout);
                return Wait::Prompt;
            }
        }
        // Shows what has arrived before poll may block.
        fflush(stdout);
        pollfd p = {fd, POLLIN, 0};
        // The timeout starts afresh with each poll, so it limits the silence between pieces of an
        // answer.
        const int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return Wait::Timeout;
        }
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // Zero is an orderly close; a receive error such as a reset is reported as Closed too.
        if (n <= 0) {
            return Wait::Closed;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
}

void usage(FILE *out, const char *name)
{
    fprintf(out,
            "usage: %s [-h host] [-p port] [-u]\n"
            "  Sends each line of standard input to the device server's debug console\n"
            "  and prints the answers up to the console's prompt.\n"
            "  -h host  the server's IPv4 address (default 127.0.0.1)\n"
            "  -p port  a port the server listens on, 1-65535 (default 7800)\n"
            "  -u       the utility console instead of the debug console\n"
            "  --help   this text\n"
            "Status: 0 every line answered (or the server closed after \"quit really\"),\n"
            "1 no connection, the connection closed before a line was answered, no prompt\n"
            "within %d s or an answer frame over %u bytes, 2 bad arguments.\n",
            name, kAnswerTimeoutMs / 1000, kAnswerFrameMax);
}

} // namespace

// Checks all arguments before opening a socket, sends the PET once, then works in step: the next
// input line goes out only after the prompt for the previous one.
int main(int argc, char **argv)
{
    // Must come before getopt, which knows no long options here; "-h" cannot mean help because it
    // takes the host.
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        usage(stdout, argv[0]);
        return 0;
    }
    const char *host = "127.0.0.1";
    long port = 7800;
    uint32_t pet = kDebugPet;
    int opt;
    while ((opt = getopt(argc, argv, "h:p:u")) != -1) {
        switch (opt) {
        case 'h':
            host = optarg;
            break;
        case 'p': {
            unsigned long value = 0;
            // The parser caps the value at 65535 and refuses signs and trailing text such as
            // "78x"; zero passes it and is refused here.
            if (!cliargs::parseUnsigned(optarg, 10, 65535, &value) || value == 0) {
                fprintf(stderr, "kvxConsole: bad port %s\n", optarg);
                usage(stderr, argv[0]);
                return 2;
            }
            port = static_cast<long>(value);
            break;
        }
        case 'u':
            pet = kUtilPet;
            break;
        default:
            usage(stderr, argv[0]);
            return 2;
        }
    }
    if (optind != argc) {
        fprintf(stderr, "kvxConsole: unexpected argument %s\n", argv[optind]);
        usage(stderr, argv[0]);
        return 2;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes only a numeric IPv4 address, so a host name ends here with status 2.
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
        fprintf(stderr, "kvxConsole: bad IPv4 address %s\n", host);
        usage(stderr, argv[0]);
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        fprintf(stderr, "kvxConsole: cannot connect to %s:%ld: %s\n", host, port, strerror(errno));
        return 1;
    }
    // Turns off Nagle's delay, so each short command frame leaves at once.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (!sendFrame(fd, be32(pet))) {
        fprintf(stderr, "kvxConsole: connection lost\n");
        return 1;
    }
    std::string pending;
    // getline allocates this buffer, enlarges it as needed and reuses it for each line, so every
    // way out of the loop has to free it.
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) >= 0) {
        // Strips both kinds of line end, so input with CRLF sends the same command: "help\r\n"
        // shrinks from 6 bytes to 4.
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
            line[--length] = '\0';
        }
        // An empty line is skipped without sending a frame or waiting for a prompt.
        if (length == 0) {
            continue;
        }
        if (!sendFrame(fd, std::string(line, static_cast<size_t>(length)))) {
            fprintf(stderr, "kvxConsole: connection lost\n");
            free(line);
            return 1;
        }
        uint32_t tooLong = 0;
        const Wait w = printAnswers(fd, pending, kAnswerTimeoutMs, &tooLong);
        if (w == Wait::TooLong) {
            fprintf(stderr,
                    "kvxConsole: the server announced an answer of %u bytes, over the limit of "
                    "%u; giving up\n",
                    tooLong, kAnswerFrameMax);
            free(line);
            close(fd);
            return 1;
        }
        if (w == Wait::Closed) {
            // Copied first, because the line is still needed for the quit check and the message
            // after its buffer is freed.
            const std::string sent(line, static_cast<size_t>(length));
            free(line);
            close(fd);
            if (asksToQuit(sent)) {
                return 0;
            }
            // This line and any after it were not answered.
            fprintf(stderr, "kvxConsole: the server closed the connection before answering \"%s\"\n",
                    sent.c_str());
            return 1;
        }
        if (w == Wait::Timeout) {
            fprintf(stderr, "kvxConsole: no prompt within %d s\n", kAnswerTimeoutMs / 1000);
            free(line);
            close(fd);
            return 1;
        }
    }
    // Reached at the end of input with every sent line answered; empty input also ends here with
    // status 0.
    free(line);
    close(fd);
    return 0;
}
