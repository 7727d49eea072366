#include "mechs/set/set_module.h"

#include "mechs/set/set_text_writer.h"
#include "mechs/set/set_xml_writer.h"
#include "mechs/set/zo_set_mem.h"

const char setLinkSupport_version[] = "";

int setStartup(void)
{
    zoSetMemInit();
    initQuoteCode();
    zoSetXmlNameKeyCreate();
    return 0;
}

int setShutdown(void)
{
    zoSetMemPrintNotice();
    zoSetXmlNameBufferRelease();
    return 0;
}
