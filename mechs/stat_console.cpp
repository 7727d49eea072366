/*
 * Implements the "stats" module and command of the debug console on top of the statistics tree.
 * The handlers turn their words into flags, a depth and a start node with zoStatsParseArgs, and
 * runWalk then visits the subtree under the tree lock while walkVisitor prints, clears or
 * reconfigures each node according to the walk mode. A default path, kept in the user data shared
 * by all handlers, lets short names stand for longer ones; push, pop and the path entry change it.
 * zoStatisticsSetupDebugCommands must run first, as it creates that user data, and
 * zoStatisticsRemoveDebugCommands undoes it.
 */
#include "mechs/stat_console.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_time.h"
#include "mechs/debug_console.h"
#include "mechs/stat_trace.h"

const char zoStatsDebugModuleHelp[] =
    "Statistics from various modules.\nImplements a tree of modules and statististics within "
    "each module\nEach statistic has a path name such as 'io.session.links'\nUse the 'stats "
    "help' command\n";

// Each row becomes one variable of the console module when the commands are set up. The entries
// report and list can only be read and so have no set handler.
const ZoStatsDebugEntry zoStatsDebugEntries[ZO_STATS_DEBUG_ENTRIES] = {
    {"val", "Display a subtree of statistics\nExample 'get stats val io.session.links.linkcount'\n",
     zoStatisticsValSet, zoStatisticsValGet},
    {"report",
     "Print the current substrr of statisticsElements to be listed must be tagged using 'set "
     "stat cfg <name> +r'.\n",
     nullptr, zoStatisticsReportGet},
    {"path",
     "Used as a search path to allow short names to be used\n     values of '.' or 'stats' set "
     "the path to the top\n",
     zoStatisticsPathSet, zoStatisticsPathGet},
    {"cfg",
     "Set the configuration of one or more statistics nodes\n   +f -f   Fatal error flag for "
     "limits and watchdogs\n   +w -w   Warning messages for limits and watchdogs\n   +d -d   "
     "Periodic display to software error log\n   +r +-   reports flag, see '? stats report\n   "
     "-l=ddd  Most commands accept a levels (depth) argument\n",
     zoStatisticsCfgSet, zoStatisticsCfgGet},
    {"list",
     "List the subnodes of a statistics node.\n The -l=ddd argument constrols the depth of the "
     "list\n example 'stats list io.session -l=5'\n",
     nullptr, zoStatisticsListGet},
    {"timer",
     "Polling period. Does not affect when notices happen,\nonly the checking frequency. Units "
     "in seconds\n",
     zoStatisticsTimerSet, zoStatisticsTimerGet},
};

const char zoStatsCmdHelp[] = "stats path push\nstats path pop\nstats help\n";

namespace
{

constexpr uint32_t DEFAULT_LINE_PAUSE_USECS = 10000;
constexpr int REPORT_DEPTH = 100;

// Non-null exactly while the module is registered; setup and removal both decide by it. The
// handlers get the same object as their data pointer.
ZoStatisticsUserData *userData = nullptr;
// Atomic because the pause may be changed while a walk is printing. It guards no other data, so
// relaxed access is enough.
std::atomic<uint32_t> linePauseUsecs{DEFAULT_LINE_PAUSE_USECS};

const char generalHelp[] = "The stats commands are \n     stat push <pathsegment>\n     stats "
                           "pop\n     stats help\n     stats help args\n";
const char generalHelpTail[] =
    " '? stats' gets help in stats module configuration variabled and commands\n";

// Maps one argument word to a flag and to whether the word sets or clears it.
struct Modifier {
    const char *word;
    bool set;
    uint32_t flag;
};

// Words must match in full, so each flag is listed in a short and a long form for both signs. The
// depth argument -l= carries a value and is parsed separately.
constexpr Modifier modifiers[] = {
    {"+w", true, ZO_STAT_FLAG_WATCH},          {"+watch", true, ZO_STAT_FLAG_WATCH},
    {"-w", false, ZO_STAT_FLAG_WATCH},         {"-watch", false, ZO_STAT_FLAG_WATCH},
    {"+f", true, ZO_STAT_FLAG_FATAL},          {"+fatal", true, ZO_STAT_FLAG_FATAL},
    {"-f", false, ZO_STAT_FLAG_FATAL},         {"-fatal", false, ZO_STAT_FLAG_FATAL},
    {"+display", true, ZO_STAT_FLAG_DISPLAY},  {"+d", true, ZO_STAT_FLAG_DISPLAY},
    {"-display", false, ZO_STAT_FLAG_DISPLAY}, {"-d", false, ZO_STAT_FLAG_DISPLAY},
    {"+report", true, ZO_STAT_FLAG_REPORT},    {"+r", true, ZO_STAT_FLAG_REPORT},
    {"-report", false, ZO_STAT_FLAG_REPORT},   {"-r", false, ZO_STAT_FLAG_REPORT},
};

// The pattern written at setup tells this module's data from a wrong pointer passed by the
// console. Handlers that use this check stop with -1 before they touch the tree.
bool validUserData(const ZoStatisticsUserData *userdata)
{
    if (userdata == nullptr || userdata->pattern != STATISTICSUSERDATAPATTERN) {
        STAT_VALIDATE_FAILED("userdata->pattern == STATISTICSUSERDATAPATTERN");
        return false;
    }
    return true;
}

ZoStatisticsUserData *checkedUserData(void *data)
{
    auto *userdata = static_cast<ZoStatisticsUserData *>(data);
    if (userdata == nullptr || userdata->pattern != STATISTICSUSERDATAPATTERN) {
        ZO_TRACE_CORE("userdata pattern is not STATISTICSUSERDATAPATTERN\n");
    }
    return userdata;
}

// Both words stand for the top node as arguments; as a path value they empty the default path.
bool isTopWord(const char *word)
{
    return strcmp(word, ".") == 0 || strcmp(word, "stats") == 0;
}

// The node of the default path; the top node when it is empty; NULL when it
// names no node.
ZoStatNode *defaultNode(ZoStatisticsUserData *userdata)
{
    if (userdata->defaultPath[0] == '\0') {
        return userdata->root->top;
    }
    return zoStatisticFindNode(userdata->root, userdata->defaultPath);
}

// Accepts decimal digits only, so a sign makes it fail. Text without any digits yields 0, and "25"
// is built as 2, then 2 * 10 + 5.
bool parseDepth(const char *digits, int *depth)
{
    long long value = 0;
    for (const char *p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + (*p - '0');
        // Capping after every digit keeps the next multiplication well inside long long, however
        // many digits follow; a huge depth simply becomes INT_MAX.
        if (value > INT_MAX) {
            value = INT_MAX;
        }
    }
    *depth = static_cast<int>(value);
    return true;
}

// Spaces out the printed lines. The walk holds the tree lock meanwhile, so the pause also
// lengthens the time the tree stays locked: at the default, 100 lines add about a second. Zero
// turns it off.
void linePause()
{
    uint32_t usecs = linePauseUsecs.load(std::memory_order_relaxed);
    if (usecs != 0) {
        zoSleep(usecs);
    }
}

// What walkVisitor does at each node. CfgChange also prints like CfgShow, after altering the
// flags.
enum class WalkMode { Values, List, CfgShow, CfgChange, Clear };

// Passed through the walk as its opaque pointer. It and the arguments it points to live on the
// stack of runWalk, so a visitor must not keep them.
struct WalkContext {
    WalkMode mode;
    const ZoStatsArgs *args;
    ZoDebugResponse *response;
};

// Spells out all four flags, set or not, in a fixed order; with the leading blanks that is 12
// characters and the terminator.
void flagText(uint32_t flags, char *text, size_t size)
{
    snprintf(text, size, " %s %s %s %s", (flags & ZO_STAT_FLAG_FATAL) ? "+f" : "-f",
             (flags & ZO_STAT_FLAG_WATCH) ? "+w" : "-w",
             (flags & ZO_STAT_FLAG_DISPLAY) ? "+d" : "-d",
             (flags & ZO_STAT_FLAG_REPORT) ? "+r" : "-r");
}

// Resets a record according to its kind: one value, two values, or a clear function of its own for
// the stopwatch and the averaged time. Kinds not listed are left as they are.
void clearRecord(ZoStatistic *stat)
{
    switch (stat->tag.load(std::memory_order_relaxed)) {
    case zoStatCounter:
    case zoStatWatchdog:
    case zoStatRate:
    case zoStatTimestamp:
        zoStatisticSetValue(stat, 0, 0);
        break;
    case zoStatDoubleCounter:
    case zoStatAverage:
        zoStatisticSetValue(stat, 0, 0);
        zoStatisticSetValue(stat, 1, 0);
        break;
    case zoStatStopwatch:
        zoStatStopwatchClear(stat);
        break;
    case zoStatAvTime:
        zoStatAvTimeClear(stat);
        break;
    default:
        break;
    }
}

// Called once per node of the subtree. It returns 0 in every mode, also for a node it leaves out,
// so skipping one node does not turn the walk into a failure.
int walkVisitor(ZoStatNode *node, int, void *opaque)
{
    auto *context = static_cast<WalkContext *>(opaque);
    ZoStatistic *stat = node->statistic;
    switch (context->mode) {
    case WalkMode::Values: {
        // The report flag acts as a filter here, not as a change: it is preset for a report, and
        // the word +r on an ordinary value listing has the same effect.
        if ((context->args->setFlags & ZO_STAT_FLAG_REPORT) != 0 &&
            (node->flags & ZO_STAT_FLAG_REPORT) == 0) {
            return 0;
        }
        char text[256];
        zoStatisticFormat(stat, text, text + sizeof(text));
        zoDebugResponsePrintf(context->response, " %s %s\n", node->path, text);
        linePause();
        break;
    }
    case WalkMode::List:
        zoDebugResponsePrintf(context->response, " %s\n", node->path);
        linePause();
        break;
    case WalkMode::CfgChange:
        // Clearing comes last, so a flag named with both signs ends up cleared, whatever the order
        // of the words.
        node->flags = (node->flags | context->args->setFlags) & ~context->args->clearFlags;
        // Goes on to print the node, so the answer to a change shows the flags now in force.
        [[fallthrough]];
    case WalkMode::CfgShow: {
        char flags[32];
        flagText(node->flags, flags, sizeof(flags));
        zoDebugResponsePrintf(context->response, " %s %s %s\n",
                              stat != nullptr
                                  ? zoStatKindName(stat->tag.load(std::memory_order_relaxed))
                                  : "-nostat-",
                              node->name, flags);
        break;
    }
    case WalkMode::Clear:
        // Nodes without the clearable flag keep their values, even when the clear starts above
        // them.
        if ((node->flags & ZO_STAT_FLAG_CLEARABLE) != 0 && stat != nullptr) {
            clearRecord(stat);
        }
        break;
    }
    return 0;
}

// Resolves the start node from the words and walks its subtree. The tree
// stays locked from the first look-up to the end of the walk, so that no
// node found can be detached before it is shown.
int runWalk(ZoStatisticsUserData *userdata, int count, char **words, WalkMode mode,
            const char *header, ZoStatsArgs args, ZoDebugResponse *response)
{
    ZoStatistics *root = userdata->root;
    zoStatisticsLock(root);
    // Works on this function's own copy of the arguments, in which the caller may have preset
    // flags and depth.
    int result = zoStatsParseArgs(userdata, count, words, &args, response);
    if (result == 0 && args.node == nullptr) {
        // The header is printed only when the start node was not chosen by the user: no words at
        // all, or words without a node while no default path is set. With a default path and only
        // modifiers, such as -l=3, the lines come without it.
        bool defaultRoute = count == 0 || userdata->defaultPath[0] == '\0';
        args.node = defaultNode(userdata);
        if (args.node == nullptr) {
            // A default path that names no node always leads to the message below, even when words
            // were given.
            defaultRoute = true;
        }
        if (defaultRoute) {
            if (args.node == nullptr) {
                zoDebugResponsePrintf(response, "No default node\n");
                result = -1;
            } else if (header != nullptr) {
                // The header is itself the format string, so every header passed in must contain
                // exactly one %s for the path.
                zoDebugResponsePrintf(response, header, args.node->path);
            }
        }
    }
    if (result == 0) {
        WalkContext context{mode, &args, response};
        // Post-order visits children before their parent, so a node's own line follows those of
        // its subtree.
        result = zoStatWalk(args.node, args.depth, 0, zoStatPostOrder, walkVisitor, &context);
    }
    // Every outcome, parse errors included, passes through here, so the lock is released on each
    // path. An early return added above would leave the tree locked.
    zoStatisticsUnlock(root);
    return result;
}

// Starting values before parsing: no flags, no node and the given depth.
ZoStatsArgs defaultArgs(int depth)
{
    return ZoStatsArgs{0, 0, depth, nullptr};
}

// An entry that walks with the words after its name, depth 1 by default.
int walkEntry(void *data, int argc, char **argv, WalkMode mode, const char *header,
              ZoDebugResponse *response)
{
    auto *userdata = static_cast<ZoStatisticsUserData *>(data);
    // Must come before runWalk, which reads the tree root from this data straight away.
    if (!validUserData(userdata)) {
        return -1;
    }
    // The first two words are not arguments, so the parser starts at argv[2].
    return runWalk(userdata, argc - 2, argv + 2, mode, header, defaultArgs(1), response);
}

void answerGeneralHelp(ZoDebugResponse *response)
{
    zoDebugResponsePrintf(response, "%s", generalHelp);
    zoDebugResponsePrintf(response, "%s", generalHelpTail);
}

// Answers one topic. The fixed topics are tried first and anything else is looked up as a
// statistic, so a node named like a topic gives the topic's text. Any other number of words gets
// the general help and counts as success.
int answerHelp(ZoStatisticsUserData *userdata, int count, char **words, ZoDebugResponse *response)
{
    if (count != 1) {
        answerGeneralHelp(response);
        return 0;
    }
    const char *topic = words[0];
    zoDebugResponsePrintf(response, "stats help for '%s'\n", topic);
    if (strcmp(topic, "push") == 0) {
        zoDebugResponsePrintf(response,
                              "The 'stats push <segment>' command adds a segment to the statists "
                              "path.\nThe path is the default name or default prefix of s "
                              "statistic\n");
        return 0;
    }
    if (strcmp(topic, "pop") == 0) {
        zoDebugResponsePrintf(
            response,
            "The 'stats pop' command removes one segment from the \ndefault statistics path\n");
        return 0;
    }
    if (strcmp(topic, "list") == 0) {
        zoDebugResponsePrintf(response, "Same as 'get stats list <parameters>'\n");
        return 0;
    }
    if (strcmp(topic, "args") == 0) {
        zoDebugResponsePrintf(
            response,
            "Many commands take standard arguments, especially 'set stats cfg' \n"
            "   -l=10          # sets the recursion depth to 10\n"
            "   +watch +w      # Enable periodic checking\n"
            "   -watch -w   # disable periodic checking\n"
            "   +fatal +f      # check failure is fatal\n"
            "   -fatal -f   # chech failure is not fatal\n"
            "   +display +d    # enable periodic display\n"
            "   -display -d # disable periodic display   <pathname>     # full statistics node "
            "name or partial name\n");
        return 0;
    }
    ZoStatsArgs args = defaultArgs(1);
    // The path and help text printed below belong to the node, so the lock is kept until they have
    // been written out.
    zoStatisticsLock(userdata->root);
    int result = zoStatsParseArgs(userdata, 1, words, &args, response);
    if (result == 0 && args.node != nullptr) {
        if (args.node->help != nullptr) {
            zoDebugResponsePrintf(response, "stathelp %s\n\t%s\n", args.node->path,
                                  args.node->help);
        } else {
            zoDebugResponsePrintf(response, "No stathelp available for %s\n\n", args.node->path);
            // The node exists but has nothing to tell, which the caller sees as a failure.
            result = -1;
        }
    } else if (result == 0) {
        // Reached when the word was a valid modifier such as +w and named no node. A parse error
        // has already printed its own message.
        answerGeneralHelp(response);
    }
    zoStatisticsUnlock(userdata->root);
    return result;
}

int answerNoPath(ZoDebugResponse *response, const char *path)
{
    zoDebugResponsePrintf(response, "No statistic names by path '%s'\n", path);
    return -1;
}

// Appends one word to the default path: "io" and "session" give "io.session". The word may contain
// dots itself, in which case a later pop removes only its last part.
int pushSegment(ZoStatisticsUserData *userdata, int count, char **words, ZoDebugResponse *response)
{
    if (count != 1) {
        zoDebugResponsePrintf(response, "Path segment expecteed\n");
        return -1;
    }
    char *path = userdata->defaultPath;
    size_t length = strlen(path);
    size_t segment = strlen(words[0]);
    // The 2 covers the dot and the terminator, and the dot is counted even for an empty path,
    // where none is written.
    if (length + segment + 2 > ZO_STATS_PATH_SIZE - 1) {
        zoDebugResponsePrintf(response, "Invalid path segment\n");
        return -1;
    }
    if (length != 0) {
        // The dot replaces the terminator; the copy below brings a new one with the segment.
        path[length++] = '.';
    }
    memcpy(path + length, words[0], segment + 1);
    // The look-up needs the joined text, so the path is already changed when it runs, and a miss
    // is reported with the new path in place.
    if (zoStatisticFindNode(userdata->root, path) == nullptr) {
        return answerNoPath(response, path);
    }
    return 0;
}

// Cuts the path at its last dot, so "io.session.links" becomes "io.session"; a path without a dot
// becomes empty.
int popSegment(ZoStatisticsUserData *userdata, ZoDebugResponse *response)
{
    char *path = userdata->defaultPath;
    if (path[0] == '\0') {
        zoDebugResponsePrintf(response, "Failed to pop path name\n");
        return -1;
    }
    char *dot = strrchr(path, '.');
    *(dot != nullptr ? dot : path) = '\0';
    if (path[0] == '\0' || zoStatisticFindNode(userdata->root, path) == nullptr) {
        return answerNoPath(response, path);
    }
    return 0;
}

} // namespace

// Reads the words in any order into args, adding to what the caller preset. It stops with -1 at
// the first bad word, by which time earlier words have already taken effect in args. Both callers
// hold the tree lock, and must, because the node found is used after the return.
int zoStatsParseArgs(ZoStatisticsUserData *userdata, int count, char **words, ZoStatsArgs *args,
                     ZoDebugResponse *response)
{
    for (int i = 0; i < count; ++i) {
        const char *word = words[i];
        const Modifier *modifier = nullptr;
        for (const Modifier &m : modifiers) {
            if (strcmp(word, m.word) == 0) {
                modifier = &m;
                break;
            }
        }
        if (modifier != nullptr) {
            (modifier->set ? args->setFlags : args->clearFlags) |= modifier->flag;
            continue;
        }
        // Has to come before the sign check below, which would refuse the word as an unknown
        // modifier.
        if (strncmp(word, "-l=", 3) == 0) {
            if (!parseDepth(word + 3, &args->depth)) {
                return -1;
            }
            STAT_TRACE(ZO_PRINTER_NOTICE, "scan depth = %d\n", args->depth);
            continue;
        }
        // No node can be addressed by a name that starts with a sign, since such words end here.
        if (word[0] == '+' || word[0] == '-') {
            zoDebugResponsePrintf(response, "No such modifier argument '%s'\n", word);
            return -1;
        }
        ZoStatNode *node = nullptr;
        if (isTopWord(word)) {
            node = userdata->root->top;
        } else {
            // The word is tried as a full path first and only then behind the default path. With
            // the default "io.session", the word "links" is looked up as "links" and then as
            // "io.session.links".
            node = zoStatisticFindNode(userdata->root, word);
        }
        if (node == nullptr) {
            size_t prefix = strlen(userdata->defaultPath);
            size_t length = strlen(word);
            // The 1 is for the dot. Staying at or below the size minus one leaves room for the
            // terminator that is copied with the word.
            if (prefix + 1 + length > ZO_STATS_PATH_SIZE - 1) {
                zoDebugResponsePrintf(response, "Composite path too long\n");
                return -1;
            }
            char composed[ZO_STATS_PATH_SIZE];
            memcpy(composed, userdata->defaultPath, prefix);
            composed[prefix] = '.';
            memcpy(composed + prefix + 1, word, length + 1);
            node = zoStatisticFindNode(userdata->root, composed);
            if (node == nullptr) {
                zoDebugResponsePrintf(response, "No such statistics node '%s' or '%s'\n", word,
                                      composed);
                return -1;
            }
        }
        // A command has a single start node, so a second name is an error even when it repeats the
        // first.
        if (args->node != nullptr) {
            zoDebugResponsePrintf(response, "Stat node %s already defined, whats this '%s' ?\n",
                                  args->node->path, word);
            return -1;
        }
        args->node = node;
    }
    return 0;
}

// Returns the previous pause, so a caller can change it for a while and put it back.
uint32_t zoStatisticsSetLinePause(uint32_t usecs)
{
    return linePauseUsecs.exchange(usecs, std::memory_order_relaxed);
}

// Setting takes no new value: it resets the clearable statistics at and below the chosen node, as
// deep as -l= allows.
int zoStatisticsValSet(void *data, int argc, char **argv, ZoDebugResponse *response)
{
    return walkEntry(data, argc, argv, WalkMode::Clear, "Clearing stats below %s\n", response);
}

int zoStatisticsValGet(void *data, int argc, char **argv, ZoDebugResponse *response)
{
    return walkEntry(data, argc, argv, WalkMode::Values, "statistics from %s\n", response);
}

// A report shows the whole subtree (depth 100 unless -l= says otherwise),
// limited to the nodes flagged +r. Every word after "report" is read as an
// argument.
int zoStatisticsReportGet(void *data, int argc, char **argv, ZoDebugResponse *response)
{
    auto *userdata = static_cast<ZoStatisticsUserData *>(data);
    if (!validUserData(userdata)) {
        return -1;
    }
    zoDebugResponsePrintf(response, "STATISTICS REPORT\n");
    ZoStatsArgs args = defaultArgs(REPORT_DEPTH);
    // Presetting the flag makes walkVisitor skip nodes not marked for the report. The parser only
    // adds bits, so even the word -r cannot switch this filter off.
    args.setFlags = ZO_STAT_FLAG_REPORT;
    return runWalk(userdata, argc - 2, argv + 2, WalkMode::Values, nullptr, args, response);
}

int zoStatisticsPathSet(void *data, int argc, char **argv, ZoDebugResponse *response)
{
    auto *userdata = static_cast<ZoStatisticsUserData *>(data);
    if (!validUserData(userdata)) {
        return -1;
    }
    // Exactly one word may follow the entry name, so a path cannot contain blanks.
    if (argc != 3) {
        zoDebugResponsePrintf(response, "Statistics node path name expected %d\n", argc);
        return -1;
    }
    const char *value = argv[2];
    if (isTopWord(value)) {
        // An empty path is the stored form of "start at the top".
        userdata->defaultPath[0] = '\0';
        return 0;
    }
    size_t length = strlen(value);
    // The longest path accepted fills the buffer exactly, terminator included.
    if (length > ZO_STATS_PATH_SIZE - 1) {
        zoDebugResponsePrintf(response, "Failed to set statistics path\n");
        return -1;
    }
    // As with a push, the path is stored before it is looked up, and a name that is not found is
    // reported but kept.
    memcpy(userdata->defaultPath, value, length + 1);
    if (zoStatisticFindNode(userdata->root, userdata->defaultPath) == nullptr) {
        return answerNoPath(response, userdata->defaultPath);
    }
    return 0;
}

int zoStatisticsPathGet(void *data, int, char **, ZoDebugResponse *response)
{
    ZoStatisticsUserData *userdata = checkedUserData(data);
    if (userdata->defaultPath[0] == '\0') {
        zoDebugResponsePrintf(response, "No statistics path defined, defaults to top node\n");
    } else {
        zoDebugResponsePrintf(response, "statistics path: %s\n", userdata->defaultPath);
    }
    return 0;
}

// With words such as "io.session -l=2 +w -d" this changes every node the walk reaches. Without
// modifiers it changes nothing and only prints the flags.
int zoStatisticsCfgSet(void *data, int argc, char **argv, ZoDebugResponse *response)
{
    return walkEntry(data, argc, argv, WalkMode::CfgChange, "Values from %s\n", response);
}

int zoStatisticsCfgGet(void *data, int argc, char **argv, ZoDebugResponse *response)
{
    return walkEntry(data, argc, argv, WalkMode::CfgShow, "Configurations from %s\n", response);
}

int zoStatisticsListGet(void *data, int argc, char **argv, ZoDebugResponse *response)
{
    return walkEntry(data, argc, argv, WalkMode::List, "List of stats %s\n", response);
}

int zoStatisticsTimerSet(void *data, int argc, char **argv, ZoDebugResponse *response)
{
    auto *userdata = static_cast<ZoStatisticsUserData *>(data);
    if (!validUserData(userdata)) {
        return -1;
    }
    ZoStatistics *root = userdata->root;
    // The poll reads the period on its own thread: the integer setter works
    // on a plain copy, and the new period is stored once.
    int period = root->pollPeriod.load(std::memory_order_relaxed);
    // On failure the function returns before anything is stored, so the poll keeps its old period.
    if (zoDebugVarSetInteger(&period, argc, argv, response) != 0) {
        zoDebugResponsePrintf(response, "Cannot reconfigure timeout\n");
        return -1;
    }
    zoDebugResponsePrintf(response, "Statistics tree polling timer == %d seconds\n", period);
    zoStatisticsSetPollPeriod(root, period);
    // Zero is a valid period and means that polling is off.
    if (period == 0) {
        zoDebugResponsePrintf(response, "Statistics polling is now disabled\n");
    }
    return 0;
}

int zoStatisticsTimerGet(void *data, int, char **, ZoDebugResponse *response)
{
    ZoStatisticsUserData *userdata = checkedUserData(data);
    zoDebugResponsePrintf(response, "Statistics tree polling timer == %d seconds\n",
                          userdata->root->pollPeriod.load(std::memory_order_relaxed));
    return 0;
}

// The shortcut form of the module. The fixed words push, pop, list and help win over node names;
// anything else is taken as arguments for a value listing.
int zoStatisticsCmd(void *user, int argc, char **argv, ZoDebugResponse *response)
{
    auto *userdata = static_cast<ZoStatisticsUserData *>(user);
    if (userdata == nullptr || userdata->pattern != STATISTICSUSERDATAPATTERN) {
        zoDebugResponsePrintf(response, "userdata pattern is not STATISTICSUSERDATAPATTERN\n");
        return -1;
    }
    // Only the command name precedes the words here, unlike in the set and get handlers, which
    // skip two.
    int count = argc - 1;
    char **words = argv + 1;
    if (count <= 0) {
        return runWalk(userdata, 0, words, WalkMode::Values, "statistics from %s\n", defaultArgs(1),
                       response);
    }
    if (strcmp(words[0], "push") == 0) {
        return pushSegment(userdata, count - 1, words + 1, response);
    }
    if (strcmp(words[0], "pop") == 0) {
        return popSegment(userdata, response);
    }
    if (strcmp(words[0], "list") == 0) {
        return runWalk(userdata, count - 1, words + 1, WalkMode::List, "List of stats %s\n",
                       defaultArgs(1), response);
    }
    if (strcmp(words[0], "help") == 0) {
        return answerHelp(userdata, count - 1, words + 1, response);
    }
    if (runWalk(userdata, count, words, WalkMode::Values, "statistics from %s\n", defaultArgs(1),
                response) == 0) {
        return 0;
    }
    // The listing failed, so its words are handed to the help, which may find a topic or print the
    // general text. The result is -1 even if the help had an answer.
    answerHelp(userdata, count, words, response);
    return -1;
}

// Registers the module, its variables and the command, all with one shared user data object. A
// second call without a removal in between is refused and leaves the first registration alone.
int zoStatisticsSetupDebugCommands(ZoStatistics *root)
{
    if (userData != nullptr) {
        STAT_TRACE(ZO_PRINTER_ERROR,
                   "Cannot add debug statistics module, possibly already added\n");
        return -1;
    }
    // Zeroed memory makes the default path empty, so commands start at the top node.
    auto *userdata = static_cast<ZoStatisticsUserData *>(bvCalloc(1, sizeof(ZoStatisticsUserData)));
    if (userdata == nullptr) {
        return -1;
    }
    userdata->pattern = STATISTICSUSERDATAPATTERN;
    userdata->root = root;
    if (zoDebugModuleAdd("stats", zoStatsDebugModuleHelp) != 0) {
        STAT_TRACE(ZO_PRINTER_ERROR,
                   "Cannot add debug statistics module, possibly already added\n");
        // Nothing has been given this pointer yet, so it can be freed here, and setup may be tried
        // again.
        bvFree(userdata);
        return -1;
    }
    // Stored only after the module was accepted; from here on removal is responsible for the
    // memory.
    userData = userdata;
    // Refusals are traced by the console; the module works with what it got.
    for (const ZoStatsDebugEntry &entry : zoStatsDebugEntries) {
        zoDebugVarAddCustom("stats", entry.name, entry.help, userdata, entry.setHandler,
                            entry.getHandler);
    }
    zoDebugCmdAdd("stats", zoStatsCmdHelp, zoStatisticsCmd, userdata);
    return 0;
}

// Does nothing when the module is not registered, so it may be called twice.
void zoStatisticsRemoveDebugCommands(void)
{
    if (userData != nullptr) {
        // The module and the command go first, because both were registered with the pointer that
        // is freed below.
        zoDebugModuleDelete("stats");
        zoDebugCmdDelete("stats");
        userData->pattern = 0;
        bvFree(userData);
        // Allows a later setup to register again.
        userData = nullptr;
    }
}

// Null while the commands are not set up. The object stays owned here, and the pointer is valid
// only until the commands are removed.
ZoStatisticsUserData *zoStatisticsGetUserData(void)
{
    return userData;
}
