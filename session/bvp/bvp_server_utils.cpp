/*
 * Reads and patches fixed fields of raw protocol messages, turns received plug buffers into
 * requests, and builds and sends a set of fixed requests. A fixed request starts in buildFixed,
 * gets its arguments appended in wire order, and then leaves by one of two paths. sendRequest
 * encodes it by PDU type and hands each message to sendResponse, which writes it on the command;
 * encodeInto goes through convertRequest and toPlugBuff and leaves the bytes in a buffer for the
 * caller. Either way the builder destroys its request before returning. State shared between calls
 * is the globalId counter and the dictionary, which the module's shut-down destroys.
 */
#include "session/bvp/bvp_server_utils.h"

#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/foundation_modules.h"
#include "foundation/sys/module_link.h"
#include "mechs/mechs_module.h"
#include "mechs/set/set_module.h"
#include "mechs/set/set_text_writer.h"
#include "session/bvp/bvp_arg_list.h"
#include "session/bvp/bvp_decode.h"
#include "session/bvp/bvp_dict.h"
#include "session/bvp/bvp_encode.h"
#include "session/session_module.h"

// Ties each trace here to the module's own level variable, so changing that one level governs the
// whole set of utilities.
#define UTIL_LOG(level, ...) ZO_TRACE(bvpServerUtilsLinkSupport_level, level, __VA_ARGS__)

std::atomic<uint32_t> globalId{100};

// Atomicity alone keeps ids distinct between threads; relaxed order is enough because no other
// memory is published through the counter. After 4294967295 the sum wraps and the next id is 0.
uint32_t bvpNextGlobalId(void)
{
    // fetch_add returns the value before the increment, so 1 is added again to get the new one:
    // with 100 stored, 101 is both stored and returned.
    return globalId.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

constexpr uint32_t kPlugHeadroom = 128;
constexpr uint32_t kPlugTail = 256;

// Guards the raw field reads below: a null message or a field ending past length is traced under
// the caller's name and refused. A field ending exactly at length passes, so offset 20 with size 4
// needs at least 24 bytes. The sum is 32-bit, so callers must pass offsets and sizes that cannot
// wrap it; getDevSn rules out negative lengths first for this reason.
bool covers(const uint8_t *message, uint32_t length, uint32_t offset, uint32_t size,
            const char *what)
{
    if (message == nullptr || offset + size > length) {
        UTIL_LOG(ZO_PRINTER_ERROR, "%s: message of %u bytes has no field at %u\n", what, length,
                 offset);
        return false;
    }
    return true;
}

// Reads a big-endian value byte by byte, so neither the alignment of p nor the host byte order
// matters: bytes 00 00 01 02 give 258. The casts come before the shifts because a promoted int
// could otherwise be shifted into its sign bit. The caller must already have checked that four
// bytes exist.
uint32_t rd32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A heap plug buffer holding the message bytes.
int toPlugBuff(const BvBvpMessage *message, PlugBuff *out)
{
    // Zeroed before the allocation, so a failed allocation does not leave the caller's old
    // contents in out.
    zeroPlugBuff(out);
    // The tail is added to the used length, so a message of 100 bytes asks for 356 besides the 128
    // passed as headroom. The result here is 1 for success and 0 for failure, unlike the 0 and -1
    // used by most of the functions around it.
    if (!netPlugAllocBuff(out, kPlugHeadroom, message->usedLength + kPlugTail)) {
        return 0;
    }
    if (!netPlugAppendBuff(out, message->buffer, message->usedLength)) {
        // A partly prepared buffer is given back here, so after a 0 result the caller has nothing
        // to release.
        netPlugReleaseBuff(out);
        return 0;
    }
    return 1;
}

// Gives sendResponse the callback form that BvpCreateResponse and BvpCreateSetRequestObj take;
// they can call it once per message they produce.
int sendResponseFunc(BvBvpMessage *message, void *command, int *status)
{
    return sendResponse(message, command, status);
}

// Request record, OID, descriptor and an empty argument list for a fixed
// message. NULL (everything freed) on failure, with the caller's texts.
struct Fixed {
    BvBvpRequest *request;
    // The same pointer as request->argList, kept for the argument setters. It goes away with the
    // request and must not be destroyed separately.
    BvpArgList *list;
};

// Prepares the part common to the fixed messages; the caller then appends arguments to f->list. On
// false the pointers in f must not be used, since the request may already be destroyed. With quiet
// set, the traces for a failed OID or argument list are dropped, while allocText and the api type
// trace still appear.
bool buildFixed(Fixed *f, uint16_t group, uint8_t index, uint8_t pdu, uint32_t id,
                const char *allocText, bool quiet)
{
    f->request = bvBvpRequestConstruct();
    f->list = nullptr;
    if (f->request == nullptr) {
        UTIL_LOG(ZO_PRINTER_ERROR, "%s", allocText);
        return false;
    }
    auto *oid = static_cast<BvpOid *>(bvCalloc(1, sizeof(BvpOid)));
    if (oid == nullptr) {
        if (!quiet) {
            UTIL_LOG(ZO_PRINTER_ERROR, "Failed to make oid\n");
        }
        bvBvpRequestDestruct(f->request);
        return false;
    }
    oid->group = group;
    oid->index = index;
    oid->sub = 0;
    // Attached before the next step that can fail, so from here on destroying the request is the
    // whole clean-up.
    f->request->oid = oid;
    // The api type supplies the type codes and the table flag that convertRequest later encodes
    // by, so an OID without one is refused here, before arguments are collected.
    f->request->apiType = get_bvp_api_type(oid);
    if (f->request->apiType == nullptr) {
        UTIL_LOG(ZO_PRINTER_ERROR, "get_bvp_api_type\n");
        bvBvpRequestDestruct(f->request);
        return false;
    }
    f->list = created_arg_list();
    if (f->list == nullptr) {
        if (!quiet) {
            UTIL_LOG(ZO_PRINTER_ERROR, "Failed to make request arg list\n");
        }
        bvBvpRequestDestruct(f->request);
        return false;
    }
    f->request->argList = f->list;
    f->request->pduType = pdu;
    f->request->requestId = id;
    return true;
}

// Encodes a fixed request into a plug buffer.
int encodeInto(BvBvpRequest *request, PlugBuff *out)
{
    BvBvpMessage *message = convertRequest(request);
    if (message == nullptr) {
        return -1;
    }
    const int ok = toPlugBuff(message, out);
    // The bytes were copied into out, so the intermediate message is destroyed whether or not the
    // copy worked.
    bvBvpMessageDestruct(message);
    return ok ? 0 : -1;
}

// Writes every row of a side's arguments; -1 (nothing more written) when a
// row does not match its codes.
int writeRows(uint8_t *buffer, uint32_t *offset, const uint8_t *types, uint32_t count, bool isTable,
              const BvpArgList *list)
{
    // For a scalar side the list itself is the single row. For a table side it is a list of lists,
    // and each node's data is one row encoded with the same type codes.
    if (!isTable) {
        return AddScalarListItems(buffer, offset, types, count, list);
    }
    for (const __ListNode *n = list == nullptr ? nullptr : list->front; n != nullptr; n = n->next) {
        if (AddScalarListItems(buffer, offset, types, count, static_cast<const BvpArgList *>(n->data)) <
            0) {
            // Rows written earlier stay in the buffer and offset has moved past them, so after -1
            // the caller has to discard the buffer, as convertRequest does.
            return -1;
        }
    }
    return 0;
}

// Measures what writeRows will write and has to walk the list in the same way, otherwise the size
// check in convertRequest no longer matches the bytes produced. A null table list gives 0 here and
// writes nothing there.
int64_t rowsSize(const uint8_t *types, uint32_t count, bool isTable, const BvpArgList *list)
{
    if (!isTable) {
        return GetScalarListItemSize(types, count, list);
    }
    // Summed in 64 bits so that many rows cannot wrap the total, and so that -1 stays free to
    // report a mismatch.
    int64_t total = 0;
    for (const __ListNode *n = list == nullptr ? nullptr : list->front; n != nullptr; n = n->next) {
        const int64_t s =
            GetScalarListItemSize(types, count, static_cast<const BvpArgList *>(n->data));
        if (s < 0) {
            return -1;
        }
        total += s;
    }
    return total;
}

int utilsShutdown()
{
    return bvBvpDictDestruct();
}

const ZoModuleDependency utilsDependencies[] = {
    {"mechs", mechsLinkSupport_init, mechsLinkSupport_exit},
    {"session", sessionLinkSupport_init, sessionLinkSupport_exit},
    {"set", setLinkSupport_init, setLinkSupport_exit},
    {"ds", dsLinkSupport_init, dsLinkSupport_exit},
    {"algs", algsLinkSupport_init, algsLinkSupport_exit},
    {"sys", sysLinkSupport_init, sysLinkSupport_exit},
};

// The 6 is the number of rows in utilsDependencies and must change together with that table.
ZoModule utilsModule = {"bvpServerUtils", &bvpServerUtilsLinkSupport_level, utilsDependencies, 6,
                        nullptr, utilsShutdown, 0};

} // namespace

int bvpServerUtilsLinkSupport_init(char **argv)
{
    return zoModuleLinkInit(&utilsModule, argv);
}

int bvpServerUtilsLinkSupport_exit(void)
{
    return zoModuleLinkExit(&utilsModule);
}

// ---- fixed fields ----

uint8_t getRequestType(const uint8_t *message, uint32_t length)
{
    return covers(message, length, 17, 1, "getRequestType") ? message[17] : 0;
}

uint32_t getRequestId(const uint8_t *message, uint32_t length)
{
    return covers(message, length, 20, 4, "getRequestId") ? rd32(message + 20) : 0;
}

// Overwrites the four id bytes in place, most significant byte first as getRequestId reads them;
// the rest of the message is unchanged.
int setRequestId(uint8_t *message, uint32_t length, uint32_t id)
{
    if (!covers(message, length, 20, 4, "setRequestId")) {
        return -1;
    }
    putInt(static_cast<int32_t>(id), message, 20);
    return 0;
}

// When -1 is returned, out has not been written.
int getBvpOid(const uint8_t *message, uint32_t length, BvpOid *out)
{
    if (out == nullptr || !covers(message, length, 30, 4, "getBvpOid")) {
        return -1;
    }
    *out = bvpFetchOid(message + 30);
    return out->group;
}

// A stored value of FF FF FF FF also reads as -1, so that result alone does not tell a short
// message from a field holding -1.
int32_t getDeviceId(const uint8_t *message, uint32_t length)
{
    return covers(message, length, BVP_ARGS_OFFSET, 4, "getDeviceId")
               ? static_cast<int32_t>(rd32(message + BVP_ARGS_OFFSET))
               : -1;
}

int32_t getDomainId(const uint8_t *message, uint32_t length)
{
    return covers(message, length, BVP_ARGS_OFFSET + 4, 4, "getDomainId")
               ? static_cast<int32_t>(rd32(message + BVP_ARGS_OFFSET + 4))
               : -1;
}

// Expects a four-byte length at the first argument, followed by that many characters without a
// terminator. On failure destination is left as it was. A length of 0 is accepted and gives an
// empty string.
int getDevSn(const uint8_t *message, uint32_t length, char *destination, uint32_t size)
{
    if (destination == nullptr || !covers(message, length, BVP_ARGS_OFFSET, 4, "getDevSn")) {
        return -1;
    }
    const auto n = static_cast<int32_t>(rd32(message + BVP_ARGS_OFFSET));
    // The sign is tested first so that the casts to unsigned are exact. The length must be below
    // size to leave room for the terminator: with size 16, 15 characters fit and the 0 goes to
    // destination[15], while 16 are refused. A size of 0 refuses everything.
    if (n < 0 || static_cast<uint32_t>(n) >= size ||
        !covers(message, length, BVP_ARGS_OFFSET + 4, static_cast<uint32_t>(n), "getDevSn")) {
        return -1;
    }
    memcpy(destination, message + BVP_ARGS_OFFSET + 4, static_cast<size_t>(n));
    destination[n] = 0;
    UTIL_LOG(ZO_PRINTER_DEBUG, "getDevSn %s\n", destination);
    return 0;
}

// ---- receive and send ----

BvBvpRequest *buffToRequest(PlugBuff *buf, BvBvpResponseCache *cache)
{
    // A null buffer or null data counts as length 0, which fails the header test below before
    // dataStart is looked at. The buffer is not released here.
    const uint32_t length =
        buf == nullptr || buf->dataStart == nullptr ? 0 : static_cast<uint32_t>(plugBuffDataLength(buf));
    // The header size is checked first, so isCompleteBvpPacket is only asked about data that holds
    // a full header.
    if (length < BVP_HEADER_SIZE || !isCompleteBvpPacket(buf->dataStart, length)) {
        UTIL_LOG(ZO_PRINTER_ERROR, "Invalid data from CSP layer\n");
        return nullptr;
    }
    return ParseBvpMessage(buf->dataStart, length, cache, buf->userWord);
}

// The message stays with the caller; only the temporary plug buffer is released here. Any non-zero
// write result becomes -1, and the exact code is available through status, which may be null.
int sendResponse(BvBvpMessage *message, void *command, int *status)
{
    PlugBuff buf{};
    if (message == nullptr || !toPlugBuff(message, &buf)) {
        // No write took place in this case, so status gets a fixed 5 in place of a write result.
        if (status != nullptr) {
            *status = 5;
        }
        return -1;
    }
    const auto r = static_cast<int>(syncCmdWrite(static_cast<SyncCmd *>(command), &buf));
    // Released straight after the write and before the result is examined, so both outcomes free
    // it.
    netPlugReleaseBuff(&buf);
    if (status != nullptr) {
        *status = r;
    }
    if (r != 0) {
        UTIL_LOG(ZO_PRINTER_ERROR, "sendRequest does not seem to work, cmdobj = 0x%x, status: %d \n",
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(command)), r);
        return -1;
    }
    return 0;
}

// Encodes by PDU type and leaves the request to the caller, who still has to destroy it. On the
// early -1 returns status is not written, so callers that read it must initialise it themselves.
int sendRequest(BvBvpRequest *request, SyncCmd *command, int *status)
{
    if (command == nullptr) {
        UTIL_LOG(ZO_PRINTER_ERROR, "Null cmdobj\n");
        return -1;
    }
    if (request == nullptr) {
        UTIL_LOG(ZO_PRINTER_ERROR, "Type not supported\n");
        return -1;
    }
    switch (request->pduType) {
    case BVP_PDU_GET: {
        BvBvpMessage *message =
            BvpCreateGetRequestId(request->requestId, request->oid, request->argList, 0);
        if (message == nullptr) {
            UTIL_LOG(ZO_PRINTER_ERROR, "Failed to make message\n");
            return -1;
        }
        // sendResponse already returns -1 for a non-zero write status, so for a get request the
        // return value alone tells whether the write succeeded.
        const int r = sendResponse(message, command, status);
        bvBvpMessageDestruct(message);
        return r;
    }
    case BVP_PDU_RESPONSE:
        return BvpCreateResponse(request->oid, request->apiType, request->requestId, request->argList,
                                 sendResponseFunc, command, status);
    case BVP_PDU_SET:
        return BvpCreateSetRequestObj(request, sendResponseFunc, command, status);
    default:
        UTIL_LOG(ZO_PRINTER_ERROR, "Type not supported\n");
        return -1;
    }
}

// Works in a fixed order: choose the type codes, measure, compare with the buffer limit, and only
// then allocate and write. The request is not consumed, and the caller destroys the returned
// message.
BvBvpMessage *convertRequest(BvBvpRequest *request)
{
    if (request == nullptr || request->oid == nullptr) {
        return nullptr;
    }
    const uint8_t *types = nullptr;
    uint32_t count = 0;
    bool isTable = false;
    // A get request carries the input side of the api type, while a response or a set carries the
    // output side. With no api type or another PDU type count stays 0, and the message is built
    // with no argument bytes.
    if (request->apiType != nullptr) {
        if (request->pduType == BVP_PDU_GET) {
            types = request->apiType->inputTypes;
            count = request->apiType->inputCount;
            isTable = request->apiType->inputIsTable != 0;
        } else if (request->pduType == BVP_PDU_RESPONSE || request->pduType == BVP_PDU_SET) {
            types = request->apiType->outputTypes;
            count = request->apiType->outputCount;
            isTable = request->apiType->outputIsTable != 0;
        }
    }
    const int64_t size = count == 0 ? 0 : rowsSize(types, count, isTable, request->argList);
    const uint32_t bufferSize = bvpBufferSizeForOid(request->oid);
    if (size < 0) {
        UTIL_LOG(ZO_PRINTER_ERROR, "convertRequest: arguments do not match their type codes\n");
        return nullptr;
    }
    // Has to come before any writing, because writeRows is given no limit of its own. If the
    // buffer held 1000 bytes and an empty message took 50, 950 argument bytes would pass and 951
    // would be refused.
    if (BVP_EMPTY_MESSAGE_SIZE + size > bufferSize) {
        UTIL_LOG(ZO_PRINTER_ERROR, "convertRequest: message of %lld bytes exceeds its buffer of %u bytes\n",
                 static_cast<long long>(BVP_EMPTY_MESSAGE_SIZE + size), bufferSize);
        return nullptr;
    }
    uint32_t offset = 0;
    uint32_t argLengthOffset = 0;
    // A local copy, since BvpCreateBuffer takes the id by pointer; request->requestId keeps its
    // value whatever happens to the copy.
    uint32_t id = request->requestId;
    uint8_t *buffer =
        BvpCreateBuffer(&offset, &id, request->oid, &argLengthOffset, request->pduType, 0, 0);
    if (buffer == nullptr) {
        return nullptr;
    }
    const uint32_t start = offset;
    if (count != 0 && writeRows(buffer, &offset, types, count, isTable, request->argList) < 0) {
        bvFree(buffer);
        return nullptr;
    }
    BvBvpMessage *message = bvBvpMessageConstruct();
    if (message == nullptr) {
        // The message does not hold the buffer until bvBvpMessageSetValue, so up to that call each
        // failure has to free it here.
        bvFree(buffer);
        return nullptr;
    }
    // A count of bytes, not of arguments: if writing starts at 39 and two four-byte ints end at
    // 47, it is 8. It must be taken before SetBvpEofAndLength, which gets offset by pointer and
    // can move it past the arguments.
    const uint32_t argCount = offset - start;
    // The argument length precedes the arguments but is known only after they are written, so it
    // is filled in afterwards at the position BvpCreateBuffer reported.
    putInt(static_cast<int32_t>(argCount), buffer, argLengthOffset);
    SetBvpEofAndLength(buffer, &offset);
    bvBvpMessageSetValue(message, buffer, offset, argLengthOffset, argCount);
    return message;
}

// ---- fixed messages ----

int makeNthConnMessage(int32_t initArg0, uint8_t reserved, int32_t domainId, int32_t deviceId,
                       uint8_t authStatus, int32_t connectTime, uint8_t isFirstConn, int32_t kind,
                       uint32_t address, PlugBuff *out)
{
    // Runs before buildFixed, which asks for the api type of the OID.
    bvBvpDictInit();
    Fixed f{};
    if (!buildFixed(&f, 22, 10, BVP_PDU_SET, bvpNextGlobalId(), "Failed  makeNthConnMessage\n",
                    true)) {
        return -1;
    }
    BvpArgList *l = f.list;
    // The order of the calls is the order on the wire. The chain stops at the first setter that
    // fails, and nothing is encoded then. On 0 the caller owns the buffer in out; on -1 its
    // contents must not be used.
    const bool ok = set_int_arg_to_list(l, initArg0) && set_byte_arg_to_list(l, reserved) &&
                    set_int_arg_to_list(l, domainId) && set_int_arg_to_list(l, deviceId) &&
                    set_byte_arg_to_list(l, authStatus) && set_int_arg_to_list(l, connectTime) &&
                    set_byte_arg_to_list(l, isFirstConn) && set_int_arg_to_list(l, kind) &&
                    set_int_arg_to_list(l, static_cast<int32_t>(address));
    const int r = ok ? encodeInto(f.request, out) : -1;
    bvBvpRequestDestruct(f.request);
    return r;
}

// Sends a set request with the single int 1. status is written only once sendRequest has been
// tried, so a failure while building leaves it unchanged.
int sendSetInitConnection(SyncCmd *command, void *, int *status)
{
    Fixed f{};
    if (!buildFixed(&f, 22, 5, BVP_PDU_SET, bvpNextGlobalId(), "Failed  getInitConnection message\n",
                    false)) {
        return -1;
    }
    int r = set_int_arg_to_list(f.list, 1) != nullptr ? 0 : -1;
    if (r == 0) {
        int st = 0;
        r = sendRequest(f.request, command, &st);
        if (status != nullptr) {
            *status = st;
        }
        // Both values are checked because a set request goes through the splitting builder, where
        // the return value and the status of the last write are separate results.
        if (r != 0 || st != 0) {
            UTIL_LOG(ZO_PRINTER_ERROR, "Failed to send setInitConnection message to DDH \n");
            r = -1;
        }
    }
    bvBvpRequestDestruct(f.request);
    return r;
}

// This message is a table, so its four values go into a row of their own, which is then linked
// into the request's list. A null serial is sent as an empty string.
int sendRootVsys(int32_t deviceId, int32_t domainId, const char *serial, SyncCmd *command)
{
    Fixed f{};
    if (!buildFixed(&f, 29, 8, BVP_PDU_SET, bvpNextGlobalId(), "Failed to allocate request\n",
                    false)) {
        return -1;
    }
    const char *sn = serial != nullptr ? serial : "";
    BvpArgList *row = created_arg_list();
    // Linking the row comes last in the chain, so ok being false means that the request does not
    // hold the row.
    const bool ok = row != nullptr &&
                    set_string_arg_to_list(row, sn, static_cast<int32_t>(strlen(sn))) &&
                    set_string_arg_to_list(row, "root", 4) && set_int_arg_to_list(row, deviceId) &&
                    set_int_arg_to_list(row, domainId) && set_list_arg_to_list_of_lists(f.list, row);
    // An unlinked row still belongs to this function. A linked one must not be destroyed here,
    // because it goes with the request's list.
    if (!ok && row != nullptr) {
        destroy_arg_list(row);
    }
    int r = -1;
    if (ok) {
        int st = 0;
        r = sendRequest(f.request, command, &st);
        if (r != 0 || st != 0) {
            UTIL_LOG(ZO_PRINTER_ERROR, "Failed to send root vsys message\n");
            r = -1;
        }
    }
    bvBvpRequestDestruct(f.request);
    return r;
}

// Only encodes: nothing is written to a command, and on 0 the finished buffer in out belongs to
// the caller. It passes request id 0 instead of drawing one from the shared counter.
int sendRmaNotification(int32_t deviceId, int32_t domainId, const char *serial, PlugBuff *out)
{
    Fixed f{};
    if (!buildFixed(&f, 34, 11, BVP_PDU_SET, 0, "Failed to allocate request\n", false)) {
        return -1;
    }
    const char *sn = serial != nullptr ? serial : "";
    const bool ok = set_int_arg_to_list(f.list, deviceId) && set_int_arg_to_list(f.list, domainId) &&
                    set_string_arg_to_list(f.list, sn, static_cast<int32_t>(strlen(sn)));
    int r = ok ? encodeInto(f.request, out) : -1;
    if (r != 0) {
        UTIL_LOG(ZO_PRINTER_ERROR, "Failed to build RMA notification\n");
    }
    bvBvpRequestDestruct(f.request);
    return r;
}

int sendPollBvpMessage(SyncCmd *command, const char *serial)
{
    Fixed f{};
    if (!buildFixed(&f, 5, 11, BVP_PDU_GET, bvpNextGlobalId(), "Failed to allocate request\n",
                    false)) {
        return -1;
    }
    const char *sn = serial != nullptr ? serial : "";
    int r = -1;
    if (set_string_arg_to_list(f.list, sn, static_cast<int32_t>(strlen(sn))) != nullptr) {
        int st = 0;
        r = sendRequest(f.request, command, &st);
        // For a get request r already covers a failed write, so st needs no test of its own.
        if (r != 0) {
            UTIL_LOG(ZO_PRINTER_ERROR, "Failed to send poll message\n");
            r = -1;
        }
    }
    bvBvpRequestDestruct(f.request);
    return r;
}

int sendTPXPollBvpMessage(SyncCmd *command, int32_t deviceId, int32_t domainId)
{
    Fixed f{};
    if (!buildFixed(&f, 41, 1, BVP_PDU_GET, bvpNextGlobalId(), "Failed to allocate request\n",
                    false)) {
        return -1;
    }
    int r = -1;
    if (set_int_arg_to_list(f.list, deviceId) && set_int_arg_to_list(f.list, domainId) &&
        set_byte_array_arg_to_list(f.list, nullptr, 0)) {
        int st = 0;
        r = sendRequest(f.request, command, &st);
        if (r != 0) {
            UTIL_LOG(ZO_PRINTER_ERROR, "Failed to send status message\n");
        }
    }
    bvBvpRequestDestruct(f.request);
    return r;
}

// Builds one row with an item for each known type code, in the order of the codes, so that it
// lines up with what the encoder expects. Returns 0 in every case, including when the side is not
// a table or no row could be added, so the result does not tell whether a row was appended.
int appendDummy(BvBvpRequest *request, const char *serial)
{
    if (request == nullptr || request->apiType == nullptr) {
        return 0;
    }
    const BvpApiType *t = request->apiType;
    // A get request is filled on its input side and any other PDU type on its output side,
    // matching the choice in convertRequest for responses and sets.
    const bool input = request->pduType == BVP_PDU_GET;
    if (!(input ? t->inputIsTable : t->outputIsTable)) {
        return 0;
    }
    const uint8_t *types = input ? t->inputTypes : t->outputTypes;
    const uint32_t count = input ? t->inputCount : t->outputCount;
    BvpArgList *row = created_arg_list();
    if (row == nullptr) {
        return 0;
    }
    const char *sn = serial != nullptr ? serial : "";
    for (uint32_t i = 0; i < count; i++) {
        switch (types[i]) {
        case BVP_TYPE_BYTE:
            set_byte_arg_to_list(row, 25);
            break;
        case BVP_TYPE_SHORT:
            set_short_arg_to_list(row, -999);
            break;
        case BVP_TYPE_INT:
        case BVP_TYPE_INT2:
            set_int_arg_to_list(row, -999);
            break;
        case BVP_TYPE_LONG:
            set_long_arg_to_list(row, 0, 0);
            break;
        case BVP_TYPE_STRING:
            set_string_arg_to_list(row, "-999", 4);
            break;
        case BVP_TYPE_BYTE_ARRAY:
            // The strict encoder refuses a row short of an item.
            set_byte_array_arg_to_list(row, nullptr, 0);
            break;
        case BVP_TYPE_DEV_SN:
            set_string_arg_to_list(row, sn, static_cast<int32_t>(strlen(sn)));
            break;
        default:
            break;
        }
    }
    // A request without arguments gets its list here, and the list stays on the request even if
    // linking the row then fails.
    if (request->argList == nullptr) {
        request->argList = created_arg_list();
    }
    if (request->argList == nullptr || set_list_arg_to_list_of_lists(request->argList, row) == nullptr) {
        destroy_arg_list(row);
    }
    return 0;
}

void debugSet(ZoSet *set)
{
    // Returns early at levels up to 5, which avoids the cost of turning the whole set into text.
    if (bvpServerUtilsLinkSupport_level.load() <= 5) {
        return;
    }
    char *text = nullptr;
    if (zoSetToStr(set, &text) != 0) {
        UTIL_LOG(ZO_PRINTER_ERROR, "zoSetToStr failed\n");
        return;
    }
    bvFree(text);
}

// The returned client is a heap object that the caller releases with guiClientDestruct or
// guiDelFunc.
GuiClient *guiClientConstruct(uint32_t first, uint32_t second)
{
    auto *c = static_cast<GuiClient *>(bvCalloc(1, sizeof(GuiClient)));
    if (c == nullptr) {
        UTIL_LOG(ZO_PRINTER_ERROR, "Failed to allocate memory\n");
        return nullptr;
    }
    c->first = first;
    c->second = second;
    return c;
}

// A null client is accepted, and the result is 0 either way.
int guiClientDestruct(GuiClient *client)
{
    if (client != nullptr) {
        bvFree(client);
    }
    return 0;
}

int guiDelFunc(GuiClient *client)
{
    return guiClientDestruct(client);
}
