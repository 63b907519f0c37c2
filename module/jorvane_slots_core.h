/*
 * jorvane_slots_core.h: the worker-slot table in shared memory.  Every
 * worker owns one slot, proven by a record lock on its byte of a lock
 * file (the kernel drops it with the process), and writes into it the
 * second it entered the analysis library.  Byte 0 of the lock file guards
 * the table itself.  Free of nginx: the module logs the failures.
 */
#ifndef JORVANE_SLOTS_CORE_H
#define JORVANE_SLOTS_CORE_H

#include <sys/types.h>

#include <cstdint>
#include <vector>

#define JV_WORKER_SLOTS 2048

struct jorvane_worker_slot_t {
    int32_t pid;       /* owner, -1 when free */
    uint32_t pad;
    uint64_t time;     /* coarse monotonic second the owner entered the library; 0 outside */
};

struct jorvane_worker_table_t {
    int32_t fd;        /* the lock file, -1 when none */
    uint32_t pad;
    uint64_t start;    /* where the next search starts */
    jorvane_worker_slot_t slots[JV_WORKER_SLOTS];
};
static_assert(sizeof(jorvane_worker_table_t) == 32784);

/* Bytes of the lock file: the table lock and one liveness lock a slot. */
#define JV_SLOT_LOCK_FILE_SIZE (JV_WORKER_SLOTS + 1)

/* A failed lock call: which operation on which byte, and errno. */
struct jorvane_slot_error_t {
    const char *op;    /* "F_SETLKW", "F_SETLK" or "F_GETLK" */
    off_t byte;
    int err;
};

enum jorvane_slot_rc : int {
    JV_SLOT_OK = 0,
    JV_SLOT_LOCK_ERROR = -1, /* jorvane_slot_error_t says which */
    JV_SLOT_NONE_FREE = -2,
};

void jorvane_worker_table_init(jorvane_worker_table_t *t);

/* Blocking write lock on one byte (retried when a signal interrupts). */
int jorvane_slot_lock(int fd, off_t byte, jorvane_slot_error_t *e);
int jorvane_slot_unlock(int fd, off_t byte, jorvane_slot_error_t *e);
/* 1 when another process holds the byte's lock, 0 when not, -1 on error. */
int jorvane_slot_held(int fd, off_t byte, jorvane_slot_error_t *e);

/* Takes a slot for process self: its index, or a jorvane_slot_rc. */
int jorvane_slot_take(jorvane_worker_table_t *t, pid_t self, jorvane_slot_error_t *e);
/* Gives the slot back (table lock taken here); a lock failure is returned. */
int jorvane_slot_free(jorvane_worker_table_t *t, int slot, jorvane_slot_error_t *e);

struct jorvane_stalled_t {
    pid_t pid;
    uint64_t age;
};
/* The live workers other than self inside the library for longer than
 * timeout seconds at second now.  0 or JV_SLOT_LOCK_ERROR. */
int jorvane_slots_stalled(jorvane_worker_table_t *t, pid_t self, uint64_t now, uint64_t timeout,
                          std::vector<jorvane_stalled_t> *out, jorvane_slot_error_t *e);

/* The stall mark of a slot: the second now, or 0 when leaving. */
void jorvane_slot_mark(jorvane_worker_slot_t *slot, uint64_t now);

#endif /* JORVANE_SLOTS_CORE_H */
