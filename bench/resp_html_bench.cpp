// The HTML response analysis over a realistic 100 KB page (navigation,
// articles with links and attributes, a table, scripts) and over hostile
// pages of the same size (deep nesting, one huge attribute, unclosed tags,
// thousands of distinct element names): bytes per second, and the flow's
// peak memory as a counter.

#include <benchmark/benchmark.h>

#include <string>

#include "../libjorvane/tests/resp_html_support.h"

namespace {

constexpr size_t kSize = 100 * 1024;

std::string realistic()
{
    // The script holds a '<div>' inside a string literal; in HTML, script content is raw text, so
    // this must not open an element.
    std::string s = "<!doctype html><html><head><meta charset=utf-8><title>News</title>"
                    "<link rel=stylesheet href=/s.css><script>var x = '<div>' + 1;</script></head><body>"
                    "<nav><ul>";
    for (int i = 0; i < 20; i++)
        s += "<li><a href=\"/section/" + std::to_string(i) + "\" title=\"Section " + std::to_string(i) +
             "\">Section</a></li>";
    s += "</ul></nav><main>";
    // Stopping 2000 bytes early leaves room for the last article, which is under 500 bytes, and
    // the footer, so the page stays below kSize.
    for (int i = 0; s.size() < kSize - 2000; i++) {
        s += "<article id=a" + std::to_string(i) + " class=\"post\" data-id=\"" + std::to_string(i) +
             "\"><h2>Title number " + std::to_string(i) +
             "</h2><p>Some text of the article, with <b>bold</b> and <a href=\"/p/" + std::to_string(i) +
             "\">a link</a> inside it, and more words to fill the paragraph up.</p>"
             "<p>A second paragraph <span class=x>with a span</span> and <img src=/i.png alt=\"\">.</p>"
             "<table><tr><td>1</td><td>2</td></tr></table></article>\n";
    }
    s += "</main><footer onclick=\"f()\">(c)</footer></body></html>";
    return s;
}

std::string repeat_to_size(const std::string &head, const std::string &unit, const std::string &tail = "")
{
    std::string s = head;
    // The tail is counted in advance and the result stays below kSize: "<div>" repeats 20479 times
    // for 102395 bytes, as one more would make exactly 102400.
    while (s.size() + unit.size() + tail.size() < kSize)
        s += unit;
    return s + tail;
}

void run(benchmark::State &state, const std::string &page)
{
    // One Bench serves all iterations, so its construction is not timed.
    jv_html::Bench b;
    uint64_t peak = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(b.run(page, 16 * 1024, 0, &peak));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
    state.counters["peak_bytes"] = static_cast<double>(peak);
}

void BM_Realistic(benchmark::State &state) { run(state, realistic()); }
void BM_DeepNesting(benchmark::State &state) { run(state, repeat_to_size("", "<div>")); }
void BM_HugeAttribute(benchmark::State &state)
{
    // The 20 bytes held back cover the 16 of markup around the value, which makes a page of 102396
    // bytes.
    run(state, "<a href=\"" + std::string(kSize - 20, 'h') + "\">x</a>");
}
// No '>' occurs anywhere, so under HTML's tokenizing rules the first tag never ends and a later
// "<p" is read as an attribute name.
void BM_UnclosedTags(benchmark::State &state) { run(state, repeat_to_size("", "<a href=x <p title=y ")); }
void BM_ManyNames(benchmark::State &state)
{
    std::string s;
    // The number goes into both the element and the attribute name, so no pair repeats. Size is
    // tested before appending, so the page may pass kSize by part of one element.
    for (int i = 0; s.size() < kSize; i++)
        s += "<x" + std::to_string(i) + " data-" + std::to_string(i) + "=v>t</x" + std::to_string(i) + ">";
    run(state, s);
}
// Under HTML's parsing rules a new p closes the open one, while unclosed b, i and u are opened
// again inside it.
void BM_FormattingSoup(benchmark::State &state) { run(state, repeat_to_size("", "<b><i><u><p>")); }

}  // namespace

BENCHMARK(BM_Realistic);
BENCHMARK(BM_DeepNesting);
BENCHMARK(BM_HugeAttribute);
BENCHMARK(BM_UnclosedTags);
BENCHMARK(BM_ManyNames);
BENCHMARK(BM_FormattingSoup);
BENCHMARK_MAIN();
