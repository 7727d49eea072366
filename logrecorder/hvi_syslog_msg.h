// One syslog line of a schema-managed device, parsed from the RFC 5424 form.
#pragma once

#include <cstdint>

struct HviSyslogMsg {
    uint16_t severity;
    uint32_t facility;
    uint32_t timeGenerated; // seconds since 1970 UTC
    char *priority;         // the priority digits as received, owned, or none
    char *data;             // the collected text of the data element, owned
    uint32_t dataLength;
    // Pointers into the caller's scratch buffer; lengths count the NUL.
    const char *hostname;
    uint32_t hostnameLength;
    const char *appName;
    uint32_t appNameLength;
    const char *procId;
    uint32_t procIdLength;
    const char *msgId;
    uint32_t msgIdLength;
    const char *structuredData;
    uint32_t structuredDataLength;
    const char *msg; // the free text; its length without the NUL
    uint32_t msgLength;
    // The timestamp as written.
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
    uint32_t fraction;
    uint32_t fractionDigits;
    char tzSign; // 'Z', '+' or '-'
    int tzHour;
    int tzMinute;
};

// The device a stream belongs to, as the recorder callback receives it.
struct HviDeviceIdentity {
    uint32_t domainId;
    uint32_t deviceId;
    uint32_t family;
};
