// Library start and stop, seen from outside: libjorvane.so loaded with
// dlopen has its process-wide state ready and releases it when unloaded.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/quiven_store.h"
#include "main/quiven_lib.h"
#include "main/quiven_main.h"

namespace {

std::string shared_library_path()
{
    const char *dir = getenv("JV_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/libjorvane/libjorvane.so";
}

using format_id_fn = const char *(*)(size_t *);

TEST(LibStart, SharedLibraryHasFormatIdAfterLoad)
{
    // Twice: unloading and loading again starts from a clean state.
    for (int round = 0; round < 2; round++) {
        void *lib = dlopen(shared_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto format_id = reinterpret_cast<format_id_fn>(dlsym(lib, "quiven_handle_shm_format_id"));
        ASSERT_NE(format_id, nullptr);
        size_t len = 0;
        const char *id = format_id(&len);
        EXPECT_EQ(std::string(id, len), "10.2.7");
        EXPECT_EQ(len, 6u);
        // Internal start-up functions are not part of the interface.
        EXPECT_EQ(dlsym(lib, "quiven_lib_init"), nullptr);
        EXPECT_EQ(dlclose(lib), 0);
    }
}

TEST(LibStart, StaticStartSetsProcessState)
{
    // This program links the static library, whose constructor has run.
    EXPECT_EQ(quiven_module_count, 25u);
    ASSERT_NE(quiven_lib_default_mem(), nullptr);
    EXPECT_EQ(quiven_lib_default_mem()->count, 0u);
    EXPECT_EQ(quiven_lib_default_mem()->allocator, nullptr);
    size_t len = 0;
    EXPECT_STREQ(quiven_lib_shm_format_id(&len), "10.2.7");
    const uint8_t version[6] = {0xA5, '5', '.', '1', '.', '1'};
    EXPECT_EQ(memcmp(quiven_flow_tag_version, version, 6), 0);
    EXPECT_EQ(quiven_store_shm_ops[QUIVEN_STORE_HASHMAP].ctx, 24u);
}

TEST(LibStart, StopReleasesTheDefaultHandle)
{
    // In a child, so the rest of this program keeps its library state.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        quiven_lib_fini();
        _exit(quiven_lib_default_mem() == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LibStart, FormatIdIsBuiltOnce)
{
    size_t before = 0;
    const char *id = quiven_lib_shm_format_id(&before);
    // A second start (as after a re-exec of the constructor) keeps the text.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        quiven_lib_init();
        size_t after = 0;
        const char *again = quiven_lib_shm_format_id(&after);
        _exit(again == id && after == before ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
