// Start and stop hooks of the content parsers.

#include "main/parsers/quiven_parser_lib.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

void quiven_parser_viewstate_lib_init() {}

void quiven_parser_xml_lib_init()
{
    xmlInitParser();
}

void quiven_parser_xml_lib_deinit()
{
    xmlResetLastError();
}
