// Process-wide start and stop hooks of the content parsers.
#ifndef QUIVEN_PARSER_LIB_H
#define QUIVEN_PARSER_LIB_H

// The viewstate parser's start hook; it has nothing to prepare.
void quiven_parser_viewstate_lib_init();
// Global initialisation of the XML library's parser (may be repeated).
void quiven_parser_xml_lib_init();
// Clears the XML library's stored last error.
void quiven_parser_xml_lib_deinit();

#endif  // QUIVEN_PARSER_LIB_H
