// The process's utility command table "util", offered by the server core on
// its utility console (prompt "util>"). Nothing adds commands to it: it
// answers the intrinsic "help", "echo" and "#".
#pragma once

#include "mechs/cmd_table.h"

// Made on the first call, the same table on every later one; NULL while it
// cannot be made.
ZoCmdTable *zoUtilityCommandTbl(void);
