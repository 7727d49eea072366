/*
 * Turns the statistics tree into sets and renders chosen paths from it. The metadata request walks
 * the tree in pre-order and nests one set per node. The list functions work in two steps: one
 * collects paths from a request set, the next looks each path up and formats its value. Both set
 * builders hand the result to the caller on success and destroy it on failure. A list keeps the
 * root it saw when it was made, so it must not be rendered after that tree is shut down.
 */
#include "mechs/stat_set.h"

#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"
#include "mechs/stat_trace.h"

namespace
{

constexpr int META_DEPTH_LIMIT = 100;
// Target sets per depth: the top node's depth 0 to 32.
constexpr int META_DEPTHS = 33;
constexpr uint32_t META_CONTEXT_PATTERN = 0x20040609u;

struct MetaContext {
    uint32_t pattern;
    ZoSet *targets[META_DEPTHS];
};

// Hangs the node's set into targets[depth] and, for a group, leaves an empty children set in
// targets[depth + 1]. Pre-order makes this work: a node's descendants come before its next
// sibling, so a slot holds the children set of the current ancestor one level up. For io.session,
// io at depth 1 fills targets[2], where session then lands.
int metaVisitor(ZoStatNode *node, int depth, void *opaque)
{
    auto *context = static_cast<MetaContext *>(opaque);
    if (context == nullptr || context->pattern != META_CONTEXT_PATTERN) {
        ZO_TRACE_CORE("metadata context pattern is not valid\n");
    }
    // Zero rather than an error, so that a deep node is skipped and the walk goes on with the
    // rest.
    if (depth >= META_DEPTHS) {
        return 0;
    }
    ZoSet *entry = zoSetConstruct(node->help, 0);
    if (entry == nullptr) {
        return -1;
    }
    bool hasChildren = !zoChainEmpty(&node->children);
    const char *type = hasChildren ? "group"
                       : node->statistic != nullptr
                           ? zoStatKindName(node->statistic->tag.load(std::memory_order_relaxed))
                           : "-nostat-";
    if (zoSetInsert(entry, "type", type) != 0 ||
        zoSetInsertSet(context->targets[depth], node->name, entry) != 0) {
        zoSetDestruct(entry);
        return -1;
    }
    if (hasChildren && depth + 1 < META_DEPTHS) {
        ZoSet *children = zoSetConstruct(nullptr, 0);
        if (children == nullptr || zoSetInsertSet(entry, "children", children) != 0) {
            // The entry already belongs to its parent's set here and goes when the caller destroys
            // the result, so just the children set is freed.
            zoSetDestruct(children);
            return -1;
        }
        context->targets[depth + 1] = children;
    }
    return 0;
}

void freeEntry(ZoStatsListEntry *entry)
{
    bvFree(entry->path);
    bvFree(entry);
}

int listParseError(ZoStatsList *list, ZoStatsList **out)
{
    STAT_TRACE(ZO_PRINTER_ERROR, "statistics list parse error\n");
    zoStatisticsListDestruct(list);
    *out = nullptr;
    return -1;
}

} // namespace

int zoStatisticsGetMetaDataRequest(void *, ZoSet **set)
{
    *set = nullptr;
    ZoStatistics *root = zoStatisticsGetRoot();
    if (root == nullptr) {
        STAT_VALIDATE_FAILED("root != NULL");
        return -1;
    }
    ZoSet *result = zoSetConstruct(nullptr, 0);
    if (result == nullptr) {
        return -1;
    }
    MetaContext context{};
    context.pattern = META_CONTEXT_PATTERN;
    context.targets[0] = result;
    int status = zoStatWalk(root->top, META_DEPTH_LIMIT, 0, zoStatPreOrder, metaVisitor, &context);
    if (status != 0) {
        zoSetDestruct(result);
        return status;
    }
    *set = result;
    return 0;
}

int zoStatisticsConstructStatList(ZoSet *set, ZoStatsList **out)
{
    *out = nullptr;
    auto *list = static_cast<ZoStatsList *>(bvCalloc(1, sizeof(ZoStatsList)));
    if (list == nullptr) {
        return -1;
    }
    list->pattern = STATISTICSLISTPATTERN;
    list->root = zoStatisticsGetRoot();
    zoChainZero(&list->entries, nullptr);
    if (set == nullptr) {
        return listParseError(list, out);
    }
    ZoSetIter iter;
    zoSetIterInit(set, nullptr, &iter);
    ZoSet *child = nullptr;
    while (zoSetIterNext(&iter, nullptr, &child) == 0) {
        // The value is read as the name of the attribute's child set; a nested set without a name
        // counts as a missing value.
        const char *path = child != nullptr ? zoSetName(child) : nullptr;
        if (path == nullptr) {
            return listParseError(list, out);
        }
        STAT_TRACE(ZO_PRINTER_NOTICE, "AddStatPath %s\n", path);
        auto *entry = static_cast<ZoStatsListEntry *>(bvCalloc(1, sizeof(ZoStatsListEntry)));
        char *copy = zoStrdup(path);
        if (entry == nullptr || copy == nullptr) {
            bvFree(entry);
            bvFree(copy);
            zoStatisticsListDestruct(list);
            return -1;
        }
        entry->path = copy;
        zoChainZero(&entry->link, entry);
        // Inserting after the head's last link appends, which keeps the request's order.
        zoChainInsert(zoChainPrev(&list->entries), &entry->link);
    }
    *out = list;
    return 0;
}

int zoStatisticsGetStatsListSet(ZoStatsList *list, ZoSet **set)
{
    *set = nullptr;
    if (list == nullptr || list->pattern != STATISTICSLISTPATTERN) {
        STAT_VALIDATE_FAILED("statslist->pattern == STATISTICSLISTPATTERN");
        return -1;
    }
    ZoStatistics *root = list->root;
    if (root == nullptr || root->pattern != STATROOTPATTERN) {
        STAT_VALIDATE_FAILED("statslist->root->pattern == STATROOTPATTERN");
        return -1;
    }
    ZoSet *result = zoSetConstruct(nullptr, 0);
    if (result == nullptr) {
        return -1;
    }
    int status = 0;
    // Held over the loop so that a found node and its record cannot be deleted before they are
    // formatted. zoStatisticFindNode locks again, which the recursive mutex allows.
    zoStatisticsLock(root);
    for (ZoChain *link = zoChainNext(&list->entries); link != &list->entries && status == 0;
         link = zoChainNext(link)) {
        const char *path = static_cast<ZoStatsListEntry *>(zoChainPayload(link))->path;
        ZoStatNode *node = zoStatisticFindNode(root, path);
        if (node == nullptr) {
            ZoSet *empty = zoSetConstruct(nullptr, 0);
            // Appending lets a path that was listed twice appear twice.
            if (empty == nullptr || zoSetAppendSet(result, path, empty) != 0) {
                zoSetDestruct(empty);
                status = -1;
            }
            continue;
        }
        char text[256];
        char *end = zoStatisticFormat(node->statistic, text, text + sizeof(text));
        // A counter of 4 renders with a blank after it and becomes "4"; an average ends in a digit
        // and stays as it is.
        if (end > text && end[-1] == ' ') {
            end[-1] = '\0';
        }
        status = zoSetAppend(result, path, text[0] != '\0' ? text : "-nostat-");
    }
    zoStatisticsUnlock(root);
    if (status != 0) {
        zoSetDestruct(result);
        return -1;
    }
    *set = result;
    return 0;
}

void zoStatisticsListDestruct(ZoStatsList *list)
{
    if (list == nullptr) {
        return;
    }
    if (list->pattern != STATISTICSLISTPATTERN) {
        ZO_TRACE_CORE("statslist pattern is not STATISTICSLISTPATTERN\n");
    }
    ZoChain *link = zoChainNext(&list->entries);
    while (link != &list->entries) {
        // Read before the extraction, since the entry that holds the link is freed.
        ZoChain *next = zoChainNext(link);
        zoChainExtract(link);
        freeEntry(static_cast<ZoStatsListEntry *>(zoChainPayload(link)));
        link = next;
    }
    list->pattern = 0;
    bvFree(list);
}
