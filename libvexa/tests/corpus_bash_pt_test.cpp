/*
 * The committed corpora of the shell and path-traversal detectors
 * (tests/corpus/{bash,pt}_{attacks,benign}.txt).  Every line is
 *
 *   <detector> <context type or *> <attack|clean> <payload>
 *
 * with the payload running to the end of the line (\xHH for a byte, \\ for
 * a backslash); empty lines and lines starting with # are skipped.  Each
 * payload runs through a fresh context of its detector, in one chunk and in
 * single bytes, and every label must hold for its context type (for every
 * type with *).  A payload is detected, or a false positive, when one of
 * its lines is labelled attack; the counts are printed per file.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vexa.h"
#include "vexa_test_util.h"

namespace {

bool unescape(const std::string &in, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '\\') {
            *out += in[i];
            continue;
        }
        if (i + 1 < in.size() && in[i + 1] == '\\') {
            *out += '\\';
            i++;
            continue;
        }
        if (i + 3 < in.size() && in[i + 1] == 'x' && isxdigit(static_cast<unsigned char>(in[i + 2])) &&
            isxdigit(static_cast<unsigned char>(in[i + 3]))) {
            *out += static_cast<char>(std::stoi(in.substr(i + 2, 2), nullptr, 16));
            i += 3;
            continue;
        }
        return false;
    }
    return true;
}

/* The answers of every context type, by type name. */
std::map<std::string, int> answers(const std::string &detector, const std::vector<vexa_test::Chunk> &chunks)
{
    std::map<std::string, int> out;
    detect_ctx *ctx = detect_create(detector.c_str());
    if (!ctx)
        return out;
    EXPECT_EQ(0, detect_start(ctx));
    EXPECT_EQ(0, vexa_test::feed(ctx, chunks));
    for (uint32_t i = 0; i < detect_ctx_count(ctx); i++) {
        const detect_ctx_type *t = detect_ctx_get(ctx, i);
        out[std::string(t->name, t->name_len)] = detect_has_attack(ctx, i);
    }
    detect_destroy(ctx);
    return out;
}

struct CorpusFile {
    const char *name;
    bool attacks;  /* false: benign look-alikes */
};

class Corpus : public ::testing::TestWithParam<CorpusFile> {
protected:
    void SetUp() override { ASSERT_EQ(0, detect_init()); }
    void TearDown() override { detect_deinit(); }
};

TEST_P(Corpus, EveryLabelHolds)
{
    const char *root = getenv("JV_SOURCE_DIR");
    ASSERT_NE(nullptr, root) << "JV_SOURCE_DIR is not set";
    std::string path = std::string(root) + "/libvexa/tests/corpus/shell_path/" + GetParam().name;
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << "cannot read " << path;

    /* (detector, payload) -> labelled attack in some context type */
    std::map<std::pair<std::string, std::string>, bool> payloads;
    std::string line;
    for (int no = 1; std::getline(file, line); no++) {
        if (line.empty() || line[0] == '#')
            continue;
        std::string where = GetParam().name + (":" + std::to_string(no));
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
        ASSERT_NE(std::string::npos, c) << where << ": not four fields";
        std::string detector = line.substr(0, a);
        std::string type = line.substr(a + 1, b - a - 1);
        std::string label = line.substr(b + 1, c - b - 1);
        std::string payload;
        ASSERT_TRUE(label == "attack" || label == "clean") << where << ": label " << label;
        ASSERT_TRUE(unescape(line.substr(c + 1), &payload)) << where << ": bad escape";

        std::map<std::string, int> whole = answers(detector, vexa_test::cut(payload, {}));
        ASSERT_FALSE(whole.empty()) << where << ": no detector " << detector;
        std::vector<size_t> bytes;
        for (size_t i = 1; i < payload.size(); i++)
            bytes.push_back(i);
        ASSERT_EQ(whole, answers(detector, vexa_test::cut(payload, bytes))) << where << ": split";

        int want = label == "attack";
        bool checked = false;
        for (const auto &[name, got] : whole) {
            if (type != "*" && type != name)
                continue;
            checked = true;
            EXPECT_EQ(want, got) << where << ": " << detector << " " << name << " on " << line.substr(c + 1);
        }
        EXPECT_TRUE(checked) << where << ": no context type " << type;
        payloads[{detector, payload}] |= want == 1;
    }

    size_t flagged = 0;
    for (const auto &p : payloads)
        flagged += p.second;
    printf("%s: %zu payloads, %zu %s\n", GetParam().name, payloads.size(), flagged,
           GetParam().attacks ? "detected" : "false positives");
}

INSTANTIATE_TEST_SUITE_P(ShellAndPath, Corpus,
                         ::testing::Values(CorpusFile{"bash_attacks.txt", true},
                                           CorpusFile{"bash_benign.txt", false},
                                           CorpusFile{"pt_attacks.txt", true},
                                           CorpusFile{"pt_benign.txt", false}),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             return n.substr(0, n.find('.'));
                         });

} // namespace
