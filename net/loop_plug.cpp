/*
 * Echoes whatever arrives at one endpoint back through that same endpoint. loopPlugConstruct
 * allocates a record and binds it as the opaque pointer of four callbacks, and each callback
 * checks it through record() before use. The data, flow and connect callbacks call into the plug
 * layer between enter() and leave(), because the peer may disconnect during that call and
 * loopDisconnect would otherwise free a record still in use. The record therefore belongs to the
 * callbacks once attached, and the last one to finish frees it.
 */
#include "net/loop_plug.h"

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "net/net_plug_service.h"

namespace {

uint32_t loopServiceId = 0;

// The record of a callback, or NULL (traced) when it cannot be used.
LoopPlug *record(void *opaque, bool needEndpoint = true)
{
    auto *lp = static_cast<LoopPlug *>(opaque);
    if (lp == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "No context\n");
        return nullptr;
    }
    if (lp->magic != LOOP_PLUG_MAGIC) {
        BV_TRACE(ZO_PRINTER_ERROR, "Not a loop plug object\n");
        return nullptr;
    }
    if (needEndpoint && lp->endpoint == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "No plug\n");
        return nullptr;
    }
    return lp;
}

void release(LoopPlug *lp)
{
    lp->endpoint = nullptr;
    lp->magic = 0;
    bvFree(lp);
}

void enter(LoopPlug *lp)
{
    lp->busy++;
}

// Returns true when the record is gone.
bool leave(LoopPlug *lp, bool pairGone)
{
    if (pairGone) {
        lp->endpoint = nullptr;
        lp->gone = 1;
    }
    // Nested calls each hold a count. If a data callback runs inside a connect, busy is 2; a
    // disconnect then only sets gone, the inner leave drops busy to 1 and keeps the record, and
    // the outer one reaches 0 and frees it.
    if (--lp->busy == 0 && lp->gone) {
        release(lp);
        return true;
    }
    return false;
}

int loopData(void *opaque, PlugBuff *buf)
{
    LoopPlug *lp = record(opaque);
    if (lp == nullptr) {
        return NETPLUG_SEND_NONE;
    }
    BV_TRACE(ZO_PRINTER_NOTICE, "loopPlugData\n");
    lp->messages++;
    enter(lp);
    const int r = netPlugSendData(lp->endpoint, buf);
    // On 4 the pair is gone and no disconnect will reach this record.
    leave(lp, r == NETPLUG_SEND_DISCONNECTED);
    return r;
}

int loopFlow(void *opaque, uint32_t on)
{
    LoopPlug *lp = record(opaque);
    if (lp == nullptr) {
        return 0;
    }
    BV_TRACE(ZO_PRINTER_NOTICE, "loopPlugFlow\n");
    lp->flowChanges++;
    enter(lp);
    const int r = netPlugSetFlow(lp->endpoint, on);
    // The peer's flow callback may have disconnected the pair, so lp can be freed here; only the
    // local r is used afterwards.
    leave(lp, false);
    return r;
}

void loopDisconnect(void *opaque, uint8_t)
{
    // A record whose endpoint was forgotten after a failed connect still
    // goes with its last callback.
    LoopPlug *lp = record(opaque, false);
    if (lp == nullptr) {
        return;
    }
    BV_TRACE(ZO_PRINTER_NOTICE, "Disconnecting loopback, msgs:%d, flow:%d\n", lp->messages,
             lp->flowChanges);
    if (lp->busy) {
        lp->endpoint = nullptr;
        lp->gone = 1;
        return;
    }
    release(lp);
}

int loopConnect(void *opaque, int)
{
    LoopPlug *lp = record(opaque);
    if (lp == nullptr) {
        return 5;
    }
    BV_TRACE(ZO_PRINTER_NOTICE, "loopPlugConnect\n");
    enter(lp);
    const int r = netPlugConnect(lp->endpoint);
    if (leave(lp, false)) {
        return 5;
    }
    if (r != 1) {
        // Forgetting the endpoint makes record() refuse later data, flow and connect callbacks,
        // while the record itself waits for its disconnect.
        lp->endpoint = nullptr;
        return 5;
    }
    netPlugForceState(lp->endpoint, NETPLUG_STATE_DATA);
    return 0;
}

} // namespace

NetPlug *loopPlugConstruct(void *, NetPlug **slot)
{
    BV_TRACE(ZO_PRINTER_NOTICE, "Invoking loopPlugConstruct\n");
    auto *lp = static_cast<LoopPlug *>(bvCalloc(1, sizeof(LoopPlug)));
    if (lp == nullptr) {
        return nullptr;
    }
    lp->magic = LOOP_PLUG_MAGIC;
    lp->endpoint = netPlugFillPlug(slot, lp, loopServiceId, NETPLUG_ROLE_UPPER);
    if (lp->endpoint == nullptr) {
        bvFree(lp);
        return nullptr;
    }
    // Attaching also moves the endpoint from CONSTRUCTED to ATTACHED, the state netPlugConnect
    // needs for a first connect. The null configure argument keeps the default, which refuses
    // requests.
    netPlugAttachCallbacks(lp->endpoint, lp, loopData, loopFlow, loopDisconnect, loopConnect,
                           nullptr);
    return lp->endpoint;
}

uint32_t initLoopPlugService(void)
{
    BV_TRACE(ZO_PRINTER_NOTICE, "FIXME: implement initLoopPlugService\n");
    if (loopServiceId == 0) {
        loopServiceId = netPlugServiceRegister("loopPlug", 0, loopPlugConstruct);
    }
    return loopServiceId;
}
