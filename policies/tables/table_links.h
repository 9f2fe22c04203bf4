// What the thermal and active relationship tables share: an entry's source and target paths with
// the ETRM entries they resolve to, and the binding of those ends to participant indices.
#pragma once

#include <cstdint>

#include "include/plyra/domain_data.h"
#include "os/ntstatus.h"
#include "policies/tables/aeob_reader.h"
#include "policies/tables/etrm_table.h"

// Reads one path sub-element (a string with data) into path and resolves it to at most three
// ETRM entries. A missing or mistyped path and a path with more than three ETRM entries are
// STATUS_DATA_ERROR.
NTSTATUS TableParsePath(AeobRange* elements, const EtrmTableHolder* etrm, char (&path)[64], uint32_t* matchCount,
                        uint32_t (&indices)[3]);

// Reads one integer sub-element; one that is not an integer with four bytes of data is
// STATUS_INVALID_PARAMETER, one that leaves its package STATUS_DATA_ERROR.
NTSTATUS TableParseInteger(AeobRange* elements, uint32_t* value);

inline bool TableIndicesContain(uint32_t matchCount, const uint32_t (&indices)[3], uint32_t etrmIndex) {
    for (uint32_t i = 0; i < matchCount && i < 3; ++i) {
        if (indices[i] == etrmIndex) {
            return true;
        }
    }
    return false;
}

template <typename Entry>
NTSTATUS TableBind(Entry* entries, uint32_t count, bool source, uint32_t participant, uint32_t etrmIndex) {
    bool bound = false;
    for (uint32_t i = 0; i < count; ++i) {
        Entry& entry = entries[i];
        if (source ? TableIndicesContain(entry.sourceMatchCount, entry.sourceEtrmIndices, etrmIndex)
                   : TableIndicesContain(entry.targetMatchCount, entry.targetEtrmIndices, etrmIndex)) {
            (source ? entry.sourceParticipant : entry.targetParticipant) = participant;
            bound = true;
        }
    }
    return bound ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

template <typename Entry>
NTSTATUS TableUnbind(Entry* entries, uint32_t count, bool source, uint32_t participant) {
    bool unbound = false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t& bound = source ? entries[i].sourceParticipant : entries[i].targetParticipant;
        if (bound == participant) {
            bound = kNone;
            unbound = true;
        }
    }
    return unbound ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Evaluates a method whose result has a variable size: a first evaluation into a 20-byte output
// gives the length, a second into a zeroed buffer of (length + 20) bytes (tag) gives the result.
// On success *output is the caller's to free with tag and *outputLength its size; a wrong
// signature or a count of 0 after either evaluation is STATUS_DATA_ERROR.
NTSTATUS TableEvaluate(Support* support, ULONG methodName, ULONG tag, uint8_t** output, size_t* outputLength);
