// The parsing shared by the relationship tables; no allocation (the fuzzers drive it).
#include "policies/tables/table_links.h"

// Takes one string from the range and resolves it to at most three ETRM entries. A string that
// cannot be read as one and a lookup that fails both answer STATUS_DATA_ERROR.
NTSTATUS TableParsePath(AeobRange* elements, const EtrmTableHolder* etrm, char (&path)[64], uint32_t* matchCount,
                        uint32_t (&indices)[3]) {
    AeobArgument argument{};
    NTSTATUS status = AeobNext(elements, &argument);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!AeobString(argument)) {
        return STATUS_DATA_ERROR;
    }
    AeobCopyString(argument, path, sizeof(path));
    // Goes in as the room in indices and comes back as the number of matches.
    uint32_t capacity = 3;
    if (!NT_SUCCESS(EtrmTableFindEntriesByPath(etrm, path, &capacity, indices))) {
        return STATUS_DATA_ERROR;
    }
    *matchCount = capacity;
    return STATUS_SUCCESS;
}

// A value that is not an integer answers STATUS_INVALID_PARAMETER, unlike the STATUS_DATA_ERROR of
// TableParsePath.
NTSTATUS TableParseInteger(AeobRange* elements, uint32_t* value) {
    AeobArgument argument{};
    NTSTATUS status = AeobNext(elements, &argument);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return AeobInteger(argument, value) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
