// libFuzzer target: the token state loader, the tokenizer and the stamp
// matchers.  The input is cut at newlines into values; a line's first byte
// picks its list ('g' group, 't' token, 'v' a request value, anything else
// stamp) and the rest is the value.  The load must either give a state or
// fail with a last error.  With a state, every request value is tokenized
// and matched whole, in one-byte pieces and cut where its own bytes say,
// and whole once more with every group's automaton taken away (the
// tokenizer's bit-set road); the footsteps and found stamps must not
// differ.  Nothing may stay
// charged.  With JV_FUZZ_SEEDS set the target writes a few seeds and exits.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/quiven_memory.h"
#include "fuzz_seeds.h"
#include "quiven.h"
#include "token_pack.h"
#include "vexadet/quiven_token.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    jv_fuzz_seeds({
        "t5 [a-c]\nt6 (select)(union)\nt7 (a[0-9]b)\ns9 0 -1 5:6\ns9 1 -1 ^7:5\n",
        "g1 _ _. 1,2\ngid=2 attack_types=-1 start_id_chars=a middle_id_chars=b ignore_id_chars=\" \"\n"
        "t10 1 [\\0x41,\\-]\nt11 2 (x\\(y)\ns3 0 1 10:11\ns4 1 2 11:11:10\n",
        "t5 (union)\nt6 (select)\nt7 [']\ns40 0 9 1:5:6\ns41 1 9 7:6\ns42 0 9 ^7\n"
        "v1 union select\nv' or union(select)\n",
        "t20 [a-z]\nt21 (x)\nt22 (xy)(x[a-c])\nt23 [xy]\ns50 0 -1 21:22\nvx xy xa zz xyx\n"
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> lists[3], values;
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty())
            continue;
        if (line[0] == 'v') {
            values.push_back(line.substr(1));  // request values keep their NULs
            continue;
        }
        int which = line[0] == 'g' ? 0 : line[0] == 't' ? 1 : 2;
        lists[which].push_back(line.substr(1).c_str());  // a NUL ends the value
    }
    std::vector<const char *> p[3];
    for (int i = 0; i < 3; i++)
        for (const std::string &v : lists[i])
            p[i].push_back(v.c_str());
    quiven_env env{jlog_create(), quiven_mem_handle_alloc()};
    quiven_mem_checker checker{0, 0, QUIVEN_MEM_NO_LIMIT};
    quiven_mem_add_checker(&env, &checker);
    quiven_token_state *s = quiven_token_alloc_init(&env, p[0].data(), p[0].size(), p[1].data(),
                                                    p[1].size(), p[2].data(), p[2].size());
    if (s == nullptr && quiven_get_last_error() == 0)
        std::abort();
    for (const std::string &v : values) {
        if (s == nullptr)
            break;
        TokenRunResult whole, part;
        if (token_run(&env, s, v, {}, &whole) != 0)
            break;  // a damaged record fails the run
        // The groups' automata against their bit sets.
        std::vector<quiven_token_group> bit_groups(s->groups, s->groups + s->group_count);
        for (quiven_token_group &g : bit_groups)
            g.dfa = quiven_token_dfa{};
        quiven_token_state bits = *s;
        bits.groups = bit_groups.data();
        if (token_run(&env, &bits, v, {}, &part) != 0 || !(part == whole)) {
            std::fprintf(stderr, "the automaton and the bit sets give other footsteps or stamps\n");
            std::abort();
        }
        std::vector<size_t> ones, own;
        for (size_t i = 1; i < v.size(); i++) {
            ones.push_back(i);
            if (static_cast<unsigned char>(v[i]) & 1)
                own.push_back(i);
        }
        for (const std::vector<size_t> *cuts : {&ones, &own}) {
            if (token_run(&env, s, v, *cuts, &part) != 0 || !(part == whole)) {
                std::fprintf(stderr, "a split value gives other footsteps or stamps\n");
                std::abort();
            }
        }
    }
    quiven_token_state_release(env.mem, s);
    if (checker.allocated != 0) {
        std::fprintf(stderr, "%llu bytes left charged\n", static_cast<unsigned long long>(checker.allocated));
        std::abort();
    }
    quiven_mem_handle_unref(env.mem);
    jlog_unref(env.log);
    quiven_set_last_error(0);
    return 0;
}
