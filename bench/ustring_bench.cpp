// ustring against std::string: copying (a shared buffer against a text
// copy), case-insensitive and exact comparison, and hashing, on 1 and 8
// threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/strings/ustring.h"

namespace {

const char* const shorttext = "option_value";
const char* const longtext =
    "/var/opt/backup/pnoracle/instances/PRODDB01/archivelogs/thread_1_seq_000123456.arc";
// The literal is split after each escape followed by letters a–f, since a hex escape would
// otherwise take them in (\xBC followed by "ber" would read as one escape).
const char* const utf8text = "caf\xC3\xA9 na\xC3\xAFve \xC3\xBC" "ber stra\xC3\x9F" "e";

// Any value other than 0 or 1 picks the UTF-8 text, so the DenseRange(0, 2) arguments map 0, 1 and
// 2 to the three texts.
const char* textof(int which) { return which == 0 ? shorttext : which == 1 ? longtext : utf8text; }

// ---- copy ----
void BM_ustring_copy(benchmark::State& st) {
    static const ustring src(textof(static_cast<int>(st.range(0))));
    for (auto _ : st) {
        ustring c(src);
        // The copy is used through tostr() and memory is clobbered each pass, so the compiler
        // cannot drop the copy.
        benchmark::DoNotOptimize(c.tostr());
        benchmark::ClobberMemory();
    }
}
void BM_stdstring_copy(benchmark::State& st) {
    static const std::string src(textof(static_cast<int>(st.range(0))));
    for (auto _ : st) {
        std::string c(src);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
}

// ---- comparison of two different buffers with equal text (the full walk) ----
void BM_ustring_equal_icase(benchmark::State& st) {
    const char* t = textof(static_cast<int>(st.range(0)));
    // Two objects built separately from the same text compare equal, so the comparison goes
    // through every character.
    ustring a(t), b(t);
    for (auto _ : st) benchmark::DoNotOptimize(a == b);
}
void BM_ustring_equal_exact(benchmark::State& st) {
    const char* t = textof(static_cast<int>(st.range(0)));
    ustring a(t), b(t);
    for (auto _ : st) benchmark::DoNotOptimize(a.equal(b));
}
void BM_ustring_less_icase(benchmark::State& st) {
    const char* t = textof(static_cast<int>(st.range(0)));
    ustring a(t), b(t);
    // On equal texts < yields false only after the whole text has been compared.
    for (auto _ : st) benchmark::DoNotOptimize(a < b);
}
void BM_stdstring_equal(benchmark::State& st) {
    const char* t = textof(static_cast<int>(st.range(0)));
    std::string a(t), b(t);
    for (auto _ : st) benchmark::DoNotOptimize(a == b);
}
void BM_stdstring_equal_icase(benchmark::State& st) {
    const char* t = textof(static_cast<int>(st.range(0)));
    std::string a(t), b(t);
    // strcasecmp stands in for a case-insensitive compare on std::string; it folds bytes by the C
    // library's locale rules.
    for (auto _ : st) benchmark::DoNotOptimize(strcasecmp(a.c_str(), b.c_str()) == 0);
}

// ---- hash ----
void BM_ustring_hash(benchmark::State& st) {
    ustring a(textof(static_cast<int>(st.range(0))));
    // ~ is the operation timed here as ustring's hash, against std::hash below.
    for (auto _ : st) benchmark::DoNotOptimize(~a);
}
void BM_stdstring_hash(benchmark::State& st) {
    std::string a(textof(static_cast<int>(st.range(0))));
    std::hash<std::string> h;
    for (auto _ : st) benchmark::DoNotOptimize(h(a));
}

// Argument: 0 short ASCII, 1 long ASCII path, 2 UTF-8 with 8-bit bytes.
#define PN_STRBENCH(fn) BENCHMARK(fn)->DenseRange(0, 2)->Threads(1)->Threads(8)

// Each registration runs the three texts on 1 and on 8 threads, six runs in all.
PN_STRBENCH(BM_ustring_copy);
PN_STRBENCH(BM_stdstring_copy);
PN_STRBENCH(BM_ustring_equal_icase);
PN_STRBENCH(BM_ustring_equal_exact);
PN_STRBENCH(BM_ustring_less_icase);
PN_STRBENCH(BM_stdstring_equal);
PN_STRBENCH(BM_stdstring_equal_icase);
PN_STRBENCH(BM_ustring_hash);
PN_STRBENCH(BM_stdstring_hash);

}  // namespace
