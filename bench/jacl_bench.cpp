// Address lookups in an IP-list database of 100,000 ranges per address
// family: random networks of prefix /16../31 (IPv4) and /24../64 (IPv6)
// over three lists and two pools, one tenant, 1% of them expired, and a
// small IP feed, as a worker sees them per request; the memory of the
// handle's in-memory index of the rules (counter index_MiB), and the first
// lookup after another connection committed, which takes the index again.

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "jacl.h"
#include "jacl/jacl_int.h"
#include "tests/jacl_fixture.h"

namespace {

constexpr int kRanges = 100000;
// run() steps through the address vectors and wraps at their size, so a long run repeats the same
// 4,096 addresses in the same order.
constexpr int kAddrs = 4096;

// One data set shared by the benchmarks here through setup(). The order of construction matters:
// the rows and the feed are on disk before jacl_open, so the handle starts from complete files.
struct Setup {
    std::string root;
    jacl_handle *h = nullptr;
    std::vector<jacl_addr> v4_hit, v4_miss, v6_hit, v6_miss;

    Setup()
    {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/jacl_bench.XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/6");
        // The fixed seed makes one build produce the same ranges and addresses on every run, so
        // that its timings can be compared.
        std::mt19937_64 rng(12345);
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME_COARSE, &ts);
        // A full day on either side of now keeps a row from changing between live and expired
        // while the benchmarks run.
        const int64_t later = ts.tv_sec + 86400, gone = ts.tv_sec - 86400;

        std::vector<std::pair<uint32_t, uint32_t>> nets4;
        std::vector<std::pair<std::array<uint8_t, 16>, std::array<uint8_t, 16>>> nets6;
        {
            // The inner block ends this connection's lifetime before the handle is opened further
            // down.
            jacl_fixture::Db db(root + "/6/jorvane_acl.db");
            // One transaction takes the rows of both families, 200,000 in all, instead of a commit
            // for each row.
            db.exec("BEGIN");
            for (int i = 0; i < kRanges; i++) {
                // The prefix is 16 to 31, so the shift by 32 - prefix stays between 1 and 16; a
                // prefix of 0 would shift a 32-bit value by 32, which is undefined. With prefix 24
                // the mask is 0xffffff00 and last adds 0xff, a range of 256 addresses.
                int prefix = 16 + (int)(rng() % 16);
                uint32_t first = (uint32_t)rng() & (~0u << (32 - prefix));
                uint32_t last = first | (~0u >> prefix);
                int64_t expires = rng() % 100 == 0 ? gone : later;
                db.v4(first, last, rng() % 2 ? 7 : 0, (int)(rng() % 3), "A", "bot", expires,
                      "bench");
                nets4.emplace_back(first, last);
            }
            for (int i = 0; i < kRanges; i++) {
                // 24 plus 0 to 40 gives 24 to 64. The limit of 64 matters below, where the listed
                // addresses get a random lower half.
                int prefix = 24 + (int)(rng() % 41);
                std::array<uint8_t, 16> first{}, last{};
                first[0] = 0x20;
                first[1] = 0x01;
                // Only bytes 2 to 7 are random; bytes 8 to 15 stay zero from the initializer.
                for (int b = 2; b < 8; b++)
                    first[b] = (uint8_t)rng();
                // Clears the bits after the prefix, counting bit 0 as the top bit of byte 0. With
                // prefix 30 the first one cleared is bit 30: byte 3, mask 0x80 >> 6 = 0x02.
                for (int bit = prefix; bit < 128; bit++)
                    first[bit / 8] &= (uint8_t)~(0x80u >> (bit % 8));
                last = first;
                // Setting the same bits that were cleared in first gives the highest address of
                // the network.
                for (int bit = prefix; bit < 128; bit++)
                    last[bit / 8] |= (uint8_t)(0x80u >> (bit % 8));
                int64_t expires = rng() % 100 == 0 ? gone : later;
                db.v6(first.data(), last.data(), rng() % 2 ? 7 : 0, (int)(rng() % 3), "A",
                      "bot", expires, "bench");
                nets6.emplace_back(first, last);
            }
            db.exec("COMMIT");
        }
        if (!jacl_fixture::write_feed(jacl_fixture::feed_script(), root,
                                      "192.0.2.0/24 country=ZZ\n"))
            abort();

        for (int i = 0; i < kAddrs; i++) {
            jacl_addr a{};
            a.family = 2;
            auto &n = nets4[rng() % nets4.size()];
            // An offset from 0 to the size of the range less one, so both ends can be drawn. The
            // size is computed in 64 bits, where adding 1 cannot wrap to a zero divisor.
            uint32_t v = n.first + (uint32_t)(rng() % ((uint64_t)n.second - n.first + 1));
            // Most significant byte first: 0x0a000001 is stored as 10, 0, 0, 1.
            for (int b = 0; b < 4; b++)
                a.addr[b] = (uint8_t)(v >> (24 - 8 * b));
            v4_hit.push_back(a);
            // A plain random address. Nothing checks that it lies outside the ranges, so some of
            // these may match; the matched counter gives the real share.
            v = (uint32_t)rng();
            for (int b = 0; b < 4; b++)
                a.addr[b] = (uint8_t)(v >> (24 - 8 * b));
            v4_miss.push_back(a);

            jacl_addr b6{};
            b6.family = 10;
            auto &m = nets6[rng() % nets6.size()];
            memcpy(b6.addr, m.first.data(), 16);
            // Replacing the lower eight bytes keeps the address inside its network, because no
            // prefix is longer than 64.
            for (int b = 8; b < 16; b++)
                b6.addr[b] = (uint8_t)rng();
            v6_hit.push_back(b6);
            // All sixteen bytes are random here, so an address starts with the 20 01 of the
            // networks only about once in 65,536.
            for (int b = 0; b < 16; b++)
                b6.addr[b] = (uint8_t)rng();
            v6_miss.push_back(b6);
        }
        if (jacl_open(&h, root.data(), root.size(), root.data(), root.size(), 0) != 0)
            abort();
    }

    ~Setup()
    {
        // The handle is closed before the directory that holds its files is removed.
        jacl_close(h);
        std::filesystem::remove_all(root);
    }
};

Setup &setup()
{
    // Built on the first call and kept until the process exits. The benchmarks call this ahead of
    // their timed loops, so filling the database is not measured.
    static Setup s;
    return s;
}

// Shared body of the plain lookups; the address vector and the client uuid, which may be null, are
// what differ between them.
void run(benchmark::State &state, const std::vector<jacl_addr> &addrs, const char *uuid)
{
    jacl_handle *h = setup().h;
    size_t i = 0, matched = 0;
    for (auto _ : state) {
        jacl_list_result r{};
        uint64_t err = jacl_get_ip_list_id_with_client_uuid_and_source(
            h, &addrs[i++ % addrs.size()], uuid, 7, &r, 0);
        if (err != 0)
            state.SkipWithError(jacl_strerror(err));
        matched += r.list != JACL_LIST_NONE;
        benchmark::DoNotOptimize(r);
    }
    // The share of lookups that found a list, from 0 to 1; the inner test avoids a division by
    // zero when no iteration ran.
    state.counters["matched"] = benchmark::Counter(
        (double)matched / (double)(state.iterations() ? state.iterations() : 1));
    state.counters["index_MiB"] = (double)jacl_impl::index_bytes(h) / (1 << 20);
}

// A writer commits one row, then a lookup: the index is taken again.
void BM_LookupAfterCommit(benchmark::State &state)
{
    Setup &s = setup();
    // A connection of its own, separate from the handle's. Its rows stay in the shared database,
    // so whatever runs after this benchmark sees them too.
    jacl_fixture::Db writer(s.root + "/6/jorvane_acl.db");
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    uint32_t next = 0x0a000000;
    for (auto _ : state) {
        state.PauseTiming();
        // A range of a single address on list 1, written while the timer is paused so that only
        // the lookup is measured.
        writer.v4(next, next, 0, 1, "A", "bot", ts.tv_sec + 86400, "commit");
        state.ResumeTiming();
        jacl_list_result r{};
        jacl_addr a{};
        a.family = 2;
        for (int b = 0; b < 4; b++)
            a.addr[b] = (uint8_t)(next >> (24 - 8 * b));
        uint64_t err = jacl_get_ip_list_id_with_client_uuid_and_source(s.h, &a, "A", 7, &r, 0);
        // List 1 is what the row was written with. Without this test a lookup answered from the
        // old index would be timed as if it were a good one.
        if (err != 0 || r.list != 1)
            state.SkipWithError("committed row not seen");
        next++;
    }
}

void BM_LookupV4Listed(benchmark::State &s) { run(s, setup().v4_hit, "A"); }
void BM_LookupV4Random(benchmark::State &s) { run(s, setup().v4_miss, "A"); }
void BM_LookupV4AnyTenant(benchmark::State &s) { run(s, setup().v4_hit, nullptr); }
void BM_LookupV6Listed(benchmark::State &s) { run(s, setup().v6_hit, "A"); }
void BM_LookupV6Random(benchmark::State &s) { run(s, setup().v6_miss, "A"); }

BENCHMARK(BM_LookupV4Listed);
BENCHMARK(BM_LookupV4Random);
BENCHMARK(BM_LookupV4AnyTenant);
BENCHMARK(BM_LookupV6Listed);
BENCHMARK(BM_LookupV6Random);
// The fixed count limits the rows added to five per run; otherwise the library would pick the
// number of iterations itself.
BENCHMARK(BM_LookupAfterCommit)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
