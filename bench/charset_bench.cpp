// Charset conversion and URL parsing on name-sized texts: the reverse lookups (binary searches
// over the generated Unicode order) and the two-scan guess that every URL and file name passes.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/charset.h"
#include "platform/url.h"

namespace {

// A 1 KiB text of GBK hanzi pairs and the same in UTF-8 and BIG5.
std::string repeat(const char* unit, size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += unit;
    return text;
}

const std::string kGbk = repeat("\xD6\xD0\xCE\xC4\xCF\xC2\xD4\xD8 ", 1024);      // 中文下载
const std::string kUtf8 = repeat("\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\x8B ", 1024);  // 中文下
const std::string kBig5 = repeat("\xA4\xA4\xA4\xE5\xA1\x41 ", 1024);             // 中文，

// Arg 0: GBK to UTF-8, 1: UTF-8 to GBK, 2: UTF-8 to BIG5.
void BM_Convert(benchmark::State& state) {
    typedef int (*Converter)(const char*, u32, char*, u32*);
    const Converter converters[] = {yb_gbk_2_utf8, yb_utf8_2_gbk, yb_utf8_2_big5};
    const std::string* sources[] = {&kGbk, &kUtf8, &kUtf8};
    const Converter convert = converters[state.range(0)];
    const std::string& text = *sources[state.range(0)];
    char out[4096];
    for (auto _ : state) {
        u32 length = sizeof out;
        benchmark::DoNotOptimize(convert(text.c_str(), static_cast<u32>(text.size()), out, &length));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Convert)->Arg(0)->Arg(1)->Arg(2);

void BM_GuessCodePage(benchmark::State& state) {
    const std::string* texts[] = {&kGbk, &kUtf8, &kBig5};
    const std::string& text = *texts[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(yb_conjecture_code_page(text.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GuessCodePage)->Arg(0)->Arg(1)->Arg(2);

void BM_ParseUrl(benchmark::State& state) {
    const std::string url = "http://user:pw@10.0.0.1:8080/dl/%E4%B8%AD%E6%96%87/get.php?id=3&f=movie.mp4&t=1";
    URL_OBJECT object;
    for (auto _ : state) benchmark::DoNotOptimize(yb_url_to_object(url.c_str(), static_cast<u32>(url.size()), &object));
}
BENCHMARK(BM_ParseUrl);

}  // namespace
