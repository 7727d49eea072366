// The process-wide device-protocol dictionary: for each OID the type codes
// of a get request's arguments (input side) and of a response's or set
// request's arguments (output side), and whether each side is a table.
//
// Built once at start-up and only read afterwards; lookups hand out deep
// copies, so readers share nothing mutable. Traces under globalPrinterLevel.
#pragma once

#include <cstdint>

#include "foundation/containers/zo_hash.h"
#include "session/bvp/bvp_wire.h"

struct BvpApiType {
    uint8_t *inputTypes;   // NULL when the side is empty
    uint32_t inputCount;
    uint8_t inputIsTable;
    uint8_t *outputTypes;
    uint32_t outputCount;
    uint8_t outputIsTable;
};

// The OID first: its 4 bytes are the entry's key.
struct BvpDictEntry {
    BvpOid oid;
    BvpApiType *apiType;
};

// Builds the dictionary unless it exists; safe to call again.
void bvBvpDictInit(void);
// Destroys it so that bvBvpDictInit builds it anew; 0.
int bvBvpDictDestruct(void);
// Entries in the dictionary now (0 when it is not built).
uint32_t bvBvpDictNumEntries(void);
// Whether the OID has an entry (no trace when it has none).
bool bvBvpDictHas(const BvpOid *oid);
// Adds one entry (sub 0) to the built dictionary, for an OID whose layout
// the built-in tables leave out: type codes as digit strings ("" for an
// empty side, at most 8 input and 32 output codes). An existing entry is
// kept. Readers take no lock: add before traffic of that OID flows. 0 when
// the OID has an entry afterwards, else -1.
int bvBvpDictAddMapping(uint16_t group, uint8_t index, const char *input, bool inputIsTable,
                        const char *output, bool outputIsTable);

// A deep copy of the OID's descriptor, freed with destroy_bvp_api_type; NULL
// when the OID has no entry or no memory.
BvpApiType *get_bvp_api_type(const BvpOid *oid);
BvpApiType *create_bvp_api_type(uint32_t inputCount, uint32_t outputCount, uint8_t inputIsTable,
                                uint8_t outputIsTable);
void destroy_bvp_api_type(BvpApiType *apiType);
BvpApiType *bvpApiTypeClone(const BvpApiType *apiType);

BvpDictEntry *create_bvp_hash_item(void);
void destroy_bvp_hash_item(BvpDictEntry *entry);

// Adds one entry (codes copied); refused entries are freed.
void create_generic_mapping(__Hash *dict, uint16_t group, uint8_t sub, uint8_t index,
                            uint32_t inputCount, uint32_t outputCount, uint8_t inputIsTable,
                            uint8_t outputIsTable, const uint8_t *inputTypes,
                            const uint8_t *outputTypes);

// Calls visitor for each entry while it returns 1; -1 is traced as an
// application error. Always 0.
using BvBvpDictVisitor = int (*)(BvpDictEntry *entry, void *user);
int bvBvpDictForEach(BvBvpDictVisitor visitor, void *user);

// (index ^ sub ^ group low byte ^ group high byte) % 37; the dictionary
// itself keys on the whole record.
uint32_t hash_oid(const BvpOid *oid);

// The mapping functions, one per group of related entries.
void create_firmware_set_firmware_image_mapping(__Hash *dict);
void create_command_group_mapping(__Hash *dict);
void create_dev_info_group_mapping(__Hash *dict);
void create_dcmc_group_mapping(__Hash *dict);
void create_sme_group_mapping(__Hash *dict);
void create_dcrm_mapping(__Hash *dict);
void create_mcguid_group_mapping(__Hash *dict);
void create_device_directive_group_mapping(__Hash *dict);
void create_notification_group_mapping(__Hash *dict);
void create_bvrd_group_mapping(__Hash *dict);
void create_tpx_groups_mapping(__Hash *dict);
void create_tpx_pktdata_group_mapping(__Hash *dict);
