// SPDX-License-Identifier: GPL-3.0-or-later
// The supervisor's own cost per byte of a check step's standard output: one
// pipe read's worth (64 KiB) through the streaming UTF-8 check, for plain
// ASCII, for NULs and for text with some two-byte characters.

#include "text.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace fenceloom;

namespace {

constexpr std::size_t pipe_read = 65536;

std::string mixed_text()
{
    std::string text;
    while (text.size() < pipe_read)
        text += "r\xC3\xA8gle accept\n";
    return text;
}

void bm_utf8_feed(benchmark::State& state, const std::string& text)
{
    for (auto _ : state) {
        Utf8Stream stream;
        bool valid = utf8_feed(stream, text) && utf8_finish(stream);
        if (!valid)
            state.SkipWithError("rejected valid text");
        benchmark::DoNotOptimize(valid);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK_CAPTURE(bm_utf8_feed, ascii_64KiB, std::string(pipe_read, 'a'));
BENCHMARK_CAPTURE(bm_utf8_feed, nul_64KiB, std::string(pipe_read, '\0'));
BENCHMARK_CAPTURE(bm_utf8_feed, mixed_64KiB, mixed_text());
