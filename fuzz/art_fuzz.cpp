// Fuzz target: _ART's evaluation output through the ART parser against a fixed ETRM table, then
// binding and unbinding of what was accepted.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_tables.h"
#include "os/ntstatus.h"
#include "policies/tables/art_table.h"

// Parses in two passes: the first gives the storage size that the second fills. Refused and
// accepted inputs both return 0; a broken invariant aborts the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and shared by all later ones.
    static const fuzz::FixedEtrm etrm;
    size_t bytes = 0;
    NTSTATUS status = ArtTableParseSize(data, size, &bytes);
    if (status != STATUS_SUCCESS) {
        FUZZ_CHECK(status == STATUS_DATA_ERROR);
        return 0;
    }
    auto storage = fuzz::ZeroedStorage(bytes);
    auto* table = reinterpret_cast<ArtTable*>(storage.get());
    status = ArtTableParse(data, size, etrm.holder(), table, bytes);
    if (status != STATUS_SUCCESS) {
        // The second pass also resolves paths against ETRM and may answer
        // STATUS_INVALID_PARAMETER, which the sizing pass may not.
        FUZZ_CHECK(status == STATUS_DATA_ERROR || status == STATUS_INVALID_PARAMETER);
        return 0;
    }
    FUZZ_CHECK(table->revision == 0 && table->size == bytes && ArtTableBytes(table->count) == bytes);
    const ArtEntry* entries = ArtTableEntries(table);
    for (uint32_t i = 0; i < table->count; ++i) {
        const ArtEntry& entry = entries[i];
        FUZZ_CHECK(fuzz::Terminated(entry.sourcePath, sizeof(entry.sourcePath)));
        FUZZ_CHECK(fuzz::Terminated(entry.targetPath, sizeof(entry.targetPath)));
        FUZZ_CHECK(entry.sourceMatchCount <= 3 && entry.targetMatchCount <= 3);
        for (uint32_t s = 0; s < entry.sourceMatchCount; ++s) {
            FUZZ_CHECK(entry.sourceEtrmIndices[s] < fuzz::FixedEtrm::kCount);
            for (uint32_t t = 0; t < entry.targetMatchCount; ++t) {
                // No ETRM row may stand on both sides of an entry: if the source matched rows 2
                // and 3, the target must match neither.
                FUZZ_CHECK(entry.sourceEtrmIndices[s] != entry.targetEtrmIndices[t]);
            }
        }
        FUZZ_CHECK(entry.sourceParticipant == kNone && entry.targetParticipant == kNone);
    }

    ArtObject object{nullptr, etrm.holder(), table};
    // Sources get participants 0 to 4 and targets 10 to 14, so the two sides never share a number.
    for (uint32_t e = 0; e < fuzz::FixedEtrm::kCount; ++e) {
        (void)ArtObjectBindSource(&object, e, e);
        (void)ArtObjectBindTarget(&object, e + 10, e);
    }
    for (uint32_t e = 0; e < fuzz::FixedEtrm::kCount; ++e) {
        (void)ArtObjectUnbindSource(&object, e);
        (void)ArtObjectUnbindTarget(&object, e + 10);
    }
    // Unbinding used the same numbers as binding, so even an entry that matches two rows, and was
    // offered two participants, must be free again.
    for (uint32_t i = 0; i < table->count; ++i) {
        FUZZ_CHECK(entries[i].sourceParticipant == kNone && entries[i].targetParticipant == kNone);
    }
    return 0;
}
