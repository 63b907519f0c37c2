// Rows of the module table whose modules are not part of this build yet.
//
// Such a row has its name and flags and no operation: selecting it costs
// nothing, it is "present" after the initialisation pass, and it never
// holds a context.  A module that is built defines its own record (same
// symbol, with its operations) in its own source file, and its line here
// goes away.

#include "main/quiven_main.h"

// The record of a module without operations.
#define ABSENT_ROW(sym, text)                                                 \
    quiven_module sym = {                                                              \
        .index = 0, .name_len = sizeof(text) - 1, .name = text, .flags = 1,            \
        .init = nullptr, .free = nullptr, .flow_free = nullptr, .entry_free = nullptr, \
        .version_id = nullptr, .shm_write = nullptr, .shm_read = nullptr,              \
        .after_load = nullptr,                                                         \
    }

ABSENT_ROW(quiven_module_distance, "distance");

ABSENT_ROW(quiven_module_template, "template");

ABSENT_ROW(quiven_module_vexadet, "vexadet");

ABSENT_ROW(quiven_module_regexp, "regexp");
