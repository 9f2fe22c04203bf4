// Fuzz target: ETRM's evaluation output through the ETRM parser and both lookups.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_tables.h"
#include "os/ntstatus.h"
#include "policies/tables/etrm_table.h"

// Sizes, parses, then queries the table with keys drawn from its own rows and from the raw input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t bytes = 0;
    NTSTATUS status = EtrmTableParseSize(data, size, &bytes);
    if (status != STATUS_SUCCESS) {
        FUZZ_CHECK(status == STATUS_DATA_ERROR);
        return 0;
    }
    auto storage = fuzz::ZeroedStorage(bytes);
    auto* table = reinterpret_cast<EtrmTable*>(storage.get());
    status = EtrmTableParse(data, size, table, bytes);
    if (status != STATUS_SUCCESS) {
        FUZZ_CHECK(status == STATUS_DATA_ERROR);
        return 0;
    }
    // An accepted table is never empty, so the input bytes read further down exist.
    FUZZ_CHECK(table->count != 0 && table->size == bytes && EtrmTableBytes(table->count) == bytes);
    EtrmTableHolder holder{table};
    const EtrmEntry* entries = EtrmTableEntries(table);
    for (uint32_t i = 0; i < table->count; ++i) {
        const EtrmEntry& entry = entries[i];
        FUZZ_CHECK(fuzz::Terminated(entry.devicePath, sizeof(entry.devicePath)));
        FUZZ_CHECK(fuzz::Terminated(entry.identity, sizeof(entry.identity)));
        FUZZ_CHECK(fuzz::Terminated(entry.qualifier, sizeof(entry.qualifier)));
        FUZZ_CHECK(entry.typeCode >= 0 && entry.typeCode <= 6);
        // The lookup is told of three slots; the fourth stays 0 unless it writes too far.
        uint32_t indices[4] = {};
        // Set anew for each row, because the lookup writes its own value back.
        uint32_t capacity = 3;
        status = EtrmTableFindEntriesByPath(&holder, entry.devicePath, &capacity, indices);
        // The path was taken from row i, so at least that row matches and a not-found status would
        // be an error.
        FUZZ_CHECK(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES);
        FUZZ_CHECK(capacity <= 3 && indices[3] == 0);
    }
    // Identities taken from the input itself, of both kinds.
    DeviceIdentity identity{};
    // Takes the last bytes of the input, or all of a shorter one with the rest left zero.
    std::memcpy(&identity, data + (size > sizeof(identity) ? size - sizeof(identity) : 0),
                size < sizeof(identity) ? size : sizeof(identity));
    // The list is built before the loop starts, so its third value is still the kind read from the
    // input, although the body overwrites that field.
    for (uint32_t kind : {kIdentityPci, kIdentityAcpi, identity.kind}) {
        identity.kind = kind;
        uint32_t index = EtrmTableFindEntryByIdentity(&holder, &identity);
        FUZZ_CHECK(index == kEtrmNoEntry || index < table->count);
    }
    return 0;
}
