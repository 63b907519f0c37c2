// The records of the two log drivers ("file" and "cb") and the file
// driver's write with a given time, for tests and for the clock-reading
// write in jlog_drivers.cpp.
#ifndef JLOG_DRIVERS_H
#define JLOG_DRIVERS_H

#include <cstdint>
#include <ctime>

#include "jlog.h"

struct jlog_file_driver {
    jlog_driver base;    // type: the "file" type; refs
    char time_text[32];  // last "%F %T" text, terminated
    char *name;          // copy of the accepted output name, or NULL
    uint64_t time_sec;   // the second time_text was made for
    uint8_t state;       // bit 0: an output has been chosen
    uint32_t fmt;        // JLOG_FMT_* bits
    uint32_t time_len;   // length of time_text; 0: the cache is empty
    int32_t fd;          // output descriptor, -1 until chosen
};

struct jlog_cb_driver {
    jlog_driver base;  // type: the "cb" type; refs
    jlog_cb cb;
    void *user;
};

constexpr uint8_t JLOG_FILE_HAS_OUTPUT = 0x1;

// jlog_file_driver_write with the clock already read: now is the time to
// print when the format flags ask for one.
int jlog_file_driver_write_at(jlog_driver *drv, const jlog_record *rec, const char *text,
                              size_t len, const struct timespec *now);

#endif  // JLOG_DRIVERS_H
