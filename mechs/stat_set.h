// The statistics tree as sets, for peers: a metadata set that describes
// every node, and the rendered values of a list of paths named in a set.
#pragma once

#include <cstdint>

#include "foundation/containers/zo_chain.h"
#include "mechs/set/zo_set.h"
#include "mechs/zo_stat.h"

#define STATISTICSLISTPATTERN 0x20040610u

// Paths of statistics in the order a peer named them.
struct ZoStatsList {
    uint32_t pattern; // STATISTICSLISTPATTERN while the list lives
    ZoStatistics *root;
    ZoChain entries; // head; each payload is a ZoStatsListEntry
};

struct ZoStatsListEntry {
    ZoChain link;
    char *path;
};

// A new set describing the process's tree:
//   ( :stats ("Statistics tree" :type group :children ( ... )))
// A node's set is named by its help text and holds its type ("group" for a
// node with children, else its kind's display name); nodes more than 32
// levels below the top are left out. 0, or -1 with *set NULL.
int zoStatisticsGetMetaDataRequest(void *unused, ZoSet **set);
// A list of the paths given as the values of the set's attributes (their
// names are ignored). -1 with *list NULL when the set is NULL or an
// attribute has no value.
int zoStatisticsConstructStatList(ZoSet *set, ZoStatsList **list);
// A new anonymous set with one attribute per listed path, named by the path:
// the rendered statistic without its trailing blank, "-nostat-" for a node
// without a statistic, an empty set for a path that names no node.
int zoStatisticsGetStatsListSet(ZoStatsList *list, ZoSet **set);
void zoStatisticsListDestruct(ZoStatsList *list);
