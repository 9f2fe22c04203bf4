// Fuzz target: _TRT's evaluation output through the TRT parser against a fixed ETRM table, then
// the sort, binding and unbinding of what was accepted.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_tables.h"
#include "os/ntstatus.h"
#include "policies/tables/trt_table.h"

// Follows an accepted table through its whole life: parsed unbound, bound, sorted by what was
// bound, then unbound again. A refused input ends early with 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::FixedEtrm etrm;
    size_t bytes = 0;
    NTSTATUS status = TrtTableParseSize(data, size, &bytes);
    if (status != STATUS_SUCCESS) {
        FUZZ_CHECK(status == STATUS_DATA_ERROR);
        return 0;
    }
    auto storage = fuzz::ZeroedStorage(bytes);
    auto* table = reinterpret_cast<TrtTable*>(storage.get());
    status = TrtTableParse(data, size, etrm.holder(), table, bytes);
    if (status != STATUS_SUCCESS) {
        FUZZ_CHECK(status == STATUS_DATA_ERROR || status == STATUS_INVALID_PARAMETER);
        return 0;
    }
    // The parser may keep fewer entries than the first pass made room for, so the count may need
    // less than the full size, which the table still records.
    FUZZ_CHECK(table->size == bytes && TrtTableBytes(table->count) <= bytes);
    const TrtEntry* entries = TrtTableEntries(table);
    for (uint32_t i = 0; i < table->count; ++i) {
        const TrtEntry& entry = entries[i];
        FUZZ_CHECK(entry.influence != 0 && entry.samplingPeriod != 0);
        FUZZ_CHECK(fuzz::Terminated(entry.sourcePath, sizeof(entry.sourcePath)));
        FUZZ_CHECK(fuzz::Terminated(entry.targetPath, sizeof(entry.targetPath)));
        // Must hold before the loops below use the counts as array bounds.
        FUZZ_CHECK(entry.sourceMatchCount <= 3 && entry.targetMatchCount <= 3);
        for (uint32_t k = 0; k < entry.sourceMatchCount; ++k) {
            FUZZ_CHECK(entry.sourceEtrmIndices[k] < fuzz::FixedEtrm::kCount);
        }
        for (uint32_t k = 0; k < entry.targetMatchCount; ++k) {
            FUZZ_CHECK(entry.targetEtrmIndices[k] < fuzz::FixedEtrm::kCount);
        }
        FUZZ_CHECK(entry.sourceParticipant == kNone && entry.targetParticipant == kNone);
    }

    // The last member is the sorted view, null until the sort sets it.
    TrtObject object{nullptr, etrm.holder(), table, nullptr};
    // Sources get participants 0 to 4, while targets run backwards from 5 for row 0 to 1 for row
    // 4, which gives the sort differing keys.
    for (uint32_t e = 0; e < fuzz::FixedEtrm::kCount; ++e) {
        (void)TrtObjectBindSource(&object, e, e);
        (void)TrtObjectBindTarget(&object, fuzz::FixedEtrm::kCount - e, e);
    }
    // Comes after the binding because the target participant is the first sort key. The sort works
    // in place, so the entries pointer stays usable.
    TrtObjectSort(&object);
    FUZZ_CHECK(object.sortedView == table);
    // Both keys descend: two entries for target 4 with influences 30 and 50 must end up as 50, 30.
    // Tables of one entry or none pass.
    for (uint32_t i = 1; i < table->count; ++i) {
        FUZZ_CHECK(entries[i - 1].targetParticipant >= entries[i].targetParticipant);
        if (entries[i - 1].targetParticipant == entries[i].targetParticipant) {
            FUZZ_CHECK(entries[i - 1].influence >= entries[i].influence);
        }
    }
    // Runs to 5 inclusive, since sources used 0 to 4 and targets 1 to 5.
    for (uint32_t e = 0; e <= fuzz::FixedEtrm::kCount; ++e) {
        (void)TrtObjectUnbindSource(&object, e);
        (void)TrtObjectUnbindTarget(&object, e);
    }
    // Sorting moved entries after they were bound, so this also shows that unbinding finds them in
    // their new places.
    for (uint32_t i = 0; i < table->count; ++i) {
        FUZZ_CHECK(entries[i].sourceParticipant == kNone && entries[i].targetParticipant == kNone);
    }
    return 0;
}
