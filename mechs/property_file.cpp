/*
 * Loads key/value configuration files into a hash plus a list of header lines, answers lookups,
 * and writes the entries back with their comments. On loading, parseLines sorts each line into
 * header, body comment or property and numbers it. A save walks the hash, sorts by those numbers,
 * writes a temporary file beside the original and renames it over the original, then may start the
 * HA copy script. Loading, setting and saving don't take the shared mutex themselves: callers
 * bracket them with the lock and unlock functions, which work between start and stop.
 */
#include "mechs/property_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"
#include "foundation/sys/process_frame.h"
#include "foundation/sys/zo_command.h"
#include "foundation/sys/zo_file.h"
#include "foundation/sys/zo_mutex.h"
#include "foundation/sys/zo_path.h"
#include "foundation/sys/zo_read_line.h"

namespace {

#define PROP_TRACE(level, ...) ZO_TRACE(mechsLinkSupport_level, level, __VA_ARGS__)
#define PROP_ERROR(...) PROP_TRACE(ZO_PRINTER_ERROR, __VA_ARGS__)

constexpr const char *kTpxConfig = "/usr/tpx/device/cfg/tpx.cfg";
constexpr const char *kHaConfigDefault = "../HaSvr/var/haSvr.cfg";
constexpr const char *kHaScriptDefault = "../HaSvr/bin/.haDoDirect";
// Values longer than this don't push the comment column further right; see placeEntry.
constexpr size_t kValueWidthCap = 32;
constexpr size_t kColumnGap = 4;

// Null before zoPropertyFileStart and after zoPropertyFileStop; the lock functions report failure
// while it is null.
std::atomic<ZoMutex *> propertyFileMutex{nullptr};

// Set once before saves start (tests point them at their own files).
char haConfigPath[PATH_MAX];
char haScriptPath[PATH_MAX];

// The cast matters because isspace is undefined for negative values, which bytes above 127 can be
// as plain char. Line feeds and carriage returns count as blanks too.
bool isBlank(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

const char *skipBlanks(const char *p)
{
    while (*p != '\0' && isBlank(*p)) {
        p++;
    }
    return p;
}

// Signed bytes, as the files written by earlier releases were hashed: the
// save order of newly set keys follows from it.
uint32_t propertyHash(const void *key, uintptr_t)
{
    // For "ab", h is 97 after the first byte; then (97 >> 3) ^ (97 << 5) is 12 ^ 3104 = 3116, and
    // adding 98 gives 3214. A byte of 0xFF adds -1, wrapping modulo 2^32.
    uint32_t h = 0;
    for (const char *p = static_cast<const char *>(key); *p != '\0'; p++) {
        h = ((h >> 3) ^ (h << 5)) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    }
    return h;
}

// Returns 1 for equal keys and 0 otherwise, the reverse of strcmp's convention.
int propertyCompare(const void *key1, const void *key2, uintptr_t)
{
    return strcmp(static_cast<const char *>(key1), static_cast<const char *>(key2)) == 0 ? 1 : 0;
}

// Also called on half-built records, where value or comment is still null.
void freeProperty(ZoProperty *property)
{
    if (property != nullptr) {
        bvFree(property->value);
        bvFree(property->comment);
        bvFree(property);
    }
}

// The hash owns its keys and its properties, so whoever removes entries passes this function to
// free both. A null is traced, but the other half is still freed.
void deleteEntry(void *key, void *value, void *)
{
    if (key == nullptr) {
        PROP_ERROR("delFunc: the key is NULL\n");
    }
    if (value == nullptr) {
        PROP_ERROR("delFunc: the value is NULL\n");
    }
    bvFree(key);
    freeProperty(static_cast<ZoProperty *>(value));
}

void freeHeaderLine(void *data, void *)
{
    bvFree(data);
}

// A path that doesn't fit is refused, not cut, because zoPropertyFileSave later compares the
// caller's name with this copy.
bool setPath(ZoPropertyFile *file, const char *path)
{
    size_t length = strlen(path);
    if (length >= sizeof(file->path)) {
        PROP_ERROR("Property file name too long '%s'\n", path);
        return false;
    }
    memcpy(file->path, path, length + 1);
    return true;
}

// Takes over key and property: both are freed when the insertion fails.
int insertEntry(ZoPropertyFile *file, char *key, ZoProperty *property)
{
    if (zoHashInsert(file->entries, key, property) != ZO_SUCCESS) {
        PROP_ERROR("zoHashInsert failed\n");
        bvFree(key);
        freeProperty(property);
        return -1;
    }
    return 0;
}

// A copy of text with every line feed removed.
char *copyWithoutLineFeeds(const char *text)
{
    char *copy = zoStrdup(text);
    if (copy != nullptr) {
        // Compacts in place: out never gets ahead of in, so no byte is overwritten before it has
        // been read.
        char *out = copy;
        for (const char *in = copy; *in != '\0'; in++) {
            if (*in != '\n') {
                *out++ = *in;
            }
        }
        *out = '\0';
    }
    return copy;
}

// Splits one line whose first byte is not blank. For "port 80 # web\n" the key is "port", the
// value "80" and the comment " web", with the blank after the '#' kept. The sequence number fixes
// the entry's place in a later save.
int parseProperty(ZoPropertyFile *file, const char *p, uint32_t sequence)
{
    const char *key = p;
    while (*p != '\0' && !isBlank(*p)) {
        p++;
    }
    const char *keyEnd = p;
    p = skipBlanks(p);
    // A key with nothing after it, such as "port\n", has p at the terminator by now. It is an
    // error that ends the whole load, since parseLines stops at the first failure.
    if (keyEnd == key || p == keyEnd || *p == '\0') {
        PROP_ERROR("Invalid file format\n");
        return -1;
    }

    const char *value = p;
    const char *valueEnd = nullptr;
    if (*p == '"') {
        const char *close = strchr(p + 1, '"');
        if (close != nullptr) {
            // The quotes stay part of the stored value, so lookups return them and a save writes
            // them back unchanged.
            valueEnd = close + 1;
            p = valueEnd;
            if (*p != '\0') {
                p++;  // the byte after the closing quote belongs to nothing
            }
        } else {
            // An unclosed quote runs to the end of the line, line feed excluded.
            valueEnd = p + strlen(p);
            if (valueEnd > value && valueEnd[-1] == '\n') {
                valueEnd--;
            }
            // With p at the end of the line no comment is looked for, so a '#' after an unclosed
            // quote belongs to the value.
            p = valueEnd;
        }
    } else {
        // Only a blank ends a bare value: in "80#x" the '#' is part of the value.
        while (*p != '\0' && !isBlank(*p)) {
            p++;
        }
        valueEnd = p;
    }
    p = skipBlanks(p);

    auto *property = static_cast<ZoProperty *>(bvCalloc(1, sizeof(ZoProperty)));
    if (property == nullptr) {
        PROP_ERROR("zoCalloc failed\n");
        return -1;
    }
    property->kind = ZO_PROPERTY_VALUE;
    property->sequence = sequence;
    char *keyCopy = zoStrndup(key, static_cast<size_t>(keyEnd - key));
    if (keyCopy == nullptr) {
        PROP_ERROR("zoStrdup(key) failed\n");
        freeProperty(property);
        return -1;
    }
    property->value = zoStrndup(value, static_cast<size_t>(valueEnd - value));
    if (property->value == nullptr) {
        PROP_ERROR("zoStrdup(value) failed\n");
        bvFree(keyCopy);
        freeProperty(property);
        return -1;
    }
    // Other text after the value, such as the 81 in "port 80 81", is not kept and so is gone after
    // a save.
    if (*p == '#' && (property->comment = copyWithoutLineFeeds(p + 1)) == nullptr) {
        PROP_ERROR("zoStrdup(comment) failed\n");
        bvFree(keyCopy);
        freeProperty(property);
        return -1;
    }
    // From here key and property belong to insertEntry, even when it fails, so nothing may be
    // freed after this call.
    return insertEntry(file, keyCopy, property);
}

// The comment's text, from its '#' on, serves as the hash key, and the value stays null. It can't
// collide with a property, because neither the parser nor zoPropertyFileSet accepts a property key
// that starts with '#'.
int parseBodyComment(ZoPropertyFile *file, const char *text, uint32_t sequence)
{
    auto *property = static_cast<ZoProperty *>(bvCalloc(1, sizeof(ZoProperty)));
    if (property == nullptr) {
        PROP_ERROR("zoCalloc failed\n");
        return -1;
    }
    property->kind = ZO_PROPERTY_COMMENT;
    property->sequence = sequence;
    char *key = zoStrdup(text);
    if (key == nullptr) {
        PROP_ERROR("zoStrdup(key) failed\n");
        freeProperty(property);
        return -1;
    }
    return insertEntry(file, key, property);
}

// Stops at the first bad line and returns -1. Entries inserted before that stay in file, so the
// caller still has to destruct it.
int parseLines(ZoPropertyFile *file, FILE *stream)
{
    char *line = nullptr;
    size_t capacity = 0;
    bool inHeader = true;
    uint32_t sequence = 0;
    int result = 0;
    ssize_t length;
    while (result == 0 && (length = zoReadLine(stream, &line, &capacity)) > 0) {
        // Counted before any line is skipped, so the first line is 1 and the number 0 is left for
        // entries added by zoPropertyFileSet.
        sequence++;
        // An empty line takes a number but leaves the header open, whereas a line holding only
        // blanks closes it below.
        if (line[0] == '\n' || line[0] == '\0') {
            continue;
        }
        const char *p = skipBlanks(line);
        if (*p == '\0') {
            inHeader = false;
        } else if (*p == '#' && inHeader) {
            // The whole line is copied, leading blanks included, and writeFile puts it out as it
            // stands. A copy is needed because the next read reuses the buffer.
            char *copy = zoStrdup(line);
            if (copy == nullptr) {
                PROP_ERROR("zoStrdup failed\n");
                result = -1;
            } else if (zoListInsertBack(file->header, copy) != ZO_SUCCESS) {
                PROP_ERROR("zoListInsertBack failed\n");
                bvFree(copy);
                result = -1;
            }
        } else if (*p == '#') {
            result = parseBodyComment(file, p, sequence);
        } else {
            inHeader = false;
            result = parseProperty(file, p, sequence);
        }
    }
    // When a parse error ends the loop, the test of result comes first and length keeps its last
    // positive count, so this branch is taken only for a failed read.
    if (length < 0) {
        PROP_ERROR("zoCalloc failed\n");
        result = -1;
    }
    bvFree(line);
    return result;
}

// One entry in save order.
struct SaveItem {
    // Both pointers are borrowed from the hash, so the entries must not change while the save list
    // exists, and freeing an item leaves them alone.
    const char *key;
    const ZoProperty *property;
};

// Collects the sorted list and the column widths during one walk over the hash. The callback has
// no return value to stop that walk, so failed turns the remaining visits into no-ops.
struct SaveOrder {
    ZoList *items;
    size_t keyWidth;
    size_t valueWidth;
    bool first;
    bool failed;
};

// Sorted by sequence number; an entry goes before those of equal number, so
// entries set since the load (number 0) come first, newest walk position first.
void placeEntry(void *key, void *value, void *user)
{
    auto *order = static_cast<SaveOrder *>(user);
    if (order->failed) {
        return;
    }
    auto *property = static_cast<const ZoProperty *>(value);
    auto *item = static_cast<SaveItem *>(bvCalloc(1, sizeof(SaveItem)));
    if (item == nullptr) {
        PROP_ERROR("actioFunc: zoCalloc failed\n");
        order->failed = true;
        return;
    }
    item->key = static_cast<const char *>(key);
    item->property = property;

    // Every entry counts here, body comments included, so keyWidth is at least the length of each
    // key. The subtraction in writeEntries relies on this: it is unsigned and would wrap.
    order->keyWidth = std::max(order->keyWidth, strlen(item->key));
    size_t valueLength = property->value != nullptr ? strlen(property->value) : 0;
    // The first entry visited sets the width, capped at 32; later values widen it only if they are
    // no longer than 32. Value lengths 5, 12 and 40 give 12, while 40, 5 and 12 give 32.
    if (order->first) {
        order->valueWidth = std::min(valueLength, kValueWidthCap);
        order->first = false;
    } else if (valueLength <= kValueWidthCap) {
        order->valueWidth = std::max(order->valueWidth, valueLength);
    }

    // Insertion sort: with numbers 3 and 7 in the list, a 5 passes the 3, stops at the 7 and goes
    // in front of it.
    ZoListNode *node = zoListFront(order->items);
    while (node != nullptr &&
           static_cast<SaveItem *>(zoListGetData(node))->property->sequence < property->sequence) {
        node = zoListNext(node);
    }
    int status = node != nullptr ? zoListInsertBefore(order->items, node, item)
                                 : zoListInsertBack(order->items, item);
    if (status != ZO_SUCCESS) {
        PROP_ERROR(node != nullptr ? "zoListInsertBefore failed\n" : "zoListInsertAfter failed\n");
        bvFree(item);
        order->failed = true;
    }
}

void freeSaveItem(void *data, void *)
{
    bvFree(data);
}

void writeBlanks(FILE *stream, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        putc(' ', stream);
    }
}

void writeEntries(FILE *stream, const SaveOrder &order)
{
    for (ZoListNode *node = zoListFront(order.items); node != nullptr; node = zoListNext(node)) {
        auto *item = static_cast<const SaveItem *>(zoListGetData(node));
        size_t keyLength = strlen(item->key);
        fputs(item->key, stream);
        writeBlanks(stream, order.keyWidth + kColumnGap - keyLength);
        size_t valueLength = 0;
        if (item->property->kind == ZO_PROPERTY_VALUE && item->property->value != nullptr) {
            fputs(item->property->value, stream);
            valueLength = strlen(item->property->value);
        }
        if (item->property->comment != nullptr) {
            size_t column = order.valueWidth + kColumnGap;
            // With a valueWidth of 6 the column is 10, so "80" is followed by 8 blanks, and a
            // value of 10 or more characters by one. At least one blank is required, since a '#'
            // directly after a bare value would be read back as part of it.
            writeBlanks(stream, column > valueLength ? column - valueLength : 1);
            putc('#', stream);
            fputs(item->property->comment, stream);
        }
        putc('\n', stream);
    }
}

// Writes the whole file to the open temporary stream; false after a report.
bool writeFile(ZoPropertyFile *file, FILE *stream)
{
    // Results of the single writes are not checked here; finishTemporary asks ferror, which
    // remembers an earlier failure.
    for (ZoListNode *node = zoListFront(file->header); node != nullptr; node = zoListNext(node)) {
        fputs(static_cast<const char *>(zoListGetData(node)), stream);
    }
    putc('\n', stream);

    SaveOrder order{};
    order.first = true;
    order.items = zoListConstruct("list");
    if (order.items == nullptr) {
        PROP_ERROR("zoListConstruct failed\n");
        return false;
    }
    // The hash's own walk order means nothing to the reader of the saved file; placeEntry turns it
    // into line order.
    zoHashForEachLoop(file->entries, placeEntry, &order);
    if (!order.failed) {
        writeEntries(stream, order);
    }
    zoListDestruct(order.items, freeSaveItem, nullptr);
    return !order.failed;
}

// Returns either configured or buffer, so both must outlive the result; buffer is filled only when
// configured is empty. A path that doesn't fit gives null instead of a cut name.
const char *haPath(const char *configured, const char *relative, char *buffer, size_t size)
{
    if (configured[0] != '\0') {
        return configured;
    }
    const char *base = zoGetBaseDir();
    if (snprintf(buffer, size, "%s/%s", base != nullptr ? base : ".", relative) >=
        static_cast<int>(size)) {
        return nullptr;
    }
    return buffer;
}

// Copies the saved file to the HA peer when HA is enabled. Never fails the
// save: every problem is only traced.
void replicate(const char *name)
{
    const char *role = nullptr;
    const char *fileName = nullptr;
    // The name may stand anywhere in the path. Files matching neither name are never replicated.
    if (strstr(name, "guiSvr.cfg") != nullptr) {
        role = "GuiSvr";
        fileName = "guiSvr.cfg";
    } else if (strstr(name, "devSvr.cfg") != nullptr) {
        role = "DevSvr";
        fileName = "devSvr.cfg";
    } else {
        return;
    }

    char configBuffer[PATH_MAX];
    const char *configPath = haPath(haConfigPath, kHaConfigDefault, configBuffer,
                                    sizeof(configBuffer));
    ZoPropertyFile *ha = nullptr;
    // The HA configuration is read afresh for each replicated save, so switching HA on or off
    // takes effect at the next one.
    if (configPath == nullptr || zoPropertyFileFullyQualifiedOpen(configPath, &ha) != 0) {
        PROP_ERROR("zoPropertyFileFullyQualifiedOpen failed\n");
        PROP_TRACE(ZO_PRINTER_WARN, "Sync property file failed: %s\n", name);
        return;
    }
    char enabled[128];
    // The comparison is exact: "Yes" or a quoted "yes" leaves replication off, and so does a
    // missing key.
    if (zoPropertyGetStr(ha, "highAvail.isHaEnabled", enabled, sizeof(enabled)) == 0 &&
        (strcmp(enabled, "yes") == 0 || strcmp(enabled, "y") == 0)) {
        char scriptBuffer[PATH_MAX];
        const char *script = haPath(haScriptPath, kHaScriptDefault, scriptBuffer,
                                    sizeof(scriptBuffer));
        if (script == nullptr) {
            PROP_ERROR(" haDoDirect script failed\n");
            PROP_TRACE(ZO_PRINTER_WARN, "Sync property file failed: %s\n", name);
        } else {
            PROP_TRACE(ZO_PRINTER_NOTICE, "replicate file: %s %s %s \n", script, role, fileName);
            // Started without a shell: the base directory may hold any byte.
            char *argv[] = {const_cast<char *>(script), const_cast<char *>(role),
                            const_cast<char *>(fileName), nullptr};
            if (zoSpawnv(script, argv) != 0) {
                PROP_ERROR(" haDoDirect script failed\n");
                PROP_TRACE(ZO_PRINTER_WARN, "Sync property file failed: %s\n", name);
            }
        }
    }
    zoPropertyFileDestruct(ha);
}

// Opens a fresh temporary file that only the owner can read: the file may
// hold private keys until it is given the original's mode.
int openTemporary(const char *path)
{
    // A temporary file left by an interrupted save would make O_EXCL fail, so it is removed first.
    // Finding none is the normal case.
    if (unlink(path) != 0 && errno != ENOENT) {
        return -1;
    }
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Writes, gives the original's owner and mode, syncs and closes the
// temporary file; false after a report.
bool finishTemporary(ZoPropertyFile *file, int fd, const char *tmpName, const struct stat &original)
{
    FILE *stream = zoFDopen(fd, "w");
    if (stream == nullptr) {
        // Without a stream the descriptor still has to be closed by hand; once the stream exists,
        // zoFclose closes both.
        close(fd);
        PROP_ERROR("Error opening file\n");
        return false;
    }
    bool ok = writeFile(file, stream);
    // Flushed before fsync, which can only sync what has already left the stream's buffer.
    if (ok && (fflush(stream) != 0 || ferror(stream))) {
        // Saved at once, because the tracing itself may change errno.
        int err = errno;
        PROP_ERROR("write(%s) failed [errno=%d, %s]\n", tmpName, err, strerror(err));
        ok = false;
    }
    if (ok) {
        if ((original.st_uid != geteuid() || original.st_gid != getegid()) &&
            fchown(fd, original.st_uid, original.st_gid) != 0) {
            // Only a privileged process can give files away; the mode still holds.
            int err = errno;
            PROP_TRACE(ZO_PRINTER_DEBUG, "fchown(%s) failed [errno=%d, %s]\n", tmpName, err,
                       strerror(err));
        }
        // The mode follows the owner change, which can clear the set-ID bits. It also comes after
        // the contents, so the file stays at 0600 until it is fully written.
        if (fchmod(fd, original.st_mode & 07777) != 0 || fsync(fd) != 0) {
            int err = errno;
            PROP_ERROR("fsync(%s) failed [errno=%d, %s]\n", tmpName, err, strerror(err));
            ok = false;
        }
    }
    // The close runs whatever ok says; its own failure is reported only if nothing failed earlier.
    if (zoFclose(stream) != 0 && ok) {
        PROP_ERROR("zoFclose('%s') failed\n", tmpName);
        ok = false;
    }
    return ok;
}

}  // namespace

ZoPropertyFile *zoPropertyFileConstruct(void)
{
    auto *file = static_cast<ZoPropertyFile *>(bvCalloc(1, sizeof(ZoPropertyFile)));
    if (file == nullptr) {
        PROP_ERROR("zoCalloc failed\n");
        return nullptr;
    }
    file->entries = zoHashConstruct("PropFileData", 1, 64);
    if (file->entries == nullptr) {
        PROP_ERROR("file is NULL\n");
        bvFree(file);
        return nullptr;
    }
    // Both functions have to be in place before the first insertion, or entries would be filed
    // under a different hash than the one used to look them up.
    zoHashOverrideHashFunc(file->entries, propertyHash);
    zoHashOverrideCompFunc(file->entries, propertyCompare);
    file->header = zoListConstruct("list");
    if (file->header == nullptr) {
        PROP_ERROR("zoListConstruct failed\n");
        // The table is still empty, so no function to free entries is needed.
        zoHashDestruct(file->entries, nullptr, nullptr);
        bvFree(file);
        return nullptr;
    }
    return file;
}

// Leaves the stream open for the caller. The path is recorded even though nothing is opened by it,
// since it is the only name zoPropertyFileSave will accept. Earlier entries are not cleared: a
// second load adds to them, with numbers starting at 1 again.
int zoPropertyFileLoadStream(ZoPropertyFile *file, FILE *stream, const char *path)
{
    if (file == nullptr || stream == nullptr || path == nullptr) {
        PROP_ERROR("file is NULL\n");
        return -1;
    }
    if (!setPath(file, path)) {
        return -1;
    }
    return parseLines(file, stream);
}

int zoPropertyFileLoad(ZoPropertyFile *file, const char *path)
{
    if (file == nullptr || path == nullptr) {
        PROP_ERROR("file is NULL\n");
        return -1;
    }
    if (!zoTestFile(path)) {
        PROP_ERROR("zoTestFile('%s') failed\n", path);
        return -1;
    }
    FILE *stream = zoFopen(path, "r");
    if (stream == nullptr) {
        PROP_ERROR("zoFopen(\"%s\")\n", path);
        return -1;
    }
    int result = zoPropertyFileLoadStream(file, stream, path);
    zoFclose(stream);
    return result;
}

// On success the caller owns the result and ends it with zoPropertyFileDestruct. On failure *file
// is null and whatever was loaded has been freed. The file argument itself must not be null.
int zoPropertyFileFullyQualifiedOpen(const char *path, ZoPropertyFile **file)
{
    *file = nullptr;
    ZoPropertyFile *loaded = zoPropertyFileConstruct();
    if (loaded == nullptr) {
        PROP_ERROR("zoPropertyFileConstruct() failed\n");
        return -1;
    }
    if (path == nullptr || !zoTestFile(path)) {
        PROP_ERROR("zoTestFile('%s') failed\n", path != nullptr ? path : "(null)");
        zoPropertyFileDestruct(loaded);
        return -1;
    }
    if (zoPropertyFileLoad(loaded, path) != 0) {
        PROP_ERROR("zoPropertyFileLoad() failed (%s).\n", path);
        zoPropertyFileDestruct(loaded);
        return -1;
    }
    *file = loaded;
    return 0;
}

// Accepts null. A failing hash teardown is reported as -1, but the header list and the file record
// are freed all the same, so the pointer is dead either way.
int zoPropertyFileDestruct(ZoPropertyFile *file)
{
    if (file == nullptr) {
        return 0;
    }
    int result = 0;
    if (zoHashDestruct(file->entries, deleteEntry, nullptr) != ZO_SUCCESS) {
        PROP_ERROR("zoHashDestruct failed\n");
        result = -1;
    }
    zoListDestruct(file->header, freeHeaderLine, nullptr);
    bvFree(file);
    return result;
}

// The result points into the file's own entry: it is gone once the key is set again or removed, or
// the file is destructed. Callers that keep it longer should use zoPropertyGetStr, which copies.
const char *zoPropertyFileGet(ZoPropertyFile *file, const char *key)
{
    if (file == nullptr || key == nullptr) {
        return nullptr;
    }
    for (ZoHashElement *e = zoHashGetFirstElementWithKey(file->entries, key); e != nullptr;
         e = zoHashGetNextElementWithKey(file->entries, e)) {
        auto *property = static_cast<const ZoProperty *>(zoHashGetVal(e));
        if (property->kind == ZO_PROPERTY_VALUE) {
            return property->value;
        }
    }
    return nullptr;
}

namespace {

const char *findOrReport(ZoPropertyFile *file, const char *key)
{
    const char *value = zoPropertyFileGet(file, key);
    // A device without a one-time password is the normal case: no report.
    if (value == nullptr && (key == nullptr || strcmp(key, "otp") != 0)) {
        PROP_ERROR("Property %s not found in property file\n", key != nullptr ? key : "(null)");
    }
    return value;
}

int getNumber(ZoPropertyFile *file, const char *key, uint32_t *number)
{
    const char *value = findOrReport(file, key);
    if (value == nullptr) {
        return -1;
    }
    unsigned long parsed = 0;
    // Where unsigned long has 64 bits, 4294967296 parses without error, so the range needs its own
    // check. On failure *number is left as it was.
    if (zoStrtoul(value, nullptr, 10, &parsed) != 0 || parsed > UINT32_MAX) {
        PROP_ERROR("%s property is non-numeric\n", key);
        return -1;
    }
    *number = static_cast<uint32_t>(parsed);
    return 0;
}

// What a save writes must load back as the same entry: a line end would
// start a line of its own (a further key), and a blank ends a bare value.
bool hasLineEnd(const char *text)
{
    return strpbrk(text, "\r\n") != nullptr;
}

bool keyCanBeWritten(const char *key)
{
    // An empty key would leave the value to be read as the key, and a leading '#' would turn the
    // line into a comment. A '#' further in, as in "a#b", does no harm.
    if (*key == '\0' || *key == '#') {
        return false;
    }
    for (const char *p = key; *p != '\0'; p++) {
        if (isBlank(*p)) {
            return false;
        }
    }
    return true;
}

// A bare value is one run of non-blank bytes; a quoted one may hold blanks
// but ends at its first inner quote, which must be its last byte.
bool valueCanBeWritten(const char *value)
{
    size_t length = strlen(value);
    // An empty value would leave a key alone on its line, which the parser rejects for the whole
    // file.
    if (length == 0 || hasLineEnd(value)) {
        return false;
    }
    if (value[0] == '"') {
        const char *close = strchr(value + 1, '"');
        // For "a b" in quotes the length is 5 and the closing quote is at index 4, so it passes.
        // With a further quote in the middle, strchr stops there and the value is refused, as is a
        // lone quote.
        return close != nullptr && close == value + length - 1;
    }
    for (const char *p = value; *p != '\0'; p++) {
        if (isBlank(*p)) {
            return false;
        }
    }
    return true;
}

// Blanks and further '#' characters are fine, because a comment runs to the end of its line.
bool commentCanBeWritten(const char *comment)
{
    return !hasLineEnd(comment);
}

}  // namespace

int zoPropertyGetStr(ZoPropertyFile *file, const char *key, char *buffer, size_t size)
{
    const char *value = findOrReport(file, key);
    if (value == nullptr || buffer == nullptr || size == 0) {
        return -1;
    }
    // A value that doesn't fit is cut and still returns 0: with size 4, "abcdef" becomes "abc".
    // The buffer is always terminated on success and untouched on failure.
    size_t length = std::min(strlen(value), size - 1);
    memcpy(buffer, value, length);
    buffer[length] = '\0';
    return 0;
}

int zoPropertyGetUint32(ZoPropertyFile *file, const char *key, uint32_t *value)
{
    return getNumber(file, key, value);
}

int zoPropertyGetUint16(ZoPropertyFile *file, const char *key, uint16_t *value)
{
    uint32_t number = 0;
    if (getNumber(file, key, &number) != 0) {
        return -1;
    }
    *value = static_cast<uint16_t>(number);
    return 0;
}

int zoPropertyFileSet(ZoPropertyFile *file, const char *key, const char *value,
                      const char *comment)
{
    if (file == nullptr || key == nullptr) {
        PROP_ERROR("key is NULL\n");
        return -1;
    }
    // Checked before anything is changed, so a refused call leaves the file's entries as they
    // were.
    if (!keyCanBeWritten(key) || (value != nullptr && !valueCanBeWritten(value)) ||
        (comment != nullptr && !commentCanBeWritten(comment))) {
        PROP_ERROR("refused to set %s: a line end, or a blank outside double quotes, would not "
                   "read back as written\n",
                   key);
        return -1;
    }
    // A null value means removal, and it covers every entry under the key.
    if (value == nullptr) {
        if (zoHashRemoveAllWithKey(file->entries, key, deleteEntry, nullptr) != ZO_SUCCESS) {
            PROP_ERROR("could not remove %s from hash\n", key);
            return -1;
        }
        return 0;
    }

    auto *property = static_cast<ZoProperty *>(bvCalloc(1, sizeof(ZoProperty)));
    if (property == nullptr) {
        PROP_ERROR("zoCalloc failed\n");
        return -1;
    }
    // The sequence stays 0 from bvCalloc, so a replaced entry also moves ahead of the loaded ones
    // at the next save.
    property->kind = ZO_PROPERTY_VALUE;
    property->value = zoStrdup(value);
    if (property->value == nullptr ||
        (comment != nullptr && (property->comment = zoStrdup(comment)) == nullptr)) {
        PROP_ERROR("zoStrdup() failed\n");
        freeProperty(property);
        return -1;
    }

    ZoHashElement *element = zoHashGetFirstElementWithKey(file->entries, key);
    if (element != nullptr) {
        // The old record is fetched before the swap and freed only after it succeeds, so a failure
        // leaves the entry usable. Its comment goes with it: a null comment argument drops the
        // previous one.
        auto *old = static_cast<ZoProperty *>(zoHashGetVal(element));
        if (zoHashResetVal(element, property) != ZO_SUCCESS) {
            PROP_ERROR("zoHashResetVal() failed\n");
            freeProperty(property);
            return -1;
        }
        freeProperty(old);
        return 0;
    }
    // The hash needs a key of its own, as deleteEntry will free it; the caller's string may go
    // away after the call.
    char *keyCopy = zoStrdup(key);
    if (keyCopy == nullptr) {
        PROP_ERROR("zoStrdup() failed\n");
        freeProperty(property);
        return -1;
    }
    if (zoHashInsert(file->entries, keyCopy, property) != ZO_SUCCESS) {
        PROP_ERROR("zoHashInsert() failed\n");
        bvFree(keyCopy);
        freeProperty(property);
        return -1;
    }
    return 0;
}

int zoPropertyFileSave(ZoPropertyFile *file, const char *name)
{
    if (file == nullptr || name == nullptr) {
        PROP_ERROR("file is NULL\n");
        return -1;
    }
    // Only the path recorded by the load is accepted, compared byte for byte, so another spelling
    // of the same path is refused too.
    if (strcmp(name, file->path) != 0) {
        PROP_ERROR("Cannot save property file with new filename '%s'.  It should be saved with the "
                   "original name '%s'\n",
                   name, file->path);
        return -1;
    }
    if (strcmp(name, kTpxConfig) == 0) {
        PROP_TRACE(ZO_PRINTER_DEBUG, "Saving tpx.cfg\n");
    }
    struct stat original;
    // The original must still exist: its owner and mode are carried over to the replacement, so a
    // save can't create a new file.
    if (!zoTestFile(name) || stat(name, &original) != 0) {
        PROP_ERROR("testFile %s failed!\n", name);
        return -1;
    }
    PROP_TRACE(ZO_PRINTER_NOTICE, "save property file %s\n", name);

    char tmpName[ZO_PROPERTY_FILE_PATH_SIZE];
    // The temporary name lies in the original's directory, because rename can't replace a file
    // across file systems.
    int n = snprintf(tmpName, sizeof(tmpName), "%s.tmp", name);
    // A cut name could point at another file, even the original.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(tmpName)) {
        PROP_ERROR("Error opening file\n");
        return -1;
    }
    int fd = openTemporary(tmpName);
    if (fd < 0) {
        int err = errno;
        PROP_ERROR("open(%s) failed [errno=%d, %s]\n", tmpName, err, strerror(err));
        PROP_ERROR("Error opening file\n");
        return -1;
    }
    if (!finishTemporary(file, fd, tmpName, original)) {
        unlink(tmpName);
        return -1;
    }
    if (!zoTestFile(tmpName)) {
        PROP_ERROR("testFile %s failed!\n", tmpName);
        return -1;
    }
    // The contents have been synced by now, and rename swaps the name in one step, so a reader
    // opening the file gets either the old version or the complete new one.
    if (zoRename(tmpName, name) != 0) {
        PROP_ERROR("rename %s failed!\n", tmpName);
        return -1;
    }
    // Comes after the rename so that the script finds the new contents. Its outcome doesn't affect
    // the result, as the local save is already done.
    replicate(name);
    return 0;
}

int zoPropertyFileSetHaPaths(const char *haConfig, const char *haScript)
{
    // Both lengths are checked before either path is stored, so a refusal changes neither. A null
    // becomes an empty string, which selects the default in haPath.
    if ((haConfig != nullptr && strlen(haConfig) >= sizeof(haConfigPath)) ||
        (haScript != nullptr && strlen(haScript) >= sizeof(haScriptPath))) {
        return -1;
    }
    snprintf(haConfigPath, sizeof(haConfigPath), "%s", haConfig != nullptr ? haConfig : "");
    snprintf(haScriptPath, sizeof(haScriptPath), "%s", haScript != nullptr ? haScript : "");
    return 0;
}

int zoPropertyFileStart(void)
{
    // A repeated start keeps the existing mutex, which someone may be holding.
    if (propertyFileMutex.load() != nullptr) {
        return 0;
    }
    ZoMutex *mutex = zoMutexConstruct();
    if (mutex == nullptr) {
        return -1;
    }
    propertyFileMutex.store(mutex);
    return 0;
}

int zoPropertyFileStop(void)
{
    // The exchange clears the pointer before the mutex is destroyed, so later lock calls fail
    // cleanly and a second stop finds nothing to destroy. Callers must have released the lock by
    // then.
    ZoMutex *mutex = propertyFileMutex.exchange(nullptr);
    if (mutex != nullptr) {
        zoMutexDestruct(mutex);
    }
    return 0;
}

int zoPropertyFileRwMutexLock(void)
{
    ZoMutex *mutex = propertyFileMutex.load();
    if (mutex == nullptr || zoMutexLock(mutex) != 0) {
        PROP_ERROR("lock propertyFileMutex failed!\n");
        return -1;
    }
    return 0;
}

// Three results: 0 when the lock was taken, 1 when it could not be taken, and -1 when there is no
// mutex.
int zoPropertyFileRwMutexTrylock(void)
{
    ZoMutex *mutex = propertyFileMutex.load();
    if (mutex == nullptr) {
        PROP_ERROR("lock propertyFileMutex failed!\n");
        return -1;
    }
    return zoMutexTrylock(mutex) == 0 ? 0 : 1;
}

// Returns 0 even without a mutex, so the result doesn't show whether a lock was held.
int zoPropertyFileRwMutexUnlock(void)
{
    ZoMutex *mutex = propertyFileMutex.load();
    if (mutex != nullptr) {
        zoMutexUnlock(mutex);
    }
    return 0;
}
