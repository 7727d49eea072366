// What a device's hello says about it, reported to DDH (this server) or
// written to the database manager (the device daemon's broker).
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "broker/device_broker_internal.h"
#include "foundation/base/memory.h"
#include "mechs/set/set_text_reader.h"

namespace {

// Destination of the requests when mode is not 1; with mode 1 they go to the DDH location and
// service instead.
#define DB_MGR_LOCATION "myGuiSvr"
#define DB_MGR_SERVICE "setDbManager"

// The parts of every update request: head, first field, the fragment, the
// remaining fields, the where clause.
const char *const kUpdateHead =
    "(%s\n  :command (%s)\n  :request (\n     : (updateRequest\n        :update (\n                :domainId (%u)\n                :category (%s)\n        )\n        :set (\n                :fields (\n                        : (\n                                :path (\"%s.serial\")\n                                :value (\"%s\")\n                        )\n";
// One more field inside the list that kUpdateHead leaves open. It takes a path prefix, a field
// name and the value, so "startup" and "installerprompt" give the path "startup.installerprompt".
const char *const kField =
    "                        : (\n                                :path (\"%s.%s\")\n                                :value (\"%s\")\n                        )\n";
// Closes the field list and the set clause opened by kUpdateHead, then adds the where clause: a
// key name and an unsigned id that is compared for equality. An update text is balanced only when
// it starts with the head and ends with this.
const char *const kUpdateTail =
    "                )\n        )\n        :where (\n                       :expression (\n                           :key (%s)\n                           :value (\"%u\")\n                           :op (EQUALS)\n                      )\n               )\n        :implicitOpenForEdit (TRUE)\n    )\n  )\n)\n";
// Connection items come in two forms: this one quotes the value, the next writes it bare and
// serves the fixed connection type words.
const char *const kItemQuoted = "  : (\n        :path (\"%s.%s\")\n        :value (\"%s\")\n  )\n";
const char *const kItemBare = "  : (\n        :path (\"%s.%s\")\n        :value (%s)\n  )\n";
const char *const kSecondStage =
    "(deviceDirecticeManager\n  :command (device1stConn_2ndStage)\n  :request (\n\t  :deviceId (%u)\n\t  :domainId (%u)\n\t  :serial (%s)\n\t  :osVersion (%s)\n     :deviceIP (%s)\n  )\n)\n";
// Argument order is device, then domain, then serial, OS version and IP, as in kSecondStage.
// kUpdateHead takes the domain and leaves the device id to the tail.
const char *const kNthConn =
    "(deviceDirectiveManager\n  :command (deviceNthConnection)\n  :request (\n\t  :deviceId (%u)\n\t  :domainId (%u)\n\t  :serial (%s)\n\t  :osVersion (%s)\n     :deviceIP (%s)\n  )\n)\n";

// A request text under construction, in a buffer of fixed size. The field used counts the
// characters without the terminator, stays at or below the size minus one, and is where the next
// put() writes.
struct Out {
    char text[BV_DD_REQUEST_TEXT_SIZE];
    size_t used;
};

// Must run before the first put(), which relies on used; the struct is otherwise uninitialised
// stack memory.
void outInit(Out *o)
{
    o->text[0] = '\0';
    o->used = 0;
}

// Appends formatted text at used. Output that does not fit is cut at the end of the buffer, and
// from then on further calls add nothing. The caller gets no sign of the cut.
__attribute__((format(printf, 2, 3))) void put(Out *o, const char *format, ...)
{
    if (o->used >= sizeof(o->text) - 1) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(o->text + o->used, sizeof(o->text) - o->used, format, ap);
    va_end(ap);
    // vsnprintf returns the length the whole output would have had, not what was stored, so used
    // can overshoot and is pulled back to the last index. A negative return, an error, leaves used
    // as it was.
    if (n > 0) {
        o->used += static_cast<size_t>(n);
        if (o->used > sizeof(o->text) - 1) {
            o->used = sizeof(o->text) - 1;
        }
    }
    o->text[sizeof(o->text) - 1] = '\0';
}

void dotted(uint32_t a, char out[16])
{
    snprintf(out, 16, "%d.%d.%d.%d", static_cast<int>(a >> 24 & 0xFF), static_cast<int>(a >> 16 & 0xFF),
             static_cast<int>(a >> 8 & 0xFF), static_cast<int>(a & 0xFF));
}

// Derives the prefix length by taking one off the full width for each zero bit at the low end of
// the mask. With v4 set, 0xFFFFFF00 has eight of them, so 32 drops to 24. Gaps higher up in the
// mask are not noticed.
int prefixLength(uint32_t mask, bool v4)
{
    int bits = v4 ? 32 : 128;
    // The bits > 0 test ends the loop for a zero mask, which has no set bit to stop at; the result
    // is then 0.
    while ((mask & 1) == 0 && bits > 0) {
        bits--;
        mask >>= 1;
    }
    return bits;
}

// Reads argument i as text. A null item, one of another kind or one without data reads as "", so
// callers never get NULL. The pointer leads into the argument list and must not be used after the
// list is gone.
const char *text(const BvpArgList *l, int i)
{
    const BvpArgItem *item = get_item_from_arg_list(l, i);
    if (item == nullptr || (item->kind != BVP_ARG_STRING && item->kind != BVP_ARG_DEV_SN) ||
        item->data == nullptr) {
        return "";
    }
    return item->data;
}

// The counterpart of text() for numbers: a null item, or one holding a string, serial or byte
// array, reads as 0. A version argument of the wrong kind therefore fails the check for 2 to 5 in
// the callers.
int32_t num(const BvpArgList *l, int i)
{
    const BvpArgItem *item = get_item_from_arg_list(l, i);
    if (item == nullptr || item->kind == BVP_ARG_STRING || item->kind == BVP_ARG_DEV_SN ||
        item->kind == BVP_ARG_BYTE_ARRAY) {
        return 0;
    }
    return item->value;
}

} // namespace

// What a first-connection hello carries, by version and form.
struct DeviceHello {
    int version;
    // Set from the hello's index (6 to 8): the layout names an IP version and carries both an IPv4
    // and an IPv6 form of address and gateway. It has no effect on how version 5 is read.
    bool dual;
    // This and the other strings are borrowed from the request's argument list or are literals;
    // the struct owns none of them.
    const char *serial;
    int32_t connType;
    const char *connTypeText;  // version 5
    int32_t ipVersion;
    uint32_t ipv4;
    const char *ipv6;
    uint32_t mask;
    int32_t gwIpVersion;
    uint32_t gw4;
    const char *gw6;
    const char *user;
    const char *password;
    const char *osVersion;
    const char *instance;
    int32_t vpi;
    int32_t vci;
    const char *mux;  // NULL: none carried
    // NULL below version 4, as is protocol; modeItems() tests for that.
    const char *opMode;
    const char *protocol;
};

// Reads a first-connection hello; false when it holds fewer arguments than
// its layout needs.
static bool readHello(const BvpArgList *l, int version, bool dual, DeviceHello *h)
{
    // Whatever a version does not carry stays 0 or NULL, and the item builders rely on this.
    memset(h, 0, sizeof(*h));
    h->version = version;
    h->dual = dual;
    h->serial = text(l, 1);
    const int count = static_cast<int>(get_arg_list_count(l));
    // The short form has four arguments: version, serial, OS version and the connection type as
    // text. It has no address or user fields, so the index arithmetic below does not apply.
    if (version == 5) {
        if (count < 4) {
            return false;
        }
        h->osVersion = text(l, 2);
        h->connTypeText = text(l, 3);
        return true;
    }
    // The base is the fixed fields plus user, password and OS version: ten and three in the dual
    // layout, six and three in the IPv4 one. Version 3 adds instance, vpi, vci and mux; version 4
    // adds operating mode and protocol as well. A dual version 4 hello needs 13 + 4 + 2 = 19
    // arguments, and the last one read is i + 8 = 18.
    const int base = dual ? 13 : 9;
    const int need = base + (version >= 3 ? 4 : 0) + (version == 4 ? 2 : 0);
    if (count < need) {
        return false;
    }
    h->connType = num(l, 2);
    // Index of the first argument after the address block. From there on both layouts run alike,
    // so the later reads are written relative to i.
    int i = 3;
    if (dual) {
        h->ipVersion = num(l, 3);
        h->ipv4 = static_cast<uint32_t>(num(l, 4));
        h->ipv6 = text(l, 5);
        h->mask = static_cast<uint32_t>(num(l, 6));
        h->gwIpVersion = num(l, 7);
        h->gw4 = static_cast<uint32_t>(num(l, 8));
        h->gw6 = text(l, 9);
        i = 10;
    } else {
        // The IPv4 layout has no version fields. Setting both to 4 makes the static case of
        // buildConnectionItems() choose the dotted addresses.
        h->ipVersion = 4;
        h->gwIpVersion = 4;
        h->ipv4 = static_cast<uint32_t>(num(l, 3));
        h->mask = static_cast<uint32_t>(num(l, 4));
        h->gw4 = static_cast<uint32_t>(num(l, 5));
        h->ipv6 = "";
        h->gw6 = "";
        i = 6;
    }
    h->user = text(l, i);
    h->password = text(l, i + 1);
    h->osVersion = text(l, i + 2);
    h->instance = "";
    if (version >= 3) {
        h->instance = text(l, i + 3);
        h->vpi = num(l, i + 4);
        h->vci = num(l, i + 5);
        h->mux = text(l, i + 6);
    }
    if (version == 4) {
        h->opMode = text(l, i + 7);
        h->protocol = text(l, i + 8);
    }
    return true;
}

// Appends one quoted item. The value is registered in v through bvDdValue(), so the same v has to
// accompany the text when it is parsed. The secret flag goes in with the value.
static void item(Out *o, BvDdValues *v, const char *prefix, const char *name, const char *value,
                 bool secret = false)
{
    put(o, kItemQuoted, prefix, name, bvDdValue(v, value, secret));
}

// Appends a number as a quoted decimal. It is formatted here and needs no entry in v; 16 bytes are
// enough for "-2147483648".
static void itemNum(Out *o, const char *prefix, const char *name, int32_t value)
{
    char n[16];
    snprintf(n, sizeof(n), "%d", value);
    put(o, kItemQuoted, prefix, name, n);
}

// The three line settings that hellos carry from version 3 on.
static void muxItems(Out *o, BvDdValues *v, const char *prefix, const DeviceHello *h)
{
    itemNum(o, prefix, "vpi", h->vpi);
    itemNum(o, prefix, "vci", h->vci);
    item(o, v, prefix, "mux", h->mux);
}

// The protocol is written only beneath an operating mode. A NULL mode (versions 2 and 3) or an
// empty one leaves out both items.
static void modeItems(Out *o, BvDdValues *v, const char *prefix, const DeviceHello *h)
{
    if (h->opMode != nullptr && h->opMode[0] != '\0') {
        item(o, v, prefix, "operating-mode", h->opMode);
        if (h->protocol != nullptr && h->protocol[0] != '\0') {
            item(o, v, prefix, "protocol", h->protocol);
        }
    }
}

// The connection items of a hello; -1 for an unknown connection type.
static int buildConnectionItems(const DeviceHello *h, const char *prefix, Out *o, BvDdValues *v)
{
    // Each call starts the text afresh, so one hello can be rendered again under another prefix.
    outInit(o);
    // Version 5 passes the device's own word through, so no connection type is refused here and
    // the switch below is not reached.
    if (h->version == 5) {
        item(o, v, prefix, "connectiontype", h->connTypeText);
        return 0;
    }
    // A version 2 hello has no vpi, vci or mux to write.
    const bool withMux = h->version >= 3;
    switch (h->connType) {
    case 0:
        put(o, kItemBare, prefix, "connectiontype", "pppoe");
        item(o, v, prefix, "interfacepppoeuser", h->user);
        item(o, v, prefix, "interfacepppoepassword", h->password, true);
        if (withMux) {
            muxItems(o, v, prefix, h);
            modeItems(o, v, prefix, h);
        }
        return 0;
    case 1:
        put(o, kItemBare, prefix, "connectiontype", "dhcp");
        return 0;
    case 2: {
        put(o, kItemBare, prefix, "connectiontype", "static");
        // An IP version other than 4 selects the IPv6 strings. The dotted forms are made in either
        // case but used only for IPv4.
        const bool v4 = h->ipVersion == 4;
        char a[16];
        char g[16];
        dotted(h->ipv4, a);
        dotted(h->gw4, g);
        item(o, v, prefix, "interfaceipaddress", v4 ? a : h->ipv6);
        itemNum(o, prefix, "interfacemask", prefixLength(h->mask, v4));
        item(o, v, prefix, "interfacegateway", v4 ? g : h->gw6);
        if (withMux) {
            muxItems(o, v, prefix, h);
            modeItems(o, v, prefix, h);
        }
        return 0;
    }
    case 3:
        put(o, kItemBare, prefix, "connectiontype", "pppoa");
        item(o, v, prefix, "interfacepppoauser", h->user);
        item(o, v, prefix, "interfacepppoapassword", h->password, true);
        item(o, v, prefix, "interfacepppoaInst", h->instance);
        muxItems(o, v, prefix, h);
        modeItems(o, v, prefix, h);
        return 0;
    default:
        outInit(o);
        return -1;
    }
}

// Parses, logs (secrets left out) and sends one request; the answer, or
// NULL. *parsed tells a text that did not parse from a request that failed.
static ZoSet *sendRequestText(BvDdBvpServer *c, const char *location, const char *service,
                              const char *text, const BvDdValues *v, const char *logFormat, bool *parsed)
{
    // Starts empty so that the failure message below has a terminated string to print.
    char error[ZOSET_ERROR_TEXT_LEN] = "";
    ZoSet *set = bvDdRequestSet(text, v, error);
    *parsed = set != nullptr;
    if (set == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to construct request set: %s\n", error);
        return nullptr;
    }
    // The set to be sent may hold secrets, so the log gets a second set built from the same text
    // with the last argument true. The extra parse is made only at debug level.
    if (bvpDeviceServerLinkSupport_level.load() >= ZO_PRINTER_DEBUG) {
        ZoSet *shown = bvDdRequestSet(text, v, nullptr, true);
        char *t = bvDdSetText(shown);
        DD_LOG(ZO_PRINTER_DEBUG, logFormat, t != nullptr ? t : "");
        bvFree(t);
        zoSetDestruct(shown);
    }
    ZoSet *answer = nullptr;
    const uint32_t r = syncCmdExecuteSet(c->csp, location, 1, service, set, &answer, 0);
    // The request set is released whether or not the call succeeded. The answer belongs to the
    // caller, who must destruct it; on failure it is released here and NULL is returned.
    zoSetDestruct(set);
    if (r != 0) {
        zoSetDestruct(answer);
        return nullptr;
    }
    return answer;
}

// Opens an update request and writes the serial as its first field, under the given prefix. The
// caller must add its further fields next and finish with kUpdateTail.
static void updateHead(Out *o, BvDdValues *v, const char *word, const char *command, uint32_t domainId,
                       const char *category, const char *prefix, const char *serial)
{
    put(o, kUpdateHead, word, command, domainId, category, prefix, bvDdValue(v, serial));
}

// Replaces an owned string with a copy. The old string is freed before value is read, so value
// must not point into it, and it must not be NULL. If the allocation fails the field is left NULL.
static void setText(char **field, const char *value)
{
    bvFree(*field);
    const size_t n = strlen(value);
    *field = static_cast<char *>(bvMalloc(n + 1));
    if (*field != nullptr) {
        memcpy(*field, value, n + 1);
    }
}

// Saves a first connection in two requests, the device object and then its server-side data. Mode
// 1 sends both to DDH, other modes to the database manager. Returns 0 when saved, 1 for a bad
// index and -1 for other failures; each failure leaves its reason in r->state. The session's
// serial and OS version change only on success.
static int firstConnection(BvDdBvpServer *c, BvBvpRequest *req, BvDdSession *r, int mode)
{
    const uint32_t dom = r->domainId;
    const uint32_t dev = r->deviceId;
    // A request without an oid gets index 0, which the next test refuses. Index 2 is refused too:
    // it is the one laterConnection() takes.
    const uint8_t index = req->oid != nullptr ? req->oid->index : 0;
    if (index != 1 && (index < 3 || index > 8)) {
        r->state = BV_DD_STATE_DB_FAILURE;
        DD_LOG(ZO_PRINTER_ERROR, "NTHCONN: domainId %u, deviceId %u: 1st Conn Hello has bad index\n", dom, dev);
        return 1;
    }
    if (req->argList == nullptr) {
        r->state = BV_DD_STATE_VERSION;
        DD_LOG(ZO_PRINTER_ERROR,
               "NTHCONN: domainId %u, deviceId %u: 1st Conn Hello Version Mismatch: Version 2 or Version 3 is expected\n",
               dom, dev);
        return -1;
    }
    const int version = num(req->argList, 0);
    if (version < 2 || version > 5) {
        r->state = BV_DD_STATE_VERSION;
        DD_LOG(ZO_PRINTER_ERROR,
               "NTHCONN: domainId %u, deviceId %u: 1st Conn Hello Version Mismatch: Version 2, Version 3 or Version 4 is expected, Found %d \n",
               dom, dev, version);
        return -1;
    }
    // Index 5 names the short form of version 5; with versions 2 to 4 it is
    // read as the IPv4 form.
    const bool dual = index >= 6;
    DeviceHello h;
    // From here on h points into req->argList, so the list has to stay alive until the strings are
    // copied at the end.
    if (!readHello(req->argList, version, dual, &h)) {
        r->state = BV_DD_STATE_VERSION;
        return -1;
    }
    // The static case formats address and gateway by ipVersion alone, so a gateway of the other
    // family has to be refused before that.
    if (dual && version != 5 && h.gwIpVersion != h.ipVersion) {
        r->state = BV_DD_STATE_VERSION;
        DD_LOG(ZO_PRINTER_ERROR, "NTHCONN: domainId %u, deviceId %u: 1st Conn Hello ipversion %u != ipgateversion %u\n",
               dom, dev, static_cast<uint32_t>(h.ipVersion), static_cast<uint32_t>(h.gwIpVersion));
        return -1;
    }
    // One value table serves both requests, since each text is parsed together with it.
    BvDdValues v;
    bvDdValuesInit(&v);
    Out items;
    // Fails for a connection type outside 0 to 3, before anything has been sent.
    if (buildConnectionItems(&h, "startup", &items, &v) != 0) {
        r->state = BV_DD_STATE_DB_FAILURE;
        return -1;
    }
    Out req1;
    outInit(&req1);
    updateHead(&req1, &v, mode == 1 ? "deviceDirectiveManager" : "setDbManager",
               mode == 1 ? "device1stConn" : "modify", dom, "deviceobj", "header", h.serial);
    // The items go in as an argument and not as the format, so a percent sign among them is copied
    // as it stands.
    put(&req1, "%s", items.text);
    put(&req1, kField, "startup", "installerprompt", "false");
    put(&req1, kUpdateTail, "ID", dev);
    bool parsed = false;
    ZoSet *answer = mode == 1
                        ? sendRequestText(c, BV_DD_DDH_LOCATION, BV_DD_DDH_SERVICE, req1.text, &v,
                                          "NTHCONN: 1stConn db update to deviceobj:\n\n%s\n\n", &parsed)
                        : sendRequestText(c, DB_MGR_LOCATION, DB_MGR_SERVICE, req1.text, &v,
                                          "NTHCONN: 1stConn db update to deviceobj:\n\n%s\n\n", &parsed);
    // Only a text that did not parse ends the work here. If the request was sent but not answered
    // with success, the second one still follows, and devObjDone keeps the outcome.
    if (!parsed) {
        r->state = BV_DD_STATE_DB_FAILURE;
        return -1;
    }
    const bool devObjDone = bvDdStatusIs(answer, "success");
    zoSetDestruct(answer);
    if (!devObjDone && mode == 1) {
        DD_LOG(ZO_PRINTER_NOTICE, "save1st conn FAILED\n");
    }
    char ip[16];
    dotted(r->ipAddress, ip);
    Out req2;
    outInit(&req2);
    // Mode 1 sends a short command with the ids, serial, OS version and address. Other modes send
    // a full update, in which the same items are rendered again under "nthconn":
    // "startup.connectiontype" becomes "nthconn.connectiontype".
    if (mode == 1) {
        put(&req2, kSecondStage, dev, dom, bvDdValue(&v, h.serial), bvDdValue(&v, h.osVersion), ip);
    } else {
        Out svrItems;
        if (buildConnectionItems(&h, "nthconn", &svrItems, &v) != 0) {
            r->state = BV_DD_STATE_DB_FAILURE;
            return -1;
        }
        updateHead(&req2, &v, "setDbManager", "modify", dom, "deviceobjsvr", "nthconn", h.serial);
        put(&req2, "%s", svrItems.text);
        put(&req2, kField, "nthconn", "installerprompt", "false");
        // Stores whether the device object update went through, so a failure of the first request
        // is on record with the second.
        put(&req2, kField, "nthconn", "devobjupdate", devObjDone ? "true" : "false");
        put(&req2, kField, "nthconn", "os-version", bvDdValue(&v, h.osVersion));
        put(&req2, kUpdateTail, "ID", dev);
    }
    answer = mode == 1 ? sendRequestText(c, BV_DD_DDH_LOCATION, BV_DD_DDH_SERVICE, req2.text, &v,
                                         "NTHCONN: 1stConn db update deviceobjsvr:\n\n%s\n\n", &parsed)
                       : sendRequestText(c, DB_MGR_LOCATION, DB_MGR_SERVICE, req2.text, &v,
                                         "NTHCONN: 1stConn db update deviceobjsvr:\n\n%s\n\n", &parsed);
    // NULL covers both a text that did not parse and a request that failed, so parsed needs no
    // look this time.
    if (answer == nullptr) {
        r->state = BV_DD_STATE_DB_FAILURE;
        return -1;
    }
    if (mode == 1) {
        const char *status = zoSetGetName(answer, "status");
        DD_LOG(ZO_PRINTER_NOTICE, "Save 1st Conn status = %s \n", status != nullptr ? status : "");
    }
    // The second answer alone decides the result; the outcome of the first does not change it.
    const bool done = bvDdStatusIs(answer, "success");
    zoSetDestruct(answer);
    if (!done) {
        r->state = BV_DD_STATE_DB_FAILURE;
        return -1;
    }
    // Copies are taken because the hello's strings belong to the request.
    setText(&r->serial, h.serial);
    setText(&r->osVersion, h.osVersion);
    return 0;
}

// Saves a repeated connection with a single request and the same return values as
// firstConnection(). Only index 2 is accepted, and no connection items are sent, just the serial,
// the OS version and, in mode 1, the device's address.
static int laterConnection(BvDdBvpServer *c, BvBvpRequest *req, BvDdSession *r, int mode)
{
    const uint32_t dom = r->domainId;
    const uint32_t dev = r->deviceId;
    if (req->oid == nullptr || req->oid->index != 2) {
        r->state = BV_DD_STATE_DB_FAILURE;
        DD_LOG(ZO_PRINTER_ERROR, "NTHCONN: domainId %u, deviceId %u: Nth Conn Hello has bad index\n", dom, dev);
        return 1;
    }
    if (req->argList == nullptr) {
        r->state = BV_DD_STATE_VERSION;
        DD_LOG(ZO_PRINTER_ERROR,
               "NTHCONN: domainId %u, deviceId %u: NthConn Hello Version Mismatch: 2 or 3 is expected\n", dom, dev);
        return -1;
    }
    const int version = num(req->argList, 0);
    if (version < 2 || version > 5) {
        r->state = BV_DD_STATE_VERSION;
        DD_LOG(ZO_PRINTER_ERROR,
               "NTHCONN: domainId %u, deviceId %u: NthConn Hello Version Mismatch: 2 or 3 or 4 is expected, %d found\n",
               dom, dev, version);
        return -1;
    }
    // Serial and OS version are read from places 1 and 2 whatever the version, so no layout is
    // worked out and no count is checked. An argument that is not text is sent as "".
    const char *serial = text(req->argList, 1);
    const char *os = text(req->argList, 2);
    BvDdValues v;
    bvDdValuesInit(&v);
    Out o;
    outInit(&o);
    char ip[16];
    dotted(r->ipAddress, ip);
    if (mode == 1) {
        put(&o, kNthConn, dev, dom, bvDdValue(&v, serial), bvDdValue(&v, os), ip);
    } else {
        updateHead(&o, &v, "setDbManager", "modify", dom, "deviceobjsvr", "nthconn", serial);
        put(&o, kField, "nthconn", "os-version", bvDdValue(&v, os));
        put(&o, kUpdateTail, "ID", dev);
    }
    bool parsed = false;
    ZoSet *answer = mode == 1 ? sendRequestText(c, BV_DD_DDH_LOCATION, BV_DD_DDH_SERVICE, o.text, &v,
                                                "NTHCONN: NthConn db update deviceobjsvr:\n\n%s\n\n", &parsed)
                              : sendRequestText(c, DB_MGR_LOCATION, DB_MGR_SERVICE, o.text, &v,
                                                "NTHCONN: NthConn db update deviceobjsvr:\n\n%s\n\n", &parsed);
    // Covers a text that failed to parse as well as a failed request; an answer that arrived but
    // does not say success is handled further down.
    if (answer == nullptr) {
        r->state = BV_DD_STATE_DB_FAILURE;
        return -1;
    }
    if (mode == 1) {
        const char *status = zoSetGetName(answer, "status");
        DD_LOG(ZO_PRINTER_NOTICE, "NTh Conn response %s", status != nullptr ? status : "");
    }
    const bool done = bvDdStatusIs(answer, "success");
    zoSetDestruct(answer);
    if (!done) {
        r->state = BV_DD_STATE_DB_FAILURE;
        return -1;
    }
    // Reached only after a success answer, so a failed save leaves the previous serial and OS
    // version in the record.
    setText(&r->serial, serial);
    setText(&r->osVersion, os);
    return 0;
}

// Entry point for a device's hello: isFirstConn chooses the helper, and the outcome is logged and
// returned as 0 or -1. The finer reason for a failure is in r->state.
int bvNthConnConnect(BvDdBvpServer *c, BvBvpRequest *req, BvDdSession *r, char *devState,
                     uint32_t devStateLength, int mode)
{
    DD_LOG(ZO_PRINTER_DEBUG, "NTHCONN: bvNthConnConnect with domain %u, device %u, isFirstConn %d\n",
           r->domainId, r->deviceId, r->isFirstConn);
    // Cleared before any work, so a caller with a buffer finds an empty string when the save fails
    // or no event is sent.
    if (devState != nullptr && devStateLength > 0) {
        devState[0] = '\0';
    }
    const bool first = r->isFirstConn != 0;
    // 1: a bad index, reported by its own message alone.
    int result = first ? firstConnection(c, req, r, mode) : laterConnection(c, req, r, mode);
    if (result == 0) {
        if (first) {
            DD_LOG(ZO_PRINTER_NOTICE, "NTHCONN: domainId %u, deviceId %u: ** Complete 1st Conn Success **\n",
                   r->domainId, r->deviceId);
        } else {
            DD_LOG(ZO_PRINTER_NOTICE, "NTHCONN: domainId %u, deviceId %u: ** Complete Nth Conn Success **\n",
                   r->domainId, r->deviceId);
        }
        // The connect event is sent only in mode 0 and only after the data was saved; the devState
        // buffer is handed to that call.
        if (mode == 0) {
            bvDevStateEventProxy(c->csp, r->domainId, r->deviceId, "7Q_Dev_Connect", devState, devStateLength);
        }
    } else if (result < 0) {
        if (first) {
            DD_LOG(ZO_PRINTER_ERROR, "NTHCONN: domainId %u, deviceId %u: failed to save 1st Conn data\n",
                   r->domainId, r->deviceId);
        } else {
            DD_LOG(ZO_PRINTER_ERROR, "NTHCONN: domainId %u, deviceId %u: failed to save Nth Conn data\n",
                   r->domainId, r->deviceId);
        }
    }
    // Folds the helpers' bad-index result of 1 into -1, so callers see one failure value.
    if (result != 0) {
        result = -1;
    }
    DD_LOG(ZO_PRINTER_DEBUG, "NTHCONN return status %d, reason %d, state %s\n", result, r->state,
           devState != nullptr ? devState : "");
    return result;
}
