/*
 * Maps command words to handlers and runs one console line at a time. A line is cut into words in
 * place, the first word is looked up in the table's hash, and the handler found there gets the
 * words as its argv. Each entry sits in two structures at once: the hash serves lookup by name,
 * and the chain keeps the order of addition for the help listing and for teardown. Entries and
 * tables carry a pattern that is checked before use and set to zero just before their memory is
 * freed.
 */
#include "mechs/cmd_table.h"

#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"

namespace {

#define CMD_TRACE(level, ...) ZO_TRACE(mechsLinkSupport_level, level, __VA_ARGS__)

// A caller error this module can refuse.
#define CMD_VALIDATE_FAILED(expression)                                                            \
    CMD_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",      \
              expression, __FILE__, static_cast<unsigned>(__LINE__))

bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

const char *shownName(const ZoCmdTable *table)
{
    return table->name != nullptr ? table->name : "(null)";
}

// Length without the terminating NUL. Insert, lookup and delete have to agree on this length, or
// an entry that was added could not be found again.
int32_t keyLength(const char *name)
{
    return static_cast<int32_t>(strlen(name));
}

// The entry registered under name, or NULL; an entry found without its
// pattern is reported and treated as absent.
ZoCmdEntry *findEntry(ZoCmdTable *table, const char *name)
{
    auto *entry = static_cast<ZoCmdEntry *>(zoEhashLookup(table->entries, name, keyLength(name)));
    if (entry != nullptr && entry->pattern != CMDENTRYPATTERN) {
        CMD_VALIDATE_FAILED("CMDENTRYPATTERN == entry->pattern");
        return nullptr;
    }
    return entry;
}

// A wrong pattern here means freed or overwritten memory, never input.
void freeEntry(ZoCmdTable *table, ZoCmdEntry *entry)
{
    if (table->pattern != CMDTABLEPATTERN) {
        ZO_TRACE_CORE("Table pattern not valid. It is %d while it should be %d\n",
                      static_cast<int>(table->pattern), static_cast<int>(CMDTABLEPATTERN));
    }
    if (entry->pattern != CMDENTRYPATTERN) {
        ZO_TRACE_CORE("Entry pattern not valid. It is %d while it should be %d\n",
                      static_cast<int>(entry->pattern), static_cast<int>(CMDENTRYPATTERN));
    }
    // The entry leaves both structures before anything is freed. The hash delete takes entry->name
    // as its key, so the name has to outlive that call.
    zoChainExtract(&entry->link);
    if (zoEhashDelete(table->entries, entry->name, keyLength(entry->name)) != entry) {
        CMD_TRACE(ZO_PRINTER_ERROR, "Command table entry deletion error, there can be only one!\n");
    }
    if (!zoChainEmpty(&entry->link)) {
        ZO_TRACE_CORE("Member chain is not empty and cmdEntry is being destructed\n");
    }
    if (entry->pattern != CMDENTRYPATTERN) {
        ZO_TRACE_CORE("Command pattern not valid. It is %d while it should be %d\n",
                      static_cast<int>(entry->pattern), static_cast<int>(CMDENTRYPATTERN));
    }
    bvFree(entry->name);
    bvFree(entry->help);
    entry->pattern = 0;
    bvFree(entry);
}

// The table itself is registered as this command's user pointer, which is how the handler reaches
// the entries. Without an argument it walks the chain from the head until it comes back to the
// head; with one it describes argv[1] and ignores further words.
int helpCmd(void *user, int argc, char **argv, ZoDebugResponse *response)
{
    auto *table = static_cast<ZoCmdTable *>(user);
    if (argc < 2) {
        for (ZoChain *link = zoChainNext(&table->chain); link != &table->chain;
             link = zoChainNext(link)) {
            auto *cmd = static_cast<ZoCmdEntry *>(zoChainPayload(link));
            if (cmd->pattern != CMDENTRYPATTERN) {
                CMD_VALIDATE_FAILED("cmd->pattern == CMDENTRYPATTERN");
                return -1;
            }
            zoDebugResponsePrintf(response, "\t%s\n", cmd->name);
        }
        return 0;
    }
    ZoCmdEntry *cmd = findEntry(table, argv[1]);
    if (cmd == nullptr) {
        zoDebugResponsePrintf(response, "No Such command: %s\n", argv[1]);
        return -1;
    }
    // The format ends in a newline and the intrinsic help strings bring their own, so "help echo"
    // prints an empty line after the text.
    zoDebugResponsePrintf(response, "\t%s : %s\n", cmd->name, cmd->help);
    return 0;
}

// Starts at argv[0], so the command word is echoed too. Each word is followed by one blank, which
// turns "echo a  b" into "echo a b " and a newline.
int echoCmd(void *, int argc, char **argv, ZoDebugResponse *response)
{
    for (int i = 0; i < argc; i++) {
        zoDebugResponsePrintf(response, "%s ", argv[i]);
    }
    zoDebugResponsePrintf(response, "\n");
    return 0;
}

// Succeeds silently whatever follows. The "#" has to stand as a word of its own: "#note" is looked
// up as the command "#note" and is unknown.
int commentCmd(void *, int, char **, ZoDebugResponse *)
{
    return 0;
}

}  // namespace

int zoStringChopWords(char *line, int maxWords, char **words, int *count)
{
    int n = 0;
    size_t pos = 0;
    // The bound is inclusive because the NUL of a line with exactly ZO_CMD_MAX_LINE bytes stands
    // at index 2048. A line whose NUL comes later leaves the loop and is refused.
    while (pos <= ZO_CMD_MAX_LINE) {
        char c = line[pos];
        if (c == '\0') {
            *count = n;
            return 0;
        }
        if (isSeparator(c)) {
            line[pos++] = '\0';
            continue;
        }
        // Tested only when a further word begins, so exactly maxWords words followed by separators
        // still pass. On this return count is not written, but separators already passed have
        // become NULs.
        if (n == maxWords) {
            return -1;
        }
        // The words point into line and are not copies, so they are valid only as long as the
        // caller's buffer.
        words[n++] = &line[pos];
        // The word runs to the next separator or the end, but never past the
        // limit: the byte after it is not read.
        while (pos <= ZO_CMD_MAX_LINE && line[pos] != '\0' && !isSeparator(line[pos])) {
            pos++;
        }
    }
    CMD_TRACE(ZO_PRINTER_ERROR, "zoStringChopWords: string too long\n");
    return -1;
}

ZoCmdTable *zoCmdTableConstruct(const char *name)
{
    auto *table = static_cast<ZoCmdTable *>(bvCalloc(1, sizeof(ZoCmdTable)));
    if (table == nullptr) {
        CMD_TRACE(ZO_PRINTER_ERROR, "Cannot allocate a cmd table\n");
        return nullptr;
    }
    table->pattern = CMDTABLEPATTERN;
    // The chain is set up before the first step that can fail, since zoCmdTableDestruct also takes
    // half-built tables.
    zoChainZero(&table->chain, nullptr);
    if (name != nullptr && (table->name = zoStrdup(name)) == nullptr) {
        CMD_TRACE(ZO_PRINTER_ERROR, "Cannot allocate a cmd table\n");
        zoCmdTableDestruct(table);
        return nullptr;
    }
    table->entries = zoEhashConstruct(0);
    if (table->entries == nullptr ||
        zoCmdTableAddCmd(table, "help",
                         "Prints name of each command or the helpstring of a specific command\n",
                         helpCmd, table) != 0 ||
        zoCmdTableAddCmd(table, "echo", "Print the input line\n", echoCmd, table) != 0 ||
        zoCmdTableAddCmd(table, "#", "comments begin with #\n", commentCmd, table) != 0) {
        zoCmdTableDestruct(table);
        return nullptr;
    }
    return table;
}

void zoCmdTableDestruct(ZoCmdTable *table)
{
    if (table == nullptr) {
        return;
    }
    if (table->pattern != CMDTABLEPATTERN) {
        ZO_TRACE_CORE("Table pattern not valid. It is %d while it should be %d\n",
                      static_cast<int>(table->pattern), static_cast<int>(CMDTABLEPATTERN));
    }
    // The hash is still NULL when construction failed at the name or at the hash itself; no entry
    // can exist then.
    if (table->entries != nullptr) {
        // Deleting "help" through the public call reports a table whose "help" was removed
        // earlier. The teardown goes on either way.
        if (zoCmdTableDeleteCmd(table, "help") != 0) {
            CMD_TRACE(ZO_PRINTER_ERROR,
                      "Failed to delect intrinsic command 'help' in command table %s\n",
                      shownName(table));
        }
        while (!zoChainEmpty(&table->chain)) {
            // freeEntry takes the entry off the chain, and that is what moves this loop forward.
            freeEntry(table, static_cast<ZoCmdEntry *>(zoChainNextPayload(&table->chain)));
        }
        zoEhashDestruct(table->entries, nullptr);
    }
    bvFree(table->name);
    table->pattern = 0;
    bvFree(table);
}

int zoCmdTableAddCmd(ZoCmdTable *table, const char *name, const char *help, ZoCmdHandler handler,
                     void *user)
{
    if (table == nullptr || table->pattern != CMDTABLEPATTERN) {
        CMD_VALIDATE_FAILED("table->pattern == CMDTABLEPATTERN");
        return -1;
    }
    if (name == nullptr || handler == nullptr) {
        CMD_VALIDATE_FAILED("name != NULL && handler != NULL");
        return -1;
    }
    // Checked before anything is allocated, so a refused duplicate leaves the table and its first
    // entry untouched.
    if (zoEhashLookup(table->entries, name, keyLength(name)) != nullptr) {
        CMD_TRACE(ZO_PRINTER_WARN, "REgistering already existing command in cmdTable '%s'\n", name);
        return -1;
    }
    auto *entry = static_cast<ZoCmdEntry *>(bvCalloc(1, sizeof(ZoCmdEntry)));
    if (entry != nullptr) {
        entry->name = zoStrdup(name);
        entry->help = zoStrdup(help != nullptr ? help : "");
    }
    // One test covers all three allocations and the insert. The entry joins the chain only after
    // this point, so the failure path has just its own memory to free.
    if (entry == nullptr || entry->name == nullptr || entry->help == nullptr ||
        zoEhashInsert(table->entries, entry->name, keyLength(name), entry) == nullptr) {
        CMD_TRACE(ZO_PRINTER_ERROR, "Cannot allocate command entry for command table\n");
        if (entry != nullptr) {
            bvFree(entry->name);
            bvFree(entry->help);
            bvFree(entry);
        }
        return -1;
    }
    // The pattern goes in once the entry is in the hash; until then the entry does not count as
    // live.
    entry->pattern = CMDENTRYPATTERN;
    entry->user = user;
    entry->handler = handler;
    zoChainZero(&entry->link, entry);
    // The predecessor of the head is the last entry, so the new one is appended at the end.
    zoChainInsert(zoChainPrev(&table->chain), &entry->link);
    return 0;
}

int zoCmdTableDeleteCmd(ZoCmdTable *table, const char *name)
{
    if (table == nullptr || name == nullptr) {
        CMD_VALIDATE_FAILED("table != NULL && name != NULL");
        return -1;
    }
    if (table->pattern != CMDTABLEPATTERN) {
        ZO_TRACE_CORE("Table pattern not valid. It is %d while it should be %d\n",
                      static_cast<int>(table->pattern), static_cast<int>(CMDTABLEPATTERN));
    }
    // Looks in the hash directly and not through findEntry, which would pass off an entry with a
    // wrong pattern as absent. Here such an entry reaches the pattern check in freeEntry.
    auto *entry = static_cast<ZoCmdEntry *>(zoEhashLookup(table->entries, name, keyLength(name)));
    if (entry == nullptr) {
        // An unknown name is not traced here; the caller decides whether it matters, as
        // zoCmdTableDestruct does for "help".
        return -1;
    }
    freeEntry(table, entry);
    return 0;
}

int zoCmdTableProcessArgs(ZoCmdTable *table, int argc, char **argv, ZoDebugResponse *response)
{
    if (table == nullptr || table->pattern != CMDTABLEPATTERN) {
        CMD_VALIDATE_FAILED("table->pattern == CMDTABLEPATTERN");
        return -1;
    }
    if (argc <= 0) {
        return 0;
    }
    ZoCmdEntry *entry = findEntry(table, argv[0]);
    if (entry == nullptr) {
        zoDebugResponsePrintf(response, "No command '%s' in '%s'\n", argv[0], shownName(table));
        return -1;
    }
    // The handler may delete its own entry: nothing of it is used afterwards.
    int r = entry->handler(entry->user, argc, argv, response);
    if (r != 0) {
        // argv[0] is the caller's word and not entry->name, so it can still be printed after the
        // handler has deleted its entry.
        zoDebugResponsePrintf(response, "FAILED %s cmd\n", argv[0]);
    }
    return r;
}

int zoCmdTableProcessLine(ZoCmdTable *table, char *line, ZoDebugResponse *response)
{
    char *words[ZO_CMD_MAX_WORDS];
    int count = 0;
    // The NULL test comes first because the splitter reads line at once. The table is not looked
    // at here; zoCmdTableProcessArgs checks it.
    if (line == nullptr || zoStringChopWords(line, ZO_CMD_MAX_WORDS, words, &count) != 0) {
        zoDebugResponsePrintf(response, "Error: Cannot parse command line into words\n");
        return -1;
    }
    return zoCmdTableProcessArgs(table, count, words, response);
}
