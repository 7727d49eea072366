// A small daemon for the process-frame tests: it starts like a server of the
// suite (base directory, error-log printer, printer settings from
// var/kvxSvr.cfg, module inits) and then does what its first argument asks.
//
//   modules   start and stop three dummy modules on top of sys, algs, ds
//   failstart a dummy module whose start-up fails
//   signals   print "ready" and wait for signals (SIGINT ends it); a line on
//             stdin starts a close watch on the process-alive flag
//   log N     write N trace lines, then stop in order
//   watchdog  hold a mutex across 21 watchdog rounds
//   serve P D take TCP port P on 127.0.0.1, D microseconds after the module
//             inits, as a server takes its port after its start-up: a taken
//             port stops it (status 1, pid file given up as the server does);
//             else it prints "serving" and stops in order on SIGTERM
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/error_log.h"
#include "foundation/sys/foundation_modules.h"
#include "foundation/sys/module_link.h"
#include "foundation/sys/printer_settings.h"
#include "foundation/sys/process_frame.h"
#include "foundation/sys/process_state.h"
#include "foundation/sys/zo_mutex.h"
#include "foundation/sys/zo_time.h"

namespace {

ZoLevelWord dummyLevel{ZO_PRINTER_INFO};
bool failAlpha = false;

int alphaStartup(char **)
{
    ZO_TRACE(dummyLevel, ZO_PRINTER_INFO, "alphaStartup\n");
    return failAlpha ? -1 : 0;
}
int betaStartup(char **)
{
    ZO_TRACE(dummyLevel, ZO_PRINTER_INFO, "betaStartup\n");
    return 0;
}
int gammaStartup(char **)
{
    ZO_TRACE(dummyLevel, ZO_PRINTER_INFO, "gammaStartup\n");
    return 0;
}
int alphaShutdown()
{
    ZO_TRACE(dummyLevel, ZO_PRINTER_INFO, "alphaShutdown\n");
    return 0;
}
int betaShutdown()
{
    ZO_TRACE(dummyLevel, ZO_PRINTER_INFO, "betaShutdown\n");
    return 0;
}
int gammaShutdown()
{
    ZO_TRACE(dummyLevel, ZO_PRINTER_INFO, "gammaShutdown\n");
    return 0;
}

int alphaInit(char **argv);
int alphaExit();
int betaInit(char **argv);
int betaExit();

const ZoModuleDependency alphaDeps[] = {{"sys", sysLinkSupport_init, sysLinkSupport_exit}};
const ZoModuleDependency betaDeps[] = {{"alpha", alphaInit, alphaExit},
                                       {"ds", dsLinkSupport_init, dsLinkSupport_exit}};
const ZoModuleDependency gammaDeps[] = {{"beta", betaInit, betaExit},
                                        {"alpha", alphaInit, alphaExit}};
ZoModule alpha = {"alpha", &dummyLevel, alphaDeps, 1, alphaStartup, alphaShutdown, 0};
ZoModule beta = {"beta", &dummyLevel, betaDeps, 2, betaStartup, betaShutdown, 0};
ZoModule gamma = {"gamma", &dummyLevel, gammaDeps, 2, gammaStartup, gammaShutdown, 0};

int alphaInit(char **argv)
{
    return zoModuleLinkInit(&alpha, argv);
}
int alphaExit()
{
    return zoModuleLinkExit(&alpha);
}
int betaInit(char **argv)
{
    return zoModuleLinkInit(&beta, argv);
}
int betaExit()
{
    return zoModuleLinkExit(&beta);
}

[[noreturn]] void stopPrinterAndExit()
{
    bvPrinterShutdown();
    zoExit(0);
}

[[noreturn]] void orderlyExit()
{
    ZO_TRACE(kvxAdapaterServerLinkSupport_level, ZO_PRINTER_NOTICE,
             "Shutting down kvxAdapaterServer\n");
    dsLinkSupport_exit();
    algsLinkSupport_exit();
    sysLinkSupport_exit();
    bvPrinterShutdown();
    zoExit(0);
}

// Binds and listens on the loopback port; false when it is taken.
bool takePort(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
           listen(fd, 1) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    // SIGTERM is taken by the main thread alone (sigwait), so it is blocked
    // before the frame makes any thread.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (strcmp(mode, "serve") == 0) {
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
    }
    zoSetBaseDir(ZO_APP_ERROR_LOG_PRINTER | 0x8);
    if ((zoGetAppType() & ZO_APP_ERROR_LOG_PRINTER) && getenv("__GDB__") == nullptr) {
        bvPrinterStartup(&daemonPrinterFuncs);
    } else {
        bvPrinterStartup(&cliPrinterFuncs);
    }
    zoPrinterParseEnvVars();
    char cfg[512];
    snprintf(cfg, sizeof(cfg), "%s/var/kvxSvr.cfg", zoGetBaseDir());
    zoPrinterParseCfg(cfg, "kvxSvrManager");

    failAlpha = strcmp(mode, "failstart") == 0;
    if (strcmp(mode, "modules") == 0 || failAlpha) {
        // gamma needs beta and alpha, beta needs alpha and ds, alpha needs
        // sys: sys and alpha start first, whoever asks first.
        zoModuleLinkInit(&gamma, argv);
        betaInit(argv);
        zoModuleLinkExit(&gamma);
        betaExit();
        stopPrinterAndExit();
    }
    sysLinkSupport_init(argv);
    algsLinkSupport_init(argv);
    dsLinkSupport_init(argv);

    if (strcmp(mode, "signals") == 0) {
        zoEnableInstantExit(1);
        printf("ready\n");
        fflush(stdout);
        // It waits (without using the processor) until the test writes a
        // line, answers "watching", and then keeps a close watch on the
        // flag, as a busy server loop does: the signal must end the process
        // before any thread can see the flag cleared. The close watch lasts
        // only from the test's word to its SIGINT (ten seconds at most);
        // the end of the test's pipe ends the wait.
        struct pollfd word = {STDIN_FILENO, POLLIN, 0};
        char line[16];
        if (poll(&word, 1, 120 * 1000) != 1 || read(STDIN_FILENO, line, sizeof(line)) <= 0) {
            return 3; // no word within two minutes
        }
        printf("watching\n");
        fflush(stdout);
        const time_t end = time(nullptr) + 10;
        while (zoProcessIsAlive() && time(nullptr) < end) {
            sched_yield();
        }
        return 3; // no SIGINT within two minutes
    }
    if (strcmp(mode, "serve") == 0 && argc > 3) {
        usleep(static_cast<useconds_t>(atoi(argv[3])));
        if (!takePort(atoi(argv[2]))) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                     "Cannot listen for incoming connections on port %s\n", argv[2]);
            sysShutdown();
            bvPrinterShutdown();
            exit(1);
        }
        printf("serving\n");
        fflush(stdout);
        int signal = 0;
        while (sigwait(&term, &signal) != 0) {
        }
        orderlyExit();
    }
    if (strcmp(mode, "log") == 0) {
        const int lines = argc > 2 ? atoi(argv[2]) : 1;
        for (int i = 0; i < lines; i++) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_WARN, "line %d of %d\n", i + 1, lines);
        }
        orderlyExit();
    }
    if (strcmp(mode, "watchdog") == 0) {
        ZoMutex *mutex = zoMutexConstruct();
        zoMutexLock(mutex);
        ZoMutex *found = nullptr;
        for (int round = 1; round <= 21; round++) {
            zoMutexSuperWatchdogPoll(&found);
            printf("round %d %s\n", round, found == mutex ? "reported" : "quiet");
        }
        zoMutexUnlock(mutex);
        zoMutexDestruct(mutex);
        orderlyExit();
    }
    return 2;
}
