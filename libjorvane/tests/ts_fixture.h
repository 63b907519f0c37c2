// Loading custom ruleset files in tests: a file written by tsw::Ruleset
// (ts_writer.h) goes to a scratch file, is opened as the configuration
// names it, and is loaded into a testing heap behind a fresh module root,
// exactly as the ruleset module does when it writes a shared heap.
#ifndef JV_TESTS_TS_FIXTURE_H
#define JV_TESTS_TS_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libconfig.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/quiven_hashmap.h"
#include "log_capture.h"
#include "main/quiven_lib.h"
#include "quiven.h"
#include "quiven_config.h"
#include "tsdb/ts_file.h"
#include "tsdb/ts_records.h"

struct ConfFree {
    void operator()(quiven_conf *c) const { quiven_conf_free(c); }
};
using ConfPtr = std::unique_ptr<quiven_conf, ConfFree>;

inline ConfPtr conf_of(const std::string &text)
{
    ConfPtr c(quiven_conf_alloc(nullptr));
    EXPECT_EQ(config_read_string(quiven_conf_obj(c.get()), text.c_str()), CONFIG_TRUE) << text;
    return c;
}

// A scratch directory, removed with everything in it.
struct ScratchDir {
    std::string path;
    explicit ScratchDir(const char *stem)
    {
        std::string tmpl = std::string("/tmp/") + stem + ".XXXXXX";
        EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
        path = tmpl;
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    std::string write(const std::string &name, const std::string &bytes) const
    {
        const std::string p = path + "/" + name;
        FILE *f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        return p;
    }
};

// One load of a ruleset file.
struct TsLoad {
    LoggedEnv le;
    quiven_heap *heap = nullptr;
    int64_t root = -1;
    int rc = 0;
    int32_t err = 0;
    quiven_handle *handle = nullptr;  // parsers for TYPES_ARGS
    void *vexadet = nullptr;          // the detection binding's context
    std::string last;    // the last message at err
    std::string errors;  // every message at err, one a line

    TsLoad() { heap = quiven_heap_create(QUIVEN_HEAP_F_TESTING, le.env.log); }
    ~TsLoad()
    {
        if (heap)
            quiven_heap_unref(heap, le.env.log);
    }

    // Opens the file at path and loads it: the result of the open when it
    // fails, else that of the load.
    int run(const std::string &path, bool strict = false)
    {
        ConfPtr c = conf_of("files = { lom = \"" + path + "\"; };");
        int fd;
        struct stat st;
        const char *map;
        bool owned;
        quiven_set_last_error(0);
        rc = quiven_ts_open(nullptr, c.get(), &fd, &st, &map, &owned, le.env.log);
        if (rc == 0) {
            root = quiven_ts_root_alloc(heap, &st, le.env.log);
            quiven_ts_load_params p{};
            p.flags = strict ? TS_LOAD_STRICT : 0;
            p.menv = quiven_module_env{le.env, heap};
            p.handle = handle;
            p.vexadet_ctx = vexadet;
            rc = quiven_ts_load_file(nullptr, nullptr, map, static_cast<size_t>(st.st_size), root,
                                     &p, le.env.log);
            quiven_ts_close(fd, &st, map, owned);
        }
        err = quiven_get_last_error();
        for (const LoggedLine &l : le.lines)
            if (l.severity == JLOG_ERR) {
                last = l.text;
                errors += l.text + "\n";
            }
        return rc;
    }

    const quiven_ts_root *root_rec() const { return quiven_ts_root_at(heap, root); }
};

// A load into a heap that keeps the writer's hash key where a handle's heap
// header does (offset 24), so that readers of the flow engine, which hash
// with the heap's key, find the ruleset's names.
struct quiven_ts_node;
struct TsKeyedLoad {
    TsLoad ld;
    TsKeyedLoad()
    {
        EXPECT_EQ(quiven_heap_reserve(ld.heap, 32, ld.le.env.log), 0);
        quiven_heap_store<uint64_t>(ld.heap, 24, quiven_hash_key_get());
    }
    // A record of the heap as the flow engine's node pointers name it.
    const quiven_ts_node *node(int64_t off) const
    {
        return reinterpret_cast<const quiven_ts_node *>(ld.heap->base + off);
    }
    const quiven_ts_node *root_action() const { return node(ld.root_rec()->root_action); }
};

// Loads the file at path with the memory handle limited to `extra` more
// bytes, for extra = 0, step, 2 x step ... until a load succeeds: every
// failed load must give back all it took.  `setup` prepares each load.
inline void expect_clean_under_every_limit(const std::string &path, uint64_t step,
                                           const std::function<void(TsLoad &)> &setup = {},
                                           uint64_t max = 2000000)
{
    bool loaded = false;
    for (uint64_t extra = 0; extra < max && !loaded; extra += step) {
        TsLoad ld;
        if (setup)
            setup(ld);
        ld.le.limit(extra);
        if (ld.run(path) == 0)
            loaded = true;
        EXPECT_EQ(ld.le.checker.allocated, 0u) << "limit " << extra;
        ld.le.unlimit();
    }
    EXPECT_TRUE(loaded);
}

// A refused load: -1, the last error (unless 0 is given) and a logged
// error line holding `message`.
inline void expect_refused(const TsLoad &ld, int rc, int32_t err, const std::string &message,
                           const std::string &name)
{
    EXPECT_EQ(rc, -1) << name;
    if (err != 0) {
        EXPECT_EQ(ld.err, err) << name;
    }
    EXPECT_NE(ld.errors.find(message), std::string::npos) << name << ": " << ld.errors;
}

#endif  // JV_TESTS_TS_FIXTURE_H
