// Test helpers for the syslog stream: a recorder callback that keeps a copy
// of every message it receives, and the stream wrapping a device puts
// around its lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logrecorder/hvi_syslog_parser.h"

struct CapturedSyslogMsg {
    uint32_t domainId, deviceId, family;
    unsigned severity, facility;
    uint32_t timeGenerated;
    std::string priority, hostname, appName, procId, msgId, structuredData, msg;
    int year, month, day, hour, minute, second;
    uint32_t fraction, fractionDigits;
    char tzSign;
    int tzHour, tzMinute;

    bool operator==(const CapturedSyslogMsg &) const = default;
};

inline std::vector<CapturedSyslogMsg> &capturedSyslog()
{
    static std::vector<CapturedSyslogMsg> all;
    return all;
}

inline int captureSyslogCallback(HviSyslogMsg *m, const HviDeviceIdentity *d)
{
    CapturedSyslogMsg c{d->domainId, d->deviceId, d->family, m->severity, m->facility,
                        m->timeGenerated, m->priority ? m->priority : "", m->hostname,
                        m->appName, m->procId, m->msgId, m->structuredData, m->msg, m->year,
                        m->month, m->day, m->hour, m->minute, m->second, m->fraction,
                        m->fractionDigits, m->tzSign, m->tzHour, m->tzMinute};
    // The lengths count the NUL, the free text's does not.
    if (m->hostnameLength != c.hostname.size() + 1 || m->msgIdLength != c.msgId.size() + 1 ||
        m->structuredDataLength != c.structuredData.size() + 1 ||
        m->msgLength != c.msg.size()) {
        c.hostname = "<bad length>";
    }
    capturedSyslog().push_back(c);
    return 0;
}

inline std::string xmlEscape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out += c;
        }
    }
    return out;
}

inline const char *netconfReplyOpen()
{
    return "<rpc-reply xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" message-id=\"7\">";
}

// One rpc-reply holding each line as a data element.
inline std::string syslogStream(const std::vector<std::string> &lines)
{
    std::string s = netconfReplyOpen();
    s += "\n  <syslog>\n";
    for (const std::string &l : lines) {
        s += "    <data>" + xmlEscape(l) + "</data>\n";
    }
    s += "  </syslog>\n</rpc-reply>\n";
    return s;
}
