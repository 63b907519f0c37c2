// The worker-slot table: record locks on the lock file, the slot search,
// the stalled-worker reading.
#include "jorvane_slots_core.h"

#include <cerrno>
#include <fcntl.h>

namespace {

// jorvane_slot_take and jorvane_slots_stalled keep this byte locked while they read owners and
// test slot bytes. Record locks belong to the process, so they shut out other processes but not
// threads of the same one, and closing any descriptor of the lock file drops them all.
constexpr off_t kTableByte = 0;

// Shifts past the table's byte: slot 0 uses byte 1 and slot 2047 uses byte 2048.
off_t slot_byte(int slot) { return static_cast<off_t>(slot) + 1; }

struct flock one_byte(short type, off_t byte)
{
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    // A length of 0 would reach to the end of the file and cover the bytes of other slots.
    fl.l_len = 1;
    return fl;
}

int fail(jorvane_slot_error_t *e, const char *op, off_t byte)
{
    if (e != nullptr) *e = {op, byte, errno};
    return JV_SLOT_LOCK_ERROR;
}

// Unlocks the table, keeping the first failure's report.
int unlock_after(int fd, int rc, jorvane_slot_error_t *e)
{
    jorvane_slot_error_t ignored{};
    // A slot index or 0 in rc gives way to a failed unlock. A negative rc does not, and the
    // unlock's errno then goes into a throwaway record.
    int urc = jorvane_slot_unlock(fd, kTableByte, rc == JV_SLOT_OK || rc >= 0 ? e : &ignored);
    return rc < 0 ? rc : (urc < 0 ? urc : rc);
}

}  // namespace

// Takes no lock, so it has to run before another process uses the table.
void jorvane_worker_table_init(jorvane_worker_table_t *t)
{
    t->fd = -1;
    t->start = 0;
    for (jorvane_worker_slot_t &s : t->slots) s = {-1, 0, 0};
}

int jorvane_slot_lock(int fd, off_t byte, jorvane_slot_error_t *e)
{
    struct flock fl = one_byte(F_WRLCK, byte);
    while (fcntl(fd, F_SETLKW, &fl) == -1)
        if (errno != EINTR) return fail(e, "F_SETLKW", byte);
    return JV_SLOT_OK;
}

int jorvane_slot_unlock(int fd, off_t byte, jorvane_slot_error_t *e)
{
    struct flock fl = one_byte(F_UNLCK, byte);
    return fcntl(fd, F_SETLK, &fl) == -1 ? fail(e, "F_SETLK", byte) : JV_SLOT_OK;
}

int jorvane_slot_held(int fd, off_t byte, jorvane_slot_error_t *e)
{
    struct flock fl = one_byte(F_WRLCK, byte);
    if (fcntl(fd, F_GETLK, &fl) == -1) return fail(e, "F_GETLK", byte);
    // F_GETLK puts a conflicting lock into fl, or F_UNLCK when there is none. The caller's own
    // locks never conflict, so its own slot reads as 0.
    return fl.l_type == F_UNLCK ? 0 : 1;
}

int jorvane_slot_take(jorvane_worker_table_t *t, pid_t self, jorvane_slot_error_t *e)
{
    const int fd = t->fd;
    if (jorvane_slot_lock(fd, kTableByte, e) != JV_SLOT_OK) return JV_SLOT_LOCK_ERROR;
    const int first = static_cast<int>(t->start % JV_WORKER_SLOTS);
    int chosen = -1;
    for (int k = 0; k < JV_WORKER_SLOTS && chosen < 0; k++) {
        const int i = (first + k) % JV_WORKER_SLOTS;
        if (t->slots[i].pid == -1) {
            chosen = i;
            break;
        }
        const int held = jorvane_slot_held(fd, slot_byte(i), e);
        if (held < 0) return unlock_after(fd, JV_SLOT_LOCK_ERROR, e);
        if (held == 0) chosen = i;  // its owner is gone
    }
    if (chosen < 0) return unlock_after(fd, JV_SLOT_NONE_FREE, e);
    // The next search begins after this slot; 2047 leads back to 0.
    t->start = static_cast<uint64_t>((chosen + 1) % JV_WORKER_SLOTS);
    if (jorvane_slot_lock(fd, slot_byte(chosen), e) != JV_SLOT_OK) return unlock_after(fd, JV_SLOT_LOCK_ERROR, e);
    t->slots[chosen].pid = static_cast<int32_t>(self);
    // A dead owner may have left its entry second here, which would count against the new pid.
    t->slots[chosen].time = 0;
    return unlock_after(fd, chosen, e);
}

int jorvane_slot_free(jorvane_worker_table_t *t, int slot, jorvane_slot_error_t *e)
{
    if (jorvane_slot_lock(t->fd, kTableByte, e) != JV_SLOT_OK) return JV_SLOT_LOCK_ERROR;
    t->slots[slot] = {-1, 0, 0};
    return unlock_after(t->fd, JV_SLOT_OK, e);
}

int jorvane_slots_stalled(jorvane_worker_table_t *t, pid_t self, uint64_t now, uint64_t timeout,
                          std::vector<jorvane_stalled_t> *out, jorvane_slot_error_t *e)
{
    const int fd = t->fd;
    // no allocation while the table is locked
    out->reserve(out->size() + JV_WORKER_SLOTS);
    if (jorvane_slot_lock(fd, kTableByte, e) != JV_SLOT_OK) return JV_SLOT_LOCK_ERROR;
    for (int i = 0; i < JV_WORKER_SLOTS; i++) {
        const jorvane_worker_slot_t &s = t->slots[i];
        if (s.pid == -1 || s.pid == static_cast<int32_t>(self)) continue;
        const int held = jorvane_slot_held(fd, slot_byte(i), e);
        if (held < 0) return unlock_after(fd, JV_SLOT_LOCK_ERROR, e);
        if (held == 0) continue;
        const uint64_t time = __atomic_load_n(&s.time, __ATOMIC_SEQ_CST);
        // A mark later than now would wrap the unsigned subtraction, so it gives age 0, as a
        // worker outside does. With now 100 and timeout 10, a mark of 90 is not reported and 89
        // is.
        const uint64_t age = time == 0 || now < time ? 0 : now - time;
        if (age > timeout) out->push_back({static_cast<pid_t>(s.pid), age});
    }
    return unlock_after(fd, JV_SLOT_OK, e);
}

// Takes no lock: the atomic store pairs with the atomic load in jorvane_slots_stalled.
void jorvane_slot_mark(jorvane_worker_slot_t *slot, uint64_t now)
{
    __atomic_store_n(&slot->time, now, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
