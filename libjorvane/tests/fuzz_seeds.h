// Seeds of a libFuzzer target: when JV_FUZZ_SEEDS names a directory, the
// texts are written there as seed-0, seed-1, ... and the process exits
// (scripts/run-fuzzers starts each target so once); otherwise nothing.
#ifndef JV_TESTS_FUZZ_SEEDS_H
#define JV_TESTS_FUZZ_SEEDS_H

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>

inline void jv_fuzz_seeds(std::initializer_list<const char *> seeds)
{
    const char *dir = std::getenv("JV_FUZZ_SEEDS");
    if (dir == nullptr)
        return;
    int i = 0;
    for (const char *s : seeds)
        std::ofstream(std::string(dir) + "/seed-" + std::to_string(i++), std::ios::binary) << s;
    std::exit(0);
}

#endif  // JV_TESTS_FUZZ_SEEDS_H
