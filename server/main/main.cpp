// The device server's process: module start-up, configuration, OpenSSL, the
// server itself and the main loop.
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/error_log.h"
#include "foundation/sys/printer_settings.h"
#include "foundation/sys/process_frame.h"
#include "foundation/sys/process_state.h"
#include "mechs/debug_console.h"
#include "mechs/handle_police.h"
#include "net/bv_io_sched.h"
#include "server/kvx_server.h"
#include "server/main/module_list.h"

#define MAIN_LOG(level, ...) ZO_TRACE(kvxAdapaterServerLinkSupport_level, level, __VA_ARGS__)

int zoStartup(int argc, char **argv, uint32_t appType);
int zoShutdown(void);

namespace {

// zoStartup() tests bit 0x2000000 of this value to choose where traces go: 0x2000008 & 0x2000000
// is nonzero, so they go to the error log unless __GDB__ is set.
constexpr uint32_t kAppType = 0x2000008;
constexpr const char *kReleaseText = "kvxAdapaterServer 1.0";
// Mixed into the pool beside /dev/urandom; not a secret.
constexpr char kSeedText[41] = "kvxAdapaterServer device link seed text.";

// At file scope because the signal and timer callbacks are handed no pointer to it. main() sets it
// before it installs either of them, so they need no null check.
BvIOSched *scheduler = nullptr;
// Bits of the mask that kvxServerEventLoop() returns, one for each way to stop, so that main()'s
// loop can tell them apart. Both are 0 until main() allocates them; a quit with 0 would match
// neither test there.
uint32_t serverQuitFlag = 0;
uint32_t terminateQuitFlag = 0;
std::atomic<int> terminateRequested{0};
EVP_PKEY *dhObject = nullptr;

void printUsage(const char *name)
{
    printf("Usage: %s [port | -v | -V | --help]\n"
           "  port    application TCP port (1-65535; default kvxSvr.korvanixPort, else 7800);\n"
           "          port 7800 is always listened on as well\n"
           "  -v      print the release and exit (status 777)\n"
           "  -V      list the modules and exit\n"
           "  --help  this text\n"
           "Environment:\n"
           "  BVROOT                   installation root (required to serve)\n"
           "  BV_PRINTER_LEVEL         trace levels, e.g. warn,session=debug (read before\n"
           "                           kvxSvr.cfg, whose printLevel wins)\n"
           "  M_MXFAST                 allocator fast-bin size (default 0)\n"
           "  __GDB__                  trace to standard error instead of the error log\n"
           "  LOG_RATE_PRINT_INTERVAL  seconds between the log recorder's rate lines (default\n"
           "                           none)\n"
           "  QRM_THR_STK_SIZE         stack size of the server's threads, in bytes\n"
           "  KVX_KEY_EXCHANGE_TICK_MS period of the key-exchange timer, in milliseconds\n"
           "                           (10-20000, default 20000; only shortens it)\n"
           "Files (under the working directory, the base directory):\n"
           "  var/kvxSvr.cfg   server settings, one \"name value\" per line:\n"
           "    kvxSvr.korvanixPort                application port when none is given\n"
           "    kvxSvr.listenAddress               IPv4 address of the listeners (default all)\n"
           "    kvxSvr.serverLinkAllowedAddresses  IPv4 addresses, comma-separated, admitted to\n"
           "                                       the local-only PETs besides the loopback\n"
           "    kvxDaemon.reconnectTimeout         session transport timeout, seconds\n"
           "    kvxDaemon.deviceHeartbeatTimeout   device link heartbeat, tenths of a second\n"
           "                                       (0: none)\n"
           "    kvxSvrManager.printLevel           trace levels (else default.printLevel)\n"
           "    kvxSvrManager.printProperties      error-log settings (else\n"
           "                                       default.printProperties)\n"
           "  var/devSvr.cfg   (0600) log recorder switches devSvrManager.qyv_correlation_enabled,\n"
           "                   devSvrManager.bypass_policylookup_enabled, and\n"
           "                   devSvrManager.log_ring_writer_uid (a further user whose log ring\n"
           "                   is accepted); client-role link keys clientId,\n"
           "                   clientOneTimePassword, ourRsaPrivateKey, theirRsaPublicKey\n"
           "  $BVROOT/DevSvr/var/update/qrm/logging/<family>/logging-field-mappings.xml\n"
           "                   syslog field mappings of families pelix-kb, urv-ta, urv-tc,\n"
           "                   pelix-ka and pelix (read whatever the working directory)\n"
           "  ../HaSvr/var/haStatus.txt  high-availability status (absent: no HA)\n"
           "  var/errorLog/    error log\n"
           "  var/pids/        pid file (in /tmp when the base directory is not DevSvr)\n"
           "Signals: SIGTERM stops in order (0); SIGINT, SIGHUP end at once (99).\n",
           name);
}

// Takes SIGUSR2, SIGHUP and SIGINT. Should zoInstantExitOption() return, the quit flag makes
// main()'s loop break, and the process ends without the module exits that a SIGTERM runs.
int serverExitSignalCallback(int)
{
    MAIN_LOG(ZO_PRINTER_NOTICE, "Received exit signal\n");
    zoInstantExitOption();
    bvIOSchedQuit(scheduler, serverQuitFlag);
    return 0;
}

void onTerminate(int)
{
    terminateRequested.store(1);
}

// The signal only records the request: the ordered stop runs on the I/O
// thread, which this timer wakes.
void terminateCheck(void *, uint32_t)
{
    if (terminateRequested.load() != 0) {
        bvIOSchedQuit(scheduler, terminateQuitFlag);
    }
}

// Serves both the SIGTERM path and the debug console. One pass of module exits leaves the sys
// module running, so sysShutdown() is called directly, and last. The result is that of the module
// exits alone.
int shutdownAndRemovePid(void)
{
    const int result = zoShutdown();
    sysShutdown();
    return result;
}

// The text goes to standard error as well, since the trace may be going to a file. It is an
// argument, not the format, because it can hold a path with a percent sign, and it must bring its
// own newline.
[[noreturn]] void startupFailure(const char *text)
{
    MAIN_LOG(ZO_PRINTER_ERROR, "%s", text);
    fputs(text, stderr);
    sysShutdown();
    exit(1);
}

bool startOpenSsl()
{
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) ==
        0) {
        MAIN_LOG(ZO_PRINTER_ERROR, "SSL_library_init() failed - OpenSSL initialization failed!\n");
        return false;
    }
    // OpenSSL seeds its generator from the system by itself; these two calls only add to it, so a
    // failed read does not stop the start-up. The length 40 leaves out the text's terminating
    // null.
    RAND_load_file("/dev/urandom", 1024);
    RAND_seed(kSeedText, 40);
    // A named group: OpenSSL 3 refuses to generate toy-sized parameters.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    const char *group = "ffdhe2048";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("group", const_cast<char *>(group), 0),
        OSSL_PARAM_construct_end()};
    // These calls report failure as 0 or as a negative value, hence the "<= 0". The chain stops at
    // the first failure; a null ctx also ends up in this branch, and EVP_PKEY_CTX_free() accepts
    // it.
    if (ctx == nullptr || EVP_PKEY_paramgen_init(ctx) <= 0 ||
        EVP_PKEY_CTX_set_params(ctx, params) <= 0 || EVP_PKEY_paramgen(ctx, &dhObject) <= 0) {
        EVP_PKEY_CTX_free(ctx);
        MAIN_LOG(ZO_PRINTER_ERROR, "DH_generate_parameters() failed\n");
        return false;
    }
    EVP_PKEY_CTX_free(ctx);
    MAIN_LOG(ZO_PRINTER_NOTICE, "Initialized OpenSSL library\n");
    return true;
}

// For the log only: a limit that cannot be read is reported and the start-up goes on. The casts
// make an unlimited value, RLIM_INFINITY, show as -1.
void logLimits()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        MAIN_LOG(ZO_PRINTER_NOTICE, "RLIMIT_NOFILE cur %d  max %d\n", static_cast<int>(limit.rlim_cur),
                 static_cast<int>(limit.rlim_max));
    } else {
        MAIN_LOG(ZO_PRINTER_ERROR, "Cannot get file number limit, errno (%d)\n", errno);
    }
    if (getrlimit(RLIMIT_CORE, &limit) == 0) {
        MAIN_LOG(ZO_PRINTER_NOTICE, "RLIMIT_CORE cur %d  max %d\n", static_cast<int>(limit.rlim_cur),
                 static_cast<int>(limit.rlim_max));
    } else {
        MAIN_LOG(ZO_PRINTER_ERROR, "Cannot get core limit, errno (%d)\n", errno);
    }
}

} // namespace

// Sets up the base directory, the printer and memory before kvxModulesInit(), whose 0 or -1 it
// returns. Informational and invalid arguments end the process before any of that is started. The
// switches count only as the sole argument: with a second one, "-v" is checked as a port.
int zoStartup(int argc, char **argv, uint32_t appType)
{
    // The informational arguments need no installation root.
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("%s (Build %s) \n", kReleaseText, "unknown");
        fflush(stdout);
        // Only the low 8 bits of an exit status reach a parent that waits for it: 777 is 3 * 256 +
        // 9, so a shell shows 9.
        exit(777);
    }
    if (argc == 2 && strcmp(argv[1], "-V") == 0) {
        printf("kvxAdapaterServer := \n");
        for (const ZoModuleDependency &module : kvxModuleList) {
            printf("  - %s := %s\n", module.name, "");
        }
        fflush(stdout);
        exit(0);
    }
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printUsage(argv[0]);
        fflush(stdout);
        exit(0);
    }
    if (argc > 1) {
        // The port text is kept in 6 characters: a longer argument is no
        // port, whatever its first 6 characters say.
        char cut[7] = {0};
        snprintf(cut, sizeof(cut), "%.6s", argv[1]);
        // A 7-character argument such as "7800123" would be cut to "780012", so the length test
        // refuses it first. "70000" is short enough and is left to kvxServerParsePort(), whose 0
        // is taken as no valid port.
        if (strlen(argv[1]) >= sizeof(cut) || kvxServerParsePort(cut) == 0) {
            fprintf(stderr, "Invalid application port '%s' (1-65535 expected)\n", argv[1]);
            exit(1);
        }
    }
    zoSetBaseDir(appType);
    const bool toFile = (appType & 0x2000000) != 0 && getenv("__GDB__") == nullptr;
    if ((appType & 0x2000000) != 0 && !toFile) {
        printf("\n\t__GDB__ env var disabling printing to file!!!\n");
    }
    // The printer has to be up, and the environment's trace levels read, before the first MAIN_LOG
    // below.
    bvPrinterStartup(toFile ? &daemonPrinterFuncs : &cliPrinterFuncs);
    bvMemoryStartup();
    zoPrinterParseEnvVars();
    MAIN_LOG(ZO_PRINTER_NOTICE, "Starting kvxAdapaterServer\n");
    return kvxModulesInit(argv);
}

// Undoes zoStartup() in reverse order. A failed module exit does not stop the teardown; it is kept
// and returned once memory and the printer are down.
int zoShutdown(void)
{
    MAIN_LOG(ZO_PRINTER_NOTICE, "Shutting down kvxAdapaterServer\n");
    const int result = kvxModulesExit();
    bvMemoryShutdown();
    bvPrinterShutdown();
    return result;
}

int main(int argc, char **argv)
{
    const char *fast = getenv("M_MXFAST");
    // An unset or non-numeric M_MXFAST gives 0, which turns the allocator's fast bins off. This is
    // set ahead of zoStartup() so that it already holds for the modules' allocations; a refusal is
    // only printed.
    const int fastValue = fast != nullptr ? atoi(fast) : 0;
#ifndef __SANITIZE_ADDRESS__
    // (The sanitizer's allocator has no fast bins to set.)
    if (mallopt(M_MXFAST, fastValue) == 0) {
        printf("mallopt(M_MXFAST, %d): FAILED\n", fastValue);
    }
#else
    (void)fastValue;
#endif
    // Whichever thread takes it only records it (async-signal-safe).
    struct sigaction term = {};
    // Installed before the modules start: a SIGTERM during the start-up is kept in the flag and
    // acted on once the timer runs, instead of killing the process halfway.
    term.sa_handler = onTerminate;
    sigemptyset(&term.sa_mask);
    sigaction(SIGTERM, &term, nullptr);

    if (zoStartup(argc, argv, kAppType) != 0) {
        startupFailure("zoStartup() failed\n");
    }
    zoDebugConsoleSetShutdownFunc(shutdownAndRemovePid);
    char path[128];
    snprintf(path, sizeof(path), "%s/var/kvxSvr.cfg", zoGetBaseDir());
    // An absent file means defaults; one that is there but cannot be read
    // would silently drop the operator's settings.
    if (access(path, F_OK) == 0) {
        FILE *probe = fopen(path, "r");
        char byte;
        // The number of bytes read does not matter, so an empty file passes. The read itself is
        // needed because fopen() can succeed on a directory, where fread() then sets the error
        // flag.
        const bool readable = probe != nullptr && (fread(&byte, 1, 1, probe), ferror(probe) == 0);
        if (probe != nullptr) {
            fclose(probe);
        }
        if (!readable) {
            char text[200];
            snprintf(text, sizeof(text), "Cannot read %s\n", path);
            startupFailure(text);
        }
    }
    // Has to come before the port text is stored below, which it would otherwise wipe. Without a
    // port argument that text stays empty.
    memset(&globalServerSettings, 0, sizeof(globalServerSettings));
    if (zoPrinterParseCfg(path, "kvxSvrManager") != 0) {
        MAIN_LOG(ZO_PRINTER_WARN,
                 "Debug trace level configuration defaults to settings in ENV.\n  Recommend "
                 "setting 'devDaemon.printLevel' in 'kvxSvr.cfg'.\n");
    }
    MAIN_LOG(ZO_PRINTER_NOTICE, "Starting KVX adapter server\n");
    if (argc > 1) {
        snprintf(globalServerSettings.portText, sizeof(globalServerSettings.portText), "%.6s",
                 argv[1]);
        MAIN_LOG(ZO_PRINTER_NOTICE, "Opening application port %s \n", globalServerSettings.portText);
    } else {
        MAIN_LOG(ZO_PRINTER_WARN, "Application port is not passed will start with default value "
                                  "configured in cfg file\n");
    }
    if (!startOpenSsl()) {
        startupFailure("devDaemontStartupOpenSSL() failed\n");
    }
    // The kernel now sends SIGHUP to this process when its parent ends, so the server does not
    // simply run on without it.
    prctl(PR_SET_PDEATHSIG, SIGHUP);
    logLimits();

    scheduler = bvIOSchedConstruct(50);
    int status = KVX_SERVER_NO_CORE;
    KvxServer *server = scheduler != nullptr ? kvxServerConstruct(scheduler, &status) : nullptr;
    if (server == nullptr) {
        MAIN_LOG(ZO_PRINTER_ERROR, "Cannot construct devServer\n");
        fprintf(stderr, "Cannot construct devServer\n");
        zoHandlePoliceCancel();
        sysShutdown();
        exit(1);
    }
    // Both flags are allocated before the timer and the signal callbacks are installed; a callback
    // that ran earlier would quit the loop with a flag of 0.
    serverQuitFlag = bvIOSchedAllocQuitFlag(scheduler);
    terminateQuitFlag = bvIOSchedAllocQuitFlag(scheduler);
    bvEventTimerStart(bvIOSchedTimerObj(scheduler), 250000, terminateCheck, nullptr, 0, 1);
    zoSignalUsr2(serverExitSignalCallback);
    zoSignalHup(serverExitSignalCallback);
    zoSignalInt(serverExitSignalCallback);
    zoEnableInstantExit(1);
    MAIN_LOG(ZO_PRINTER_NOTICE, "Processing...\n");

    while (zoProcessIsAlive()) {
        const uint32_t mask = kvxServerEventLoop(server);
        // Tested first, so the ordered stop wins when both flags are in the mask. It runs here,
        // after the event loop has returned, and not inside a callback the loop is still
        // executing.
        if ((mask & terminateQuitFlag) != 0) {
            MAIN_LOG(ZO_PRINTER_NOTICE, "Terminate requested, shutting down\n");
            shutdownAndRemovePid();
            zoExit(0);
        }
        if ((mask & serverQuitFlag) != 0) {
            break;
        }
    }
    // Reached through serverQuitFlag or once zoProcessIsAlive() turns false. The module exits are
    // not run on this way out; the police thread is cancelled before sysShutdown(), as in the
    // construction failure above.
    MAIN_LOG(ZO_PRINTER_NOTICE, "Shutting down device daemon\n");
    MAIN_LOG(ZO_PRINTER_NOTICE, "Stop police thread ...\n");
    zoHandlePoliceCancel();
    sysShutdown();
    exit(0);
}
