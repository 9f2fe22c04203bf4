// Fuzz target: the fast JSON reader of scenario files against the JSON library. Each input is
// read by both, the fast reader in one piece and in pieces of 1 and 5 bytes: a text the fast
// reader reads to its end, the library accepts, with the same events; a text it gives up on, it
// gave up before handing over any event the library did not hand over (the library then reads it,
// or refuses it in its own words).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "fuzz/fuzz_tables.h"
#include "tests/tools/json_reader_comparison.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto library = plyra::tools::comparison::ReadWithLibrary(text);
    for (size_t pieces : {size_t{1}, size_t{5}, size + 1}) {
        const auto comparison = plyra::tools::comparison::CompareWithLibrary(text, library, pieces);
        if (!comparison.mismatch.empty()) {
            std::fprintf(stderr, "fast reader: %s\n", comparison.mismatch.c_str());
        }
        FUZZ_CHECK(comparison.mismatch.empty());
    }
    return 0;
}
