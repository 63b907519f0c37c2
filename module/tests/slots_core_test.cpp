// The worker-slot table with real record locks held by forked processes:
// a dead owner's slot is reused, a full table refuses, stalled workers by
// age against the timeout, the reader never lists itself.
#include "jorvane_slots_core.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SlotTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        void *m = mmap(nullptr, sizeof(jorvane_worker_table_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                       -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        t_ = static_cast<jorvane_worker_table_t *>(m);
        jorvane_worker_table_init(t_);
        FILE *f = tmpfile();  // already unlinked
        ASSERT_NE(f, nullptr);
        t_->fd = dup(fileno(f));
        fclose(f);
        ASSERT_EQ(ftruncate(t_->fd, JV_SLOT_LOCK_FILE_SIZE), 0);
    }
    void TearDown() override
    {
        for (pid_t p : children_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        close(t_->fd);
        munmap(t_, sizeof *t_);
    }

    // A child that takes count slots (marking each with time mark) and
    // holds them until killed; its pid once it holds them.
    pid_t holder(int count, uint64_t mark = 0)
    {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            for (int k = 0; k < count; k++) {
                int slot = jorvane_slot_take(t_, getpid(), nullptr);
                if (slot < 0) _exit(1);
                if (mark != 0) jorvane_slot_mark(&t_->slots[slot], mark);
            }
            char c = 1;
            if (write(ready[1], &c, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        children_.push_back(pid);
        return pid;
    }

    void kill_child(pid_t pid)
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::erase(children_, pid);
    }

    // Runs fn in a fresh child process; its exit code.
    template <typename F>
    int in_child(F fn)
    {
        pid_t pid = fork();
        if (pid == 0) _exit(fn());
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    jorvane_worker_table_t *t_ = nullptr;
    std::vector<pid_t> children_;
};

TEST_F(SlotTable, FullTableThenADeadOwnersSlotIsReused)
{
    pid_t all = holder(JV_WORKER_SLOTS);
    EXPECT_EQ(t_->slots[0].pid, all);
    EXPECT_EQ(t_->slots[JV_WORKER_SLOTS - 1].pid, all);
    // a 2049th worker finds none
    EXPECT_EQ(in_child([&] { return jorvane_slot_take(t_, getpid(), nullptr) == JV_SLOT_NONE_FREE ? 0 : 1; }), 0);

    kill_child(all);
    // the dead owner's id stays; its liveness lock went with it
    EXPECT_EQ(t_->slots[0].pid, all);
    const pid_t self = getpid();
    EXPECT_EQ(jorvane_slot_take(t_, self, nullptr), 0);
    EXPECT_EQ(t_->slots[0].pid, self);
    EXPECT_EQ(t_->start, 1u);
    EXPECT_EQ(jorvane_slot_free(t_, 0, nullptr), JV_SLOT_OK);
    EXPECT_EQ(t_->slots[0].pid, -1);
}

TEST_F(SlotTable, StalledWorkersByAge)
{
    const uint64_t entered = 1000;
    pid_t inside = holder(1, entered);
    pid_t outside = holder(1);  // not in the library: never stalled
    (void)outside;
    // the reader's own slot, marked long ago, is never listed
    int own = jorvane_slot_take(t_, getpid(), nullptr);
    ASSERT_GE(own, 0);
    jorvane_slot_mark(&t_->slots[own], 1);

    struct Row {
        uint64_t now;
        std::vector<uint64_t> ages;
    } rows[] = {{entered + 6, {6}}, {entered + 5, {}}, {entered, {}}};
    for (const Row &row : rows) {
        std::vector<jorvane_stalled_t> out;
        ASSERT_EQ(jorvane_slots_stalled(t_, getpid(), row.now, 5, &out, nullptr), JV_SLOT_OK);
        std::vector<uint64_t> ages;
        for (const jorvane_stalled_t &s : out) {
            EXPECT_EQ(s.pid, inside);
            ages.push_back(s.age);
        }
        EXPECT_EQ(ages, row.ages) << row.now;
    }
    // a dead worker's mark stays in its slot but is not reported
    kill_child(inside);
    std::vector<jorvane_stalled_t> out;
    ASSERT_EQ(jorvane_slots_stalled(t_, getpid(), entered + 60, 5, &out, nullptr), JV_SLOT_OK);
    EXPECT_TRUE(out.empty());
}

TEST_F(SlotTable, LockErrorsAreReported)
{
    jorvane_slot_error_t e{};
    EXPECT_EQ(jorvane_slot_held(-1, 3, &e), JV_SLOT_LOCK_ERROR);
    EXPECT_STREQ(e.op, "F_GETLK");
    EXPECT_EQ(e.byte, 3);
    const int fd = t_->fd;
    t_->fd = -1;
    EXPECT_EQ(jorvane_slot_take(t_, getpid(), &e), JV_SLOT_LOCK_ERROR);
    EXPECT_STREQ(e.op, "F_SETLKW");
    EXPECT_EQ(e.err, EBADF);
    t_->fd = fd;
}

}  // namespace
