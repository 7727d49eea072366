// The reading of the database's replies, apart from the requests that
// fetch them.
#pragma once

#include "broker/dbmgrapi/db_mgr_api.h"

// A copy of a reply's response when its status is success and the
// response has members; else NULL (logged).
ZoSet *dbMgrResponseCopy(ZoSet *reply);
// A copy of one device's member of a select response: by name (the first
// member of that set name; its decimal key goes to *deviceId) or by the id
// in *deviceId. NULL (logged) when none.
ZoSet *dbMgrPickDevice(ZoSet *response, const char *deviceName, uint32_t *deviceId);
// The lastVersion under the domain's member; 0, or -1.
int dbMgrDomainVersionFrom(ZoSet *response, uint32_t domainId, int *version);
// (setDbManager :command (select) :request (selectRequest :select (...)
// :from (:<fromKey> (<fromValue>) :category (<category>)) :where
// (:expression (:key (<whereKey>) :value (<whereValue>) :op (EQUALS))))),
// every value a single set name; NULL without memory.
ZoSet *dbMgrSelectRequest(const char *const *paths, int count, const char *fromKey, const char *fromValue,
                          const char *category, const char *whereKey, const char *whereValue);
