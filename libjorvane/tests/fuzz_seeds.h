// Seeds of a libFuzzer target: when JV_FUZZ_SEEDS names a directory, the
// seeds are written there as seed-0, seed-1, ... (bytes as they are, NULs
// included) and the process exits (scripts/run-fuzzers starts each target
// so once); otherwise nothing.
#ifndef JV_TESTS_FUZZ_SEEDS_H
#define JV_TESTS_FUZZ_SEEDS_H

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

inline void jv_fuzz_seeds(const std::vector<std::string> &seeds)
{
    const char *dir = std::getenv("JV_FUZZ_SEEDS");
    if (dir == nullptr)
        return;
    for (size_t i = 0; i < seeds.size(); i++)
        std::ofstream(std::string(dir) + "/seed-" + std::to_string(i), std::ios::binary) << seeds[i];
    std::exit(0);
}

#endif  // JV_TESTS_FUZZ_SEEDS_H
