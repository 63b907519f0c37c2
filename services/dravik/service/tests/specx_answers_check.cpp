// dravik's answers read by the analysis library: dravik_answers_test.sh has
// a real dravik answer one request per case and lists the cases in the file
// named by $DRAVIK_ANSWERS, one a line: name, the answer's file and the
// records wanted ("code:attack_type" separated by spaces), tab-separated.
// Each answer is fed to the reader as it came off the wire, under policies
// of the answering schemas in monitor mode (every record an attack, the
// call OK) and in block mode (the same records and attacks, the call
// ATTACK when there are any).

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "specx_fixture.h"

namespace {

struct AnswerCase {
    std::string name;
    std::string body;
    std::vector<std::string> records;  // "code:attack_type"
};

constexpr uint64_t kSchemaIds[] = {5, 6};
constexpr uint32_t kFirstType = 32;
constexpr uint32_t kLastType = 37;

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::vector<AnswerCase> read_cases(const char *manifest)
{
    std::vector<AnswerCase> cases;
    std::ifstream in(manifest);
    for (std::string line; std::getline(in, line);) {
        const size_t a = line.find('\t');
        const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        EXPECT_NE(b, std::string::npos) << "manifest line: " << line;
        if (b == std::string::npos)
            continue;
        std::ifstream body(line.substr(a + 1, b - a - 1), std::ios::binary);
        std::ostringstream text;
        text << body.rdbuf();
        cases.push_back({line.substr(0, a), text.str(), words(line.substr(b + 1))});
    }
    return cases;
}

TEST_F(SpecxTest, DravikAnswersBecomeAttackTypes)
{
    const char *manifest = std::getenv("DRAVIK_ANSWERS");
    ASSERT_NE(manifest, nullptr) << "run through dravik_answers_test.sh";
    const std::vector<AnswerCase> cases = read_cases(manifest);
    ASSERT_FALSE(cases.empty());
    uint64_t covered = 0;
    for (const AnswerCase &c : cases) {
        for (int32_t mode : {1, 2}) {
            SCOPED_TRACE(c.name + ", mode " + std::to_string(mode) + ": " + c.body);
            reset_request();
            g_policies.clear();
            for (uint64_t id : kSchemaIds)
                g_policies.push_back(policy(id, mode));
            std::vector<std::string> want;
            uint64_t attacks = 0;
            for (const std::string &r : c.records) {
                const size_t colon = r.rfind(':');
                const uint32_t type = static_cast<uint32_t>(std::stoul(r.substr(colon + 1)));
                want.push_back(r.substr(0, colon) + ":" + std::to_string(mode) + ":" +
                               std::to_string(type));
                attacks |= bit(type);
            }
            EXPECT_EQ(feed(c.body), mode == 2 && !want.empty() ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK);
            EXPECT_EQ(records(), want);
            EXPECT_EQ(quiven_http_req_aggr_attacks_get(req_), attacks);
            EXPECT_FALSE(logged("unexpected Specx")) << "a code or an answer the reader does not know";
            EXPECT_FALSE(logged("fields expected")) << "a summary or error element it cannot read";
            covered |= attacks;
        }
    }
    uint64_t all = 0;
    for (uint32_t t = kFirstType; t <= kLastType; t++)
        all |= bit(t);
    EXPECT_EQ(covered, all) << "every attack type of a violation comes from some answer";
}

}  // namespace
