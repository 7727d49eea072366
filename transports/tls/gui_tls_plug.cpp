/*
 * Accepts sockets from the ICA registry, runs the server side of TLS on each one and then carries
 * records, framed by a 4-byte length, between the socket and the plug above. An accepted socket is
 * adopted by a new plug; when serverGen connects the far endpoint, the connect callback sets up
 * the select channel and timer and makes the first SSL_accept. After that the select handlers
 * drive the plug by its state: input runs through sslRead, processHeld and deliver, output through
 * dataXfer and writeStep. Teardown can happen deep inside many of these calls, so a caller must
 * not touch the plug after a result that allows for its destruction.
 */
#include "transports/tls/gui_tls_plug.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "net/async_fd.h"
#include "net/net_pack.h"
#include "net/net_plug_service.h"
#include "transports/tls/tls_service.h"

#define GUI_LOG(level, ...) ZO_TRACE(guitlsplugLinkSupport_level, level, __VA_ARGS__)

// Armed by guiTlsPlugStartup; sslConnect then puts the handshake timeout on the same timer.
BvEventTime guiTlsPlugStartupTimeout = 60000000;
// Started afresh by each sslConnect call, so it bounds the wait between two handshake attempts,
// not the handshake as a whole.
BvEventTime guiTlsPlugHandshakeTimeout = 180000000;

namespace {

constexpr size_t kFirstBufferSize = 1024;
// Has the same value as GUI_TLS_PLUG_CAUSE_REFUSED in gui_tls_listen.h; the two must change
// together.
constexpr uint8_t kCauseServerGenRefused = 99;
constexpr TlsPlugFraming kFraming{4, GUI_TLS_HEADROOM, 256, GUI_TLS_RECORD_MAX,
                                     GUI_TLS_WRITE_STEP};

// Turns a callback's opaque pointer into the plug, or null when the pointer is null or the magic
// differs. destruct clears the magic before it frees the plug, and callbacks treat null as a plug
// that is gone.
GuiTlsPlug *plugOf(void *opaque)
{
    auto *p = static_cast<GuiTlsPlug *>(opaque);
    return p != nullptr && p->magic == GUI_TLS_PLUG_MAGIC ? p : nullptr;
}

const TlsPlugTrace kTrace{&guitlsplugLinkSupport_level, "GUITLSPLUG: "};

void channelOp(GuiTlsPlug *p, int op)
{
    tlsPlugChannelOp(p->config.channel, op);
}

// ---- error reports ----

void printErrorsInQueue(void)
{
    // ERR_get_error removes the entry it returns, so the loop ends with this thread's OpenSSL
    // queue empty.
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof(text));
        GUI_LOG(ZO_PRINTER_ERROR, "guiTlsPrintErrosInQueue: %s\n", text);
    }
}

// Takes the code from SSL_get_error and the return value of the failed call. The code must be
// fetched before this runs, because SSL_get_error looks at the queue that is drained here.
void errorReport(int code, int result)
{
    tlsPlugDescribeError(kTrace, code, result);
    printErrorsInQueue();
}

// ---- teardown ----

// The plug no longer exists after this unless a call to the plug above is
// under way (re-entry); that call's code finishes the job when it returns.
void destruct(GuiTlsPlug *p, uint8_t cause)
{
    // Comes before the put-off check, so it happens at once even when the rest must wait, and it
    // runs again when the postponed teardown is carried out.
    tlsPlugDropUpper(p, cause);
    GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Destroying guiTlsPlug, cause=%u\n", cause);
    // True while a call to the plug above is still on the stack. The plug has to stay allocated
    // then, since upcall works with it after that call returns.
    if (tlsPlugPutOffTeardown(kTrace, p, cause)) {
        return;
    }
    tlsPlugFreeSession(p, true);
    // The channel goes before its descriptor is closed, so that the select
    // object never holds a closed (and maybe reused) descriptor.
    if (p->config.channel != nullptr) {
        GUI_LOG(ZO_PRINTER_DEBUG, "guiTlsPlugDestruct: destruct channel\n");
        bvSelectChannelDestruct(p->config.channel);
        p->config.channel = nullptr;
    }
    // 0 and -1 both count as no socket, as in setupChannel.
    if (p->config.socket > 0) {
        asyncFdClose(p->config.socket);
    }
    p->config.socket = -1;
    tlsPlugReleaseBuffers(p);
    tlsPlugDestructTimer(p);
    // The OpenSSL error queue belongs to the thread, not to the session: entries left here could
    // be taken for errors of the next connection served.
    ERR_clear_error();
    p->state = BV_GUITLS_PLUG_UNDEFINED_STATE;
    p->magic = 0;
    bvFree(p);
}

// Runs a call to the plug above with the re-entry guard. False when a
// teardown was asked for meanwhile and has now been carried out (with
// `cause`); the plug is then gone.
template <typename Call>
bool upcall(GuiTlsPlug *p, uint8_t cause, Call call)
{
    return tlsPlugGuarded(p, call, [p, cause] { destruct(p, cause); });
}

// Leaves the plug with an empty input buffer that has GUI_TLS_HEADROOM free in front. False means
// no buffer could be had, which callers answer by closing with NETPLUG_CAUSE_NO_BUFFER.
bool inputReset(GuiTlsPlug *p)
{
    return tlsPlugRestockInput(&p->input, GUI_TLS_HEADROOM, GUI_TLS_INPUT_SIZE);
}

// ---- handshake ----

int handshakeComplete(GuiTlsPlug *p)
{
    // Moves the plug to data transfer and announces it to the plug above. The result is 0 on
    // success and also after a teardown, so 0 does not prove that the plug still exists; the
    // callers return without touching it.
    if (p->state != BV_GUITLS_PLUG_HANDSHAKE_STATE) {
        GUI_LOG(ZO_PRINTER_ERROR, "guiTlsPlugSSLConnectComplete: Unexpected state of TLS plug\n");
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Destroying TLS plug after connect complete failed.\n");
        destruct(p, NETPLUG_CAUSE_PEER_CLOSED);
        return 0;
    }
    GUI_LOG(ZO_PRINTER_ERROR,
            "guiTlsPlugSSLConnectComplete: state = BV_GUITLS_PLUG_DATA_TRANSFER_STATE\n");
    // Set before the call up, because the plug above may send from inside that call and dataXfer
    // lets tlsPlugSendGate check for this state.
    p->state = BV_GUITLS_PLUG_DATA_TRANSFER_STATE;
    channelOp(p, BV_SELECT_READ_ON);
    channelOp(p, BV_SELECT_WRITE_OFF);
    GUI_LOG(ZO_PRINTER_NOTICE, "GUITLSPLUG: TLS session with %s uses %s %s\n", p->peerText,
            SSL_get_version(p->ssl), SSL_get_cipher_name(p->ssl));
    // The buffer goes up empty, with headroom only: its arrival is the signal that the session is
    // ready. The result starts out as an error, so a failed allocation takes the same path as a
    // refusal by the plug above.
    PlugBuff first{};
    int r = NETPLUG_SEND_ERROR;
    if (netPlugAllocBuff(&first, GUI_TLS_HEADROOM, kFirstBufferSize)) {
        // On false the plug is already freed, and only the local buffer is left to release.
        if (!upcall(p, NETPLUG_CAUSE_PEER_CLOSED,
                    [&] { r = p->upper != nullptr ? netPlugSendData(p->upper, &first) : 4; })) {
            netPlugReleaseBuff(&first);
            return 0;
        }
    }
    GUI_LOG(ZO_PRINTER_ERROR, r == 0 ? "guiTlsPlugBuildStacksReq: success\n"
                                     : "guiTlsPlugBuildStacksReq: failure\n");
    netPlugReleaseBuff(&first);
    if (r != NETPLUG_SEND_OK) {
        // The plug above has gone by itself; with the link cut, destruct does not address it
        // again.
        if (r == NETPLUG_SEND_DISCONNECTED) {
            p->upper = nullptr;
        }
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG(%s): failed to build upper level plugs.\n",
                p->peerText);
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Destroying TLS plug after connect complete failed.\n");
        destruct(p, NETPLUG_CAUSE_INCOMPLETE_WRITE);
        return 0;
    }
    // There is no timeout during data transfer. A timer event that still arrives in that state is
    // only logged by onTimer.
    if (p->timer != nullptr) {
        bvEventTimerStop(p->timer);
    }
    GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: GUI Server finished TLS Handshake with GUI Client and "
                              "is now in Data Transfer state.\n");
    p->failedAccepts = 0;
    GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: guiTlsPlugSSLConnect success\n");
    return 0;
}

// 0 done, 1 waiting, -1 failed (the plug may be gone).
int sslConnect(GuiTlsPlug *p)
{
    GUI_LOG(ZO_PRINTER_ERROR, "guiTlsPlugSSLConnect entry plug state = %d\n", p->state);
    // Runs on the first attempt only. Later events find the handshake state and go on with the
    // same session, which keeps the progress made so far.
    if (p->state == BV_GUITLS_PLUG_HANDSHAKE_START_STATE) {
        GuiTlsService *service = guiTlsPlugService();
        p->ssl = service->ctx != nullptr ? SSL_new(service->ctx) : nullptr;
        // A session that was made but could not be bound to the socket is left in the plug, where
        // destruct frees it.
        if (p->ssl == nullptr || SSL_set_fd(p->ssl, p->config.socket) != 1) {
            GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: SSL_new() failed\n");
            destruct(p, NETPLUG_CAUSE_PEER_CLOSED);
            GUI_LOG(ZO_PRINTER_INFO, "guiTlsPlugSSLConnect: exit failure\n");
            return -1;
        }
        SSL_set_accept_state(p->ssl);
        // Lets code that is given only the SSL object find the plug it belongs to.
        SSL_set_ex_data(p->ssl, service->exIndex, p);
        p->state = BV_GUITLS_PLUG_HANDSHAKE_STATE;
    }
    if (p->timer != nullptr) {
        bvEventTimerStop(p->timer);
        bvEventTimerSetDuration(p->timer, guiTlsPlugHandshakeTimeout);
        bvEventTimerActivate(p->timer);
    }
    // SSL_get_error also looks at the thread's error queue, so an old entry could turn a plain
    // wait into a fatal error. SSL_read and SSL_write get the same treatment below.
    ERR_clear_error();
    const int r = SSL_accept(p->ssl);
    // Read and cleared at once, so that only the first attempt, made inside the connect callback,
    // is treated specially.
    const bool inAccept = p->inAccept != 0;
    p->inAccept = 0;
    if (r == 1) {
        if (inAccept) {
            // Finished inside the acceptor's connect call, before it could
            // attach its handlers: hand up from the next write-ready event.
            channelOp(p, BV_SELECT_WRITE_ON);
            return 1;
        }
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: ---- guiTlsPlugSSLConnect succeded ----\n");
        return handshakeComplete(p);
    }
    // Must follow SSL_accept with no other OpenSSL call in between, since it judges the state
    // which that call left behind.
    const int code = SSL_get_error(p->ssl, r);
    switch (code) {
    case SSL_ERROR_WANT_READ:
        GUI_LOG(ZO_PRINTER_DEBUG, "GUITLSPLUG: \tSSL_ERROR_WANT_READ\n");
        // Write interest is already off here, switched off by the connect callback or the write
        // handler, so a merely writable socket does not keep waking a plug that waits for the
        // peer.
        channelOp(p, BV_SELECT_READ_ON);
        return 1;
    case SSL_ERROR_WANT_WRITE:
        GUI_LOG(ZO_PRINTER_DEBUG, "GUITLSPLUG: \tSSL_ERROR_WANT_WRITE\n");
        channelOp(p, BV_SELECT_WRITE_ON);
        return 1;
    // The handshake waits for a certificate callback, not for the socket, so neither read nor
    // write interest is changed.
    case SSL_ERROR_WANT_X509_LOOKUP:
        if (p->state == BV_GUITLS_PLUG_HANDSHAKE_STATE) {
            GUI_LOG(ZO_PRINTER_ERROR,
                    "GUITLSPLUG: ---- guiTlsPlugSSLConnect suspended waiting db response ----\n");
            return 1;
        }
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Unknow state of TLS plug.\n");
        GUI_LOG(ZO_PRINTER_INFO, "guiTlsPlugSSLConnect: exit failure\n");
        return -1;
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_ZERO_RETURN:
        // OpenSSL allows no further I/O on this session: another attempt
        // would only spin on a dead socket.
        GUI_LOG(ZO_PRINTER_ERROR, "SSL accept failure: error code = %d\n", code);
        errorReport(code, r);
        // Marked before destruct so that the mark is in place when the session is freed; OpenSSL
        // does not allow SSL_shutdown after a fatal error.
        p->sslFatal = 1;
        destruct(p, NETPLUG_CAUSE_PEER_CLOSED);
        GUI_LOG(ZO_PRINTER_INFO, "guiTlsPlugSSLConnect: exit failure\n");
        return -1;
    default:
        break;
    }
    // Reached only by codes not handled above. With a limit of 3, for example, the first two
    // failures leave the plug waiting for another event and the third destroys it. Both cases
    // return -1, so that value alone does not tell whether the plug is still there.
    p->failedAccepts++;
    if (p->failedAccepts == tlsPlugMaxAcceptAttempts) {
        GUI_LOG(ZO_PRINTER_ERROR, "SSL accept failed %d times. Aborting..\n", p->failedAccepts);
        printErrorsInQueue();
        destruct(p, NETPLUG_CAUSE_PEER_CLOSED);
    } else {
        GUI_LOG(ZO_PRINTER_ERROR, "SSL accept failure: error code = %d\n", code);
        errorReport(code, r);
        // The plug waits for its next event to try again; reading may still
        // be off from the accept phase.
        channelOp(p, BV_SELECT_READ_ON);
    }
    GUI_LOG(ZO_PRINTER_INFO, "guiTlsPlugSSLConnect: exit failure\n");
    return -1;
}

int handleHandshakeState(GuiTlsPlug *p)
{
    // The plug is not used after this call, whatever the result, as sslConnect may have destroyed
    // it.
    const int r = sslConnect(p);
    if (r == -1) {
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: guiTlsPlugHandleHandshakeState() failed\n");
    }
    return r;
}

// ---- reading ----

enum class Step { NeedMore, Stop, Gone };

// Delivers the complete record at the front of the input buffer. One the
// plug above cannot take yet stays there, framed and with the bytes behind
// it, for its flow-on.
Step deliver(GuiTlsPlug *p)
{
    // While the plug above takes no input the record stays where it is, and reading is off until
    // setFlow turns it on again.
    if (tlsPlugUpperHoldsInput(p)) {
        channelOp(p, BV_SELECT_READ_OFF);
        return Step::Stop;
    }
    uint8_t *const recordStart = p->input.dataStart;
    // The length in the header does not count the 4 header bytes. With recordLength 100 and 150
    // bytes held, recordEnd is 104 and the 46 bytes after it belong to what follows.
    const size_t recordEnd = static_cast<size_t>(p->recordLength) + 4;
    const size_t held = plugBuffDataLength(&p->input);
    PlugBuff excess{};
    // The plug above is handed the whole buffer and may keep it, so bytes behind this record are
    // first copied out. It then sees one record only, and the rest survives whatever it does with
    // the buffer.
    if (held > recordEnd) {
        const size_t extra = held - recordEnd;
        GUI_LOG(ZO_PRINTER_DEBUG, "GUITLSPLUG: Excess data in packet %d\n", static_cast<int>(extra));
        // Never smaller than the usual input buffer, because the excess buffer may become the
        // input buffer further down.
        const size_t size = extra + GUI_TLS_HEADROOM > GUI_TLS_INPUT_SIZE
                                ? extra + GUI_TLS_HEADROOM
                                : GUI_TLS_INPUT_SIZE;
        if (!netPlugAllocBuff(&excess, GUI_TLS_HEADROOM, size) ||
            !netPlugAppendBuff(&excess, p->input.dataStart + recordEnd, extra)) {
            netPlugReleaseBuff(&excess);
            GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Buffer expansion error\n");
            destruct(p, NETPLUG_CAUSE_NO_BUFFER);
            return Step::Gone;
        }
        p->input.dataEnd = p->input.dataStart + recordEnd;
        GUI_LOG(ZO_PRINTER_DEBUG, "GUITLSPLUG: Here is the excess %d\n", static_cast<int>(extra));
    }
    // Hides the header from the plug above without erasing it; recordStart still points to it in
    // case the record is refused.
    p->input.dataStart += 4;
    int r = NETPLUG_SEND_DISCONNECTED;
    if (!upcall(p, NETPLUG_CAUSE_PEER_CLOSED, [&] {
            r = p->upper != nullptr ? netPlugSendData(p->upper, &p->input)
                                    : NETPLUG_SEND_DISCONNECTED;
        })) {
        // The input buffer went with the plug, but the excess is held by this call alone.
        netPlugReleaseBuff(&excess);
        return Step::Gone;
    }
    if (r == NETPLUG_SEND_NONE && p->input.storage != PLUG_BUFF_UNDEFINED) {
        // Refused, and still the plug's: it goes up again at the flow-on,
        // with the bytes that came behind it. Nothing is lost, so nothing
        // is reported lost.
        channelOp(p, BV_SELECT_READ_OFF);
        // Both ends are set from the saved values, as the call up may have moved them. In the
        // example the buffer covers 104 bytes again, and the 46 set aside go behind them to give
        // the 150 held before. recordLength is left alone, so the record still counts as framed
        // for the next try.
        p->input.dataStart = recordStart;
        p->input.dataEnd = recordStart + recordEnd;
        const bool ok = excess.storage == PLUG_BUFF_UNDEFINED ||
                        netPlugAppendBuff(&p->input, excess.dataStart,
                                          plugBuffDataLength(&excess)) != 0;
        netPlugReleaseBuff(&excess);
        if (!ok) {
            GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Buffer expansion error\n");
            destruct(p, NETPLUG_CAUSE_NO_BUFFER);
            return Step::Gone;
        }
        return Step::Stop;
    }
    // Counts a record once it is no longer refused, so one that goes up twice because of a refusal
    // is counted once.
    tlsPlugCountRecord(p->recordsReceived);
    if (r == NETPLUG_SEND_DISCONNECTED) {
        netPlugReleaseBuff(&excess);
        p->upper = nullptr;
        destruct(p, NETPLUG_CAUSE_NORMAL);
        return Step::Gone;
    }
    tlsPlugInputHeldBack(kTrace, p->config.channel, r);
    // Otherwise the record is behind us: the next one starts in a fresh
    // (or the reused) buffer, never after the old one's bytes.
    p->recordLength = 0;
    bool ok;
    if (excess.storage != PLUG_BUFF_UNDEFINED) {
        netPlugReleaseBuff(&p->input);
        // The struct copy hands the storage over to the plug. The local excess must not be
        // released after this, or the input buffer would be lost with it.
        p->input = excess;
        ok = true;
    } else {
        ok = inputReset(p);
    }
    if (!ok) {
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Buffer expansion error\n");
        destruct(p, NETPLUG_CAUSE_NO_BUFFER);
        return Step::Gone;
    }
    // With any result other than NETPLUG_SEND_OK the record is used up all the same, but the loop
    // stops; setFlow gets input going again.
    return r == NETPLUG_SEND_OK ? Step::NeedMore : Step::Stop;
}

// Parses and delivers what the input buffer holds. `headerParsed` is set
// when a header was parsed and its record is still incomplete.
Step processHeld(GuiTlsPlug *p, bool *headerParsed)
{
    *headerParsed = false;
    for (;;) {
        // Zero lets the loop go on; another value is the cause with which the connection is
        // closed.
        if (const int cause = tlsPlugTakeHeader(kTrace, p, kFraming, p->config.socket,
                                                p->peerText, p->config.address)) {
            destruct(p, static_cast<uint8_t>(cause));
            return Step::Gone;
        }
        // A length of 0 stands for no header taken yet, so the caller must read more header bytes
        // first.
        if (p->recordLength == 0) {
            return Step::NeedMore;
        }
        if (plugBuffDataLength(&p->input) < static_cast<size_t>(p->recordLength) + 4) {
            *headerParsed = true;
            return Step::NeedMore;
        }
        // One complete record goes up per turn, and the loop looks at the buffer again, since
        // deliver may have left further bytes in it.
        const Step s = deliver(p);
        if (s != Step::NeedMore) {
            return s;
        }
    }
}

void sslRead(GuiTlsPlug *p)
{
    // Bytes already held are handled before the socket is read, which is why resumeInput can use
    // this too. For a 100-byte record the first read asks for 4 bytes, the parsed header then
    // allows a second read of 100 without a new event, and the next turn delivers the record.
    bool firstRead = true;
    for (;;) {
        // The plug above may have kept the last buffer, which leaves none to read into.
        if (p->input.storage == PLUG_BUFF_UNDEFINED && !inputReset(p)) {
            GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Buffer expansion error\n");
            destruct(p, NETPLUG_CAUSE_NO_BUFFER);
            return;
        }
        bool headerParsed = false;
        // Gone means the plug is freed and Stop that delivery is paused; neither may go on to the
        // read below.
        if (processHeld(p, &headerParsed) != Step::NeedMore) {
            return;
        }
        // One socket read per event, plus what completes a header just
        // parsed, plus whatever OpenSSL already holds decrypted: no readable
        // event would ever announce that.
        if (!firstRead && !headerParsed && SSL_pending(p->ssl) <= 0) {
            return;
        }
        firstRead = false;
        const size_t held = plugBuffDataLength(&p->input);
        // Asks for no more than the current header or record still lacks: a 100-byte record with
        // 30 of its 104 bytes held asks for 74. What follows stays inside OpenSSL, where
        // SSL_pending reports it once decrypted.
        size_t want = p->recordLength == 0 ? 4 - held : p->recordLength + 4 - held;
        // A longer record takes several reads. headerParsed is set again on each turn while the
        // record is incomplete, so the loop carries on until OpenSSL has to wait.
        if (want > GUI_TLS_WRITE_STEP) {
            want = GUI_TLS_WRITE_STEP;
        }
        ERR_clear_error();
        p->lastIo = p->input.dataEnd;
        p->lastIoSize = static_cast<int>(want);
        const int r = SSL_read(p->ssl, p->input.dataEnd, static_cast<int>(want));
        if (r <= 0) {
            const int code = SSL_get_error(p->ssl, r);
            // A wait is no failure: the bytes read so far stay in the input buffer, and a later
            // event goes on from there.
            if (tlsPlugReadWait(p, p->config.channel, code)) {
                return;
            }
            GUI_LOG(ZO_PRINTER_ERROR, "guiTlsPlugSSLRead: default, retval = %d erroCode = %d\n", r,
                    code);
            errorReport(code, r);
            tlsPlugNoteFatal(p, code);
            destruct(p, NETPLUG_CAUSE_READ_ERROR);
            return;
        }
        p->input.dataEnd += r;
    }
}

// Records already decrypted (or already in the buffer) announce themselves
// by no readable event: delivered once the plug above takes input, unless
// it calls from inside a call out of the plug (a delivery, say).
void resumeInput(GuiTlsPlug *p)
{
    // Input taken up from inside a call to the plug above would nest one delivery in another. With
    // nothing pending in OpenSSL and fewer than 4 bytes held there is not even a header, and the
    // socket's next readable event is enough. The read may destroy the plug, so callers do this
    // last.
    if (!p->reentry && p->state == BV_GUITLS_PLUG_DATA_TRANSFER_STATE && p->ssl != nullptr &&
        !tlsPlugUpperHoldsInput(p) &&
        (SSL_pending(p->ssl) > 0 || plugBuffDataLength(&p->input) >= 4)) {
        sslRead(p);
    }
}

// ---- writing ----

// The bytes written, 0 when it must wait, -1 on error.
int writeStep(GuiTlsPlug *p, PlugBuff *buf)
{
    if (!netPlugValidBuff(buf) || buf->storage == PLUG_BUFF_UNDEFINED) {
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Attempting to write invalid buffer\n");
        return 0;
    }
    const size_t pending = plugBuffDataLength(buf);
    // OpenSSL wants a write that had to wait repeated with the same data and length. A buffer that
    // has not moved or grown since gives the same step again.
    const size_t step = pending < GUI_TLS_WRITE_STEP ? pending : GUI_TLS_WRITE_STEP;
    p->bytesPending = static_cast<uint32_t>(pending);
    p->lastIo = buf->dataStart;
    p->lastIoSize = static_cast<int>(step);
    ERR_clear_error();
    const int r = SSL_write(p->ssl, buf->dataStart, static_cast<int>(step));
    if (r > 0) {
        if (tlsPlugWriteAdvance(p, p->config.channel, buf, r) < 0) {
            GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: ERROR: guiTlsPlugWriteStep, Output overrun\n");
            return -1;
        }
        return r;
    }
    const int code = SSL_get_error(p->ssl, r);
    if (tlsPlugWriteWait(p, p->config.channel, code)) {
        // Nothing was taken from the buffer, so the whole step has to be offered again when the
        // socket is ready.
        p->writePending = 1;
        return 0;
    }
    GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: ---- guiTlsPlugSSLWrite retVal = %d error = %d\n", r,
            code);
    errorReport(code, r);
    GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: \tUnknown error code '%d'\n", code);
    GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: ERROR: guiTlsPlugWriteStep, tlsPlug:%08x ssl %d.\n",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)), code);
    // The plug is not destroyed here. The caller gets -1 and sees to the teardown, after it has
    // put its own buffers in order.
    tlsPlugNoteFatal(p, code);
    return -1;
}

// ---- plug-pair callbacks ----

int dataXfer(void *opaque, PlugBuff *buf)
{
    // Takes one buffer from the plug above, frames it as a record and tries a single write step at
    // once. What does not go out then is left for the write-ready handler.
    GuiTlsPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    const auto teardown = [p](uint8_t cause) { destruct(p, cause); };
    // A result of 0 or more is the final answer to the caller; a negative one means that the send
    // may go ahead.
    if (const int r = tlsPlugSendGate(kTrace, p, BV_GUITLS_PLUG_DATA_TRANSFER_STATE, teardown);
        r >= 0) {
        return r;
    }
    // The length has to fit the record's 4-byte header.
    if (plugBuffDataLength(buf) > 0xFFFFFFFFu) {
        return NETPLUG_SEND_ERROR;
    }
    PlugBuff copy{};
    // The result is either buf itself, with the header placed in front of its data, or the local
    // copy; the failure path below must tell the two apart.
    PlugBuff *work = tlsPlugFrameRecord(buf, &copy, GUI_TLS_HEADROOM, nullptr);
    if (work == nullptr) {
        return NETPLUG_SEND_ERROR;
    }
    if (writeStep(p, work) < 0) {
        netPlugReleaseBuff(&copy);
        // Framing had moved the start back by 4 to cover the header. Moving it forward again
        // leaves the caller's buffer showing its own data.
        if (work == buf) {
            work->dataStart += 4;
        }
        // Must come last, as the teardown passed in can free the plug.
        return tlsPlugSendFailed(p, teardown);
    }
    return tlsPlugKeepRest(p, buf, &copy, work);
}

int setFlow(void *opaque, uint32_t)
{
    GuiTlsPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return 0;
    }
    if (p->config.channel == nullptr) {
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: No channel, zombie circuit\n");
        return 0;
    }
    // Reading is switched on before held input is resumed. A delivery in resumeInput may switch it
    // off again because the plug above is full, and the other order would undo that; the plug may
    // also be gone afterwards.
    channelOp(p, BV_SELECT_READ_ON);
    resumeInput(p);
    return 0;
}

void onDisconnect(void *opaque, uint8_t cause)
{
    GuiTlsPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return;
    }
    // The plug above is the one that is leaving, so the link is cut first and destruct does not
    // report the close back to it.
    p->upper = nullptr;
    destruct(p, cause);
}

int configure(void *opaque, uint32_t serviceId, uint32_t op, uint32_t size, void *arg)
{
    GuiTlsPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return NETPLUG_CONFIG_REFUSED;
    }
    // Handles the operations shared by the TLS plugs; a negative result leaves the operation to
    // the switch below.
    if (int r = tlsPlugConfigureCommon(p, guiTlsPlugService()->serviceId, serviceId, op, size,
                                       arg);
        r >= 0) {
        return r;
    }
    switch (op) {
    case GUI_TLS_PLUG_OP_CONFIG_SET:
        // Replaces the whole configuration, socket and channel included. Nothing that the old
        // values referred to is closed here.
        memcpy(&p->config, arg, sizeof(GuiTlsPlugConfig));
        return NETPLUG_CONFIG_DONE;
    case GUI_TLS_PLUG_OP_GET_DEVICE:
        return NETPLUG_CONFIG_DONE;
    case GUI_TLS_PLUG_OP_REMOTE_ADDRESS:
        *static_cast<uint32_t *>(arg) = p->config.address;
        return NETPLUG_CONFIG_DONE;
    // The copy holds the live socket and channel, which still belong to the plug: the caller must
    // not close them.
    case GUI_TLS_PLUG_OP_CONFIG_GET:
        memcpy(arg, &p->config, sizeof(GuiTlsPlugConfig));
        return NETPLUG_CONFIG_DONE;
    default:
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Unrecognined operation '%u'\n", op);
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
}

void onTimer(void *opaque, uint32_t)
{
    GuiTlsPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return;
    }
    // Only the two handshake states end in a close. In the others the event is logged and the plug
    // stays as it is.
    switch (p->state) {
    case BV_GUITLS_PLUG_HANDSHAKE_START_STATE:
    case BV_GUITLS_PLUG_HANDSHAKE_STATE:
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: timeout handshake%d state \n", p->state);
        destruct(p, NETPLUG_CAUSE_CONNECT_REFUSED);
        break;
    case BV_GUITLS_PLUG_UNDEFINED_STATE:
        GUI_LOG(ZO_PRINTER_DEBUG, "GUITLSPLUG: timeout undefined state\n");
        break;
    case BV_GUITLS_PLUG_UNCONFIGURED_STATE:
        GUI_LOG(ZO_PRINTER_DEBUG, "GUITLSPLUG: timeout unconfigured state\n");
        break;
    case BV_GUITLS_PLUG_DATA_TRANSFER_STATE:
        GUI_LOG(ZO_PRINTER_DEBUG, "GUITLSPLUG: timeout in data state\n");
        break;
    default:
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: timeout in unknow state = %d\n", p->state);
        break;
    }
}

int setupChannel(GuiTlsPlug *p)
{
    GUI_LOG(ZO_PRINTER_DEBUG, "guiTlsPlugSetupChannel: entry fd = %d\n", p->config.socket);
    // An existing channel is kept and counts as success.
    if (p->config.channel != nullptr) {
        GUI_LOG(ZO_PRINTER_ERROR, "TLS select channel already setup, internal error\n");
        return 0;
    }
    if (p->config.socket == 0 || p->config.socket == -1) {
        GUI_LOG(ZO_PRINTER_ERROR,
                "GUITLSPLUG: Socket is NULL, cannnot setup channel without socket\n");
        return -1;
    }
    // The plug is registered as the argument of all three handlers, so the channel must be
    // destroyed before the plug is freed. Without a scheduler there is no select object to attach
    // to, and the setup fails.
    p->config.channel = p->sched != nullptr
                            ? bvSelectChannelConstruct(bvIOSchedSelectObj(p->sched),
                                                       p->config.socket, guiTlsPlugSelectReadReady,
                                                       guiTlsPlugSelectWriteReady,
                                                       guiTlsPlugSelectError, p)
                            : nullptr;
    if (p->config.channel == nullptr) {
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: bvSelectChannelConstruct() failed\n");
        return -1;
    }
    return 0;
}

int configureGui(NetPlug *endpoint, uint32_t op, void *arg, const char *initText,
                 const char *failText)
{
    const uint32_t id = guiTlsPlugInitService();
    if (id == 0) {
        GUI_LOG(ZO_PRINTER_ERROR, "%s\n", initText);
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
    // The size given is 4 for every operation, while the set and get operations copy a whole
    // GuiTlsPlugConfig through the pointer. The argument must therefore point to the full type
    // that the operation uses.
    const int r = netPlugConfigure(endpoint, id, op, 4, arg);
    if (r != NETPLUG_CONFIG_DONE) {
        GUI_LOG(ZO_PRINTER_ERROR, "%s\n", failText);
    }
    return r;
}

} // namespace

// ---- listening ----

GuiTlsListener *guiTlsPlugListen(ZoIca *ica, const char *appName, uint32_t port,
                                 BvIOSched *sched, GuiTlsServerGenFunc serverGen, void *arg)
{
    GUI_LOG(ZO_PRINTER_NOTICE, "guiTlsPlugListen: function entry\n");
    if (appName == nullptr) {
        return nullptr;
    }
    auto *l = static_cast<GuiTlsListener *>(bvCalloc(1, sizeof(GuiTlsListener)));
    if (l == nullptr) {
        return nullptr;
    }
    // The listener keeps its own copy of the name, because guiTlsPlugUnlisten needs it to
    // deregister long after the caller's string may have changed.
    const size_t n = strlen(appName) + 1;
    l->appName = static_cast<char *>(bvMalloc(n));
    if (l->appName == nullptr) {
        bvFree(l);
        return nullptr;
    }
    memcpy(l->appName, appName, n);
    l->magic = GUI_TLS_PLUG_MAGIC;
    l->sched = sched;
    l->serverGen = serverGen;
    l->arg = arg;
    l->registry = ica;
    // The listener must be filled in before this call, as the registry may hand it to
    // guiTlsPlugIncomingHandler from here on.
    if (!zoIcaAppRegister(ica, appName, port, l, guiTlsPlugIncomingHandler)) {
        GUI_LOG(ZO_PRINTER_NOTICE, "guiTlsPlugListen: call to zoIcaAppRegister failed\n");
        // As with any failed registration, the slot keeps the name (with no
        // listening channel) until it is deregistered; a name that was
        // already taken belongs to its first owner.
        bvFree(l->appName);
        bvFree(l);
        return nullptr;
    }
    return l;
}

int guiTlsPlugUnlisten(GuiTlsListener *listener)
{
    if (listener == nullptr || listener->magic != GUI_TLS_PLUG_MAGIC) {
        return 0;
    }
    // Deregistering comes first, so that no new connection is passed a listener that is being
    // freed. Plugs already made hold the scheduler but no pointer to the listener, so they are not
    // affected.
    zoIcaAppDeregister(listener->registry, listener->appName);
    listener->magic = 0;
    bvFree(listener->appName);
    bvFree(listener);
    return 1;
}

int guiTlsPlugIncomingHandler(BvSelect *, int fd, uint32_t peerAddress, uint16_t port, void *user)
{
    // Until the socket is adopted this handler must close it on failure; from then on it belongs
    // to the plug, and destruct closes it. The result is 1 when serverGen took the connection and
    // 0 otherwise.
    auto *l = static_cast<GuiTlsListener *>(user);
    if (l == nullptr || l->magic != GUI_TLS_PLUG_MAGIC) {
        GUI_LOG(ZO_PRINTER_NOTICE, "Factory tag error\n");
        asyncFdClose(fd);
        return 0;
    }
    NetPlug *far = guiTlsPlugConstruct(nullptr, nullptr);
    if (far == nullptr) {
        GUI_LOG(ZO_PRINTER_NOTICE, "guiTlsPlugIncomingHandler cannnot allocate netplug\n");
        asyncFdClose(fd);
        return 0;
    }
    // The registry reports its own port; the plug keeps the peer's.
    sockaddr_in peer{};
    socklen_t peerLength = sizeof(peer);
    // If the call fails or the peer is not IPv4, the port reported by the registry stays in use.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0 &&
        peer.sin_family == AF_INET) {
        port = ntohs(peer.sin_port);
    }
    guiTlsPlugAdoptSocket(far, fd, l->sched, peerAddress, port);
    // The constructor returns the endpoint meant for the plug above; this plug's own data hangs on
    // its peer.
    GuiTlsPlug *p = plugOf(far->peer->opaque);
    int taken = 0;
    // serverGen connects the endpoint, which runs the first handshake attempt and may fail there.
    // The guard keeps the plug allocated until serverGen has returned.
    const bool alive = upcall(p, NETPLUG_CAUSE_PEER_CLOSED, [&] {
        if (l->serverGen == nullptr) {
            GUI_LOG(ZO_PRINTER_NOTICE, "guiTlsPlugIncomingHandler: serverGen is null\n");
        } else {
            taken = l->serverGen(far, l->arg, peerAddress, port);
        }
    });
    // The postponed teardown has already run and closed the socket, so only the answer from
    // serverGen is left to report.
    if (!alive) {
        return taken != 0 ? 1 : 0;
    }
    // Covers both a refusal and a listener without a serverGen. The plug still exists here and has
    // to be destroyed.
    if (taken == 0) {
        GUI_LOG(ZO_PRINTER_NOTICE, "guiTlsPlugIncomingHandler: failed to call serverGen\n");
        destruct(p, kCauseServerGenRefused);
        return 0;
    }
    GUI_LOG(ZO_PRINTER_NOTICE, "guiTlsPlugIncomingHandler: finished\n");
    return 1;
}

// ---- construction and connect ----

NetPlug *guiTlsPlugConstruct(void *, NetPlug **slot)
{
    GUI_LOG(ZO_PRINTER_DEBUG, "GUITLSPLUG: Started guiTlsPlugConstruct()\n");
    const uint32_t id = guiTlsPlugInitService();
    if (id == 0) {
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Init service failed.\n");
        return nullptr;
    }
    auto *p = static_cast<GuiTlsPlug *>(bvCalloc(1, sizeof(GuiTlsPlug)));
    if (p == nullptr) {
        return nullptr;
    }
    p->magic = GUI_TLS_PLUG_MAGIC;
    p->state = BV_GUITLS_PLUG_UNCONFIGURED_STATE;
    // The zeroed allocation would otherwise leave descriptor 0 here; -1 marks the socket as not
    // set.
    p->config.socket = -1;
    return tlsPlugAttach(kTrace, p, p, slot, id, GUI_TLS_HEADROOM, GUI_TLS_INPUT_SIZE,
                         {dataXfer, setFlow, onDisconnect, guiTlsPlugConnect, configure});
}

int guiTlsPlugAdoptSocket(NetPlug *far, int fd, BvIOSched *sched, uint32_t peerAddress,
                          uint16_t peerPort)
{
    // On 0 the descriptor stays with the caller; on 1 the plug owns it. Adopting starts no
    // traffic: the channel, timer and handshake wait for the connect callback.
    GuiTlsPlug *p = far != nullptr && far->peer != nullptr ? plugOf(far->peer->opaque) : nullptr;
    if (p == nullptr) {
        return 0;
    }
    p->config.socket = fd;
    p->config.address = peerAddress;
    p->config.port = peerPort;
    p->sched = sched;
    // The address is in host order with the first octet on top, so 0xC0A80102 becomes 192.168.1.2.
    snprintf(p->peerText, sizeof(p->peerText), "%d.%d.%d.%d", (peerAddress >> 24) & 0xFF,
             (peerAddress >> 16) & 0xFF, (peerAddress >> 8) & 0xFF, peerAddress & 0xFF);
    netPlugForceState(far, NETPLUG_STATE_INCOMING);
    return 1;
}

int guiTlsPlugAdoptSession(NetPlug *far, SSL *ssl)
{
    GuiTlsPlug *p = far != nullptr && far->peer != nullptr ? plugOf(far->peer->opaque) : nullptr;
    if (p == nullptr) {
        return 0;
    }
    // Passes the unconfigured state as the starting point and data transfer as the goal, so an
    // adopted session skips the handshake states of this plug.
    return tlsPlugAdoptSession(p, far, ssl, BV_GUITLS_PLUG_UNCONFIGURED_STATE,
                               BV_GUITLS_PLUG_DATA_TRANSFER_STATE);
}

int guiTlsPlugStartup(GuiTlsPlug *p)
{
    GUI_LOG(ZO_PRINTER_DEBUG, "guiTlsPlugStartup: port = %d\n", p->config.port);
    if (tlsPlugStartTimer(kTrace, p, p->sched, p->config.port, nullptr, guiTlsPlugStartupTimeout,
                          onTimer, p) != 0) {
        return -1;
    }
    GUI_LOG(ZO_PRINTER_DEBUG, "guiTlsPlugStartup:: exit\n");
    return 0;
}

int guiTlsPlugShutdown(void)
{
    return 0;
}

int guiTlsPlugConnect(void *opaque, int phase)
{
    GuiTlsPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return 4;
    }
    switch (phase) {
    case NETPLUG_CONNECT_ACCEPT: {
        setupChannel(p);
        GUI_LOG(ZO_PRINTER_DEBUG, "guiTlsPlugConnect: NETPLUG_CONNECT_ACCEPT phase channel = %p\n",
                static_cast<void *>(p->config.channel));
        // With both interests off no event arrives until the handshake asks for the one it needs.
        channelOp(p, BV_SELECT_READ_OFF);
        channelOp(p, BV_SELECT_WRITE_OFF);
        if (guiTlsPlugStartup(p) != 0) {
            GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: guiTlsPlugStartup() failed\n");
            destruct(p, NETPLUG_CAUSE_CONNECT_REFUSED);
            return 2;
        }
        // sslConnect creates the session only in this state, so it must be set before the call.
        p->state = BV_GUITLS_PLUG_HANDSHAKE_START_STATE;
        // Makes sslConnect hold back the hand-up if the handshake finishes at once, since the
        // acceptor is still inside its connect call.
        p->inAccept = 1;
        // After -1 the plug may be gone, so it is not touched again. A handshake that is merely
        // waiting gives 1, and the connect counts as successful.
        if (sslConnect(p) == -1) {
            GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: guiTlsPlug: Failed to establish SSL tunnel.\n");
            return 4;
        }
        return 0;
    }
    case NETPLUG_CONNECT_INCOMING:
        GUI_LOG(ZO_PRINTER_ERROR,
                "GUITLSPLUG: tlsPlug connect phase error: incoming calls are not supported\n");
        return 4;
    case NETPLUG_CONNECT_OUTGOING: {
        GUI_LOG(ZO_PRINTER_DEBUG, "guiTlsPlugConnect: NETPLUG_CONNECT_OUTGOING phase\n");
        int ok = 0;
        // Passes the connect on to the plug above. Its result is captured by reference, because
        // upcall itself only tells whether this plug survived.
        if (!upcall(p, NETPLUG_CAUSE_PEER_CLOSED, [&] { ok = netPlugConnect(p->upper); })) {
            return 4;
        }
        if (!ok) {
            GUI_LOG(ZO_PRINTER_ERROR, "guiTlsPlugConnect: failed to call netPlugConnect\n");
            p->upper = nullptr;
            destruct(p, NETPLUG_CAUSE_CONNECT_REFUSED);
            return 4;
        }
        return 0;
    }
    case NETPLUG_CONNECT_COMPLETE:
        GUI_LOG(ZO_PRINTER_DEBUG, "guiTlsPlugConnect: NETPLUG_CONNECT_COMPLETE phase\n");
        return 0;
    default:
        return 4;
    }
}

// ---- select handlers ----

int guiTlsPlugSelectReadReady(void *opaque, int fd)
{
    GuiTlsPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return 0;
    }
    // TLS may need input before it can finish a write. Such a write is taken up again by the write
    // handler, since the readable event was meant for it.
    if (tlsPlugTakeWriteWantsRead(kTrace, p)) {
        return guiTlsPlugSelectWriteReady(opaque, fd);
    }
    switch (p->state) {
    case BV_GUITLS_PLUG_UNDEFINED_STATE:
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Received Data while in undefined state\n");
        destruct(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
        break;
    case BV_GUITLS_PLUG_UNCONFIGURED_STATE:
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Received Data while not fully configured\n");
        destruct(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
        break;
    case BV_GUITLS_PLUG_HANDSHAKE_START_STATE:
    case BV_GUITLS_PLUG_HANDSHAKE_STATE:
        GUI_LOG(ZO_PRINTER_INFO, "GUITLSPLUG: Received HANDSHAKE state = %d\n", p->state);
        handleHandshakeState(p);
        break;
    case BV_GUITLS_PLUG_DATA_TRANSFER_STATE:
        // May free the plug, so nothing after it uses the pointer.
        sslRead(p);
        break;
    default:
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Bogus guiTlsPlug state %d\n", p->state);
        destruct(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
        break;
    }
    return 0;
}

int guiTlsPlugSelectWriteReady(void *opaque, int fd)
{
    GuiTlsPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return 0;
    }
    if (tlsPlugTakeReadWantsWrite(kTrace, p)) {
        // A read was waiting for the socket to become writable. Write interest is dropped only
        // when no output is queued, as queued output still needs the event.
        if (p->pending.storage == PLUG_BUFF_UNDEFINED) {
            channelOp(p, BV_SELECT_WRITE_OFF);
        }
        return guiTlsPlugSelectReadReady(opaque, fd);
    }
    switch (p->state) {
    case BV_GUITLS_PLUG_HANDSHAKE_START_STATE:
    case BV_GUITLS_PLUG_HANDSHAKE_STATE:
        // Switched off before the attempt, and sslConnect turns it on again if OpenSSL wants to
        // write. A handshake finished inside the connect call is completed here too: SSL_accept
        // returns 1 again, this time with inAccept at 0, and the session is handed up.
        channelOp(p, BV_SELECT_WRITE_OFF);
        handleHandshakeState(p);
        return 0;
    case BV_GUITLS_PLUG_DATA_TRANSFER_STATE:
        break;
    default:
        GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: Bogus bvGuiTlsPlug state %d\n", p->state);
        destruct(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
        return 0;
    }
    static constexpr TlsPlugWriteReadyTexts texts{
        nullptr, nullptr, ZO_PRINTER_DEBUG,
        "GUITLSPLUG: guiTlsPlugSelectWriteReady: plugState = netPlugOutgoingState\n", nullptr};
    // Sends queued output through writeStep. Held input is resumed only on a true result, because
    // resumeInput uses the plug and the teardown passed in may have freed it.
    if (tlsPlugWriteReadyData(
            kTrace, p, p->config.channel, texts,
            [p](PlugBuff *buf) { return writeStep(p, buf); },
            [p](uint8_t cause) { destruct(p, cause); })) {
        resumeInput(p);
    }
    return 0;
}

int guiTlsPlugSelectError(void *opaque, int, int)
{
    GuiTlsPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return 0;
    }
    GUI_LOG(ZO_PRINTER_ERROR, "GUITLSPLUG: guiTlsPlug select error, disconnecting\n");
    destruct(p, NETPLUG_CAUSE_IO_ERROR);
    return 0;
}

// ---- configure operations ----

int guiTlsPlugConfigSet(NetPlug *endpoint, GuiTlsPlugConfig *config)
{
    return configureGui(endpoint, GUI_TLS_PLUG_OP_CONFIG_SET, config,
                        "guiTlsPlugConfigSet: Init service failed.",
                        "guiTlsPlugConfigSet: netPlugConfigure() failed");
}

int guiTlsPlugConfigureGetDevice(NetPlug *endpoint, DeviceAuthInfo *info)
{
    // Unlike the other configure calls this one does not build the service. An id of 0 means that
    // no plug can have been constructed, so there is nothing to ask.
    const uint32_t id = guiTlsPlugService()->serviceId;
    if (id == 0) {
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    return netPlugConfigure(endpoint, id, GUI_TLS_PLUG_OP_GET_DEVICE, 4, info);
}

int guiTlsPlugConfigGetRemoteAddress(NetPlug *endpoint, uint32_t *address)
{
    return configureGui(endpoint, GUI_TLS_PLUG_OP_REMOTE_ADDRESS, address,
                        "GUITLSPLUG: Init service failed.",
                        "GUITLSPLUG: netPlugConfigure() failed");
}

int guiTlsPlugConfigGet(NetPlug *endpoint, GuiTlsPlugConfig *config)
{
    return configureGui(endpoint, GUI_TLS_PLUG_OP_CONFIG_GET, config,
                        "guiTlsPlugConfigSet: Init service failed.",
                        "guiTlsPlugConfigGet: netPlugConfigure() failed");
}
