// Parsing of ETRM's evaluation output and the two lookups. No allocation and nothing but the
// standard library here, so the fuzzer can drive it alone.
#include <cstring>

#include "os/acpi.h"
#include "os/ntstatus.h"
#include "policies/tables/aeob_reader.h"
#include "policies/tables/etrm_table.h"

namespace {

// An entry's package: path, identity, type code, qualifier, each sub-element inside the package.
inline constexpr uint16_t kEtrmPackageMinimum = 32;

// Reads the next element as a string. The cursor has already moved on when the type turns out
// wrong, so a failure ends the parse of the package rather than allowing another try.
NTSTATUS ParseString(AeobRange* elements, char* destination, size_t capacity) {
    AeobArgument argument{};
    NTSTATUS status = AeobNext(elements, &argument);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!AeobString(argument)) {
        return STATUS_DATA_ERROR;
    }
    // An overlong string is cut without an error: the 16-byte identity field keeps 15 characters.
    AeobCopyString(argument, destination, capacity);
    return STATUS_SUCCESS;
}

NTSTATUS ParseEntry(const AeobRange& topLevel, const AeobArgument& element, EtrmEntry* entry) {
    // Four elements of at least 8 bytes each make the 32; the reads below still check each element
    // against the package.
    if (element.type != ACPI_METHOD_ARGUMENT_PACKAGE || element.dataLength < kEtrmPackageMinimum) {
        return STATUS_DATA_ERROR;
    }
    AeobRange elements = AeobPackageElements(topLevel, element);
    NTSTATUS status = ParseString(&elements, entry->devicePath, sizeof(entry->devicePath));
    if (NT_SUCCESS(status)) {
        status = ParseString(&elements, entry->identity, sizeof(entry->identity));
    }
    if (NT_SUCCESS(status)) {
        AeobArgument typeCode{};
        uint32_t value = 0;
        status = AeobNext(&elements, &typeCode);
        // AeobInteger has to come first, since it fills the value that the range test uses. The
        // comparison is unsigned, so 0xFFFFFFFF is rejected as too large instead of passing as -1.
        if (NT_SUCCESS(status) && (!AeobInteger(typeCode, &value) || value > static_cast<uint32_t>(kEtrmTypeAcpi))) {
            status = STATUS_DATA_ERROR;
        }
        entry->typeCode = static_cast<int32_t>(value);
    }
    if (NT_SUCCESS(status)) {
        status = ParseString(&elements, entry->qualifier, sizeof(entry->qualifier));
    }
    return status;
}

// Hexadecimal digits, upper case, most significant first.
char* AppendHex(char* at, uint32_t value, int digits) {
    // Writes no terminator and returns the position after the last digit, so calls can be chained;
    // the caller supplies the room and the final zero.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // For four digits the shift runs 12, 8, 4, 0, so 0x1A2B becomes "1A2B". Bits above the
    // requested digits are dropped.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        *at++ = kDigits[(value >> shift) & 0xF];
    }
    return at;
}

// Text equals reference over the length of text (so an empty text matches anything).
bool EqualsOverLength(const char* text, size_t textCapacity, const char* reference) {
    // The capacity bounds the scan, so a field without a terminator is not read past its end.
    size_t length = 0;
    while (length < textCapacity && text[length] != 0) {
        ++length;
    }
    // Only the text may be the shorter one: "8086" matches the reference "8086_1234", while
    // "8086_12345" fails at the reference's terminator.
    return std::strncmp(text, reference, length) == 0;
}

// A decimal number as the C runtime reads one: leading white space, an optional sign, digits;
// reading stops at the first other character.
uint32_t ReadDecimal(const char* text, size_t capacity) {
    size_t at = 0;
    // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
    while (at < capacity && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
        ++at;
    }
    bool negative = false;
    if (at < capacity && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    uint32_t value = 0;
    while (at < capacity && text[at] >= '0' && text[at] <= '9') {
        // Unsigned arithmetic wraps modulo 2^32, so "4294967296" reads as 0.
        value = value * 10 + static_cast<uint32_t>(text[at] - '0');
        ++at;
    }
    // "-1" gives 4294967295. Text without digits gives 0, so an empty qualifier equals a unique id
    // of 0.
    return negative ? 0u - value : value;
}

bool MatchesPci(const EtrmEntry& entry, const DeviceIdentity& identity) {
    if (entry.typeCode != kEtrmTypePci) {
        return false;
    }
    // The zero fill supplies the terminator that AppendHex does not write; vendor 0x8086 and
    // device 0x1234 yield "8086_1234".
    char ids[32] = {};
    char* at = AppendHex(ids, identity.pci.vendorId, 4);
    *at++ = '_';
    AppendHex(at, identity.pci.deviceId, 4);
    if (!EqualsOverLength(entry.identity, sizeof(entry.identity), ids)) {
        return false;
    }
    // Each class value takes four digits although the text is compared as one number: 0x0B and
    // 0x40 yield "0x000B0040". A qualifier cut short, such as "0x000B", matches every second
    // value.
    char classText[32] = {'0', 'x'};
    at = AppendHex(classText + 2, identity.pci.classByte1, 4);
    AppendHex(at, identity.pci.classByte2, 4);
    return EqualsOverLength(entry.qualifier, sizeof(entry.qualifier), classText);
}

bool MatchesAcpi(const EtrmEntry& entry, const DeviceIdentity& identity) {
    if (entry.typeCode != kEtrmTypeAcpi) {
        return false;
    }
    // The hardware id is eight characters that need not be terminated: compare it as a string
    // of at most eight characters.
    char hardwareId[sizeof(identity.acpi.hardwareId) + 1] = {};
    // The array is one byte longer than the id, so the copy leaves a zero at the end even when all
    // eight characters are used.
    std::memcpy(hardwareId, identity.acpi.hardwareId, sizeof(identity.acpi.hardwareId));
    // The identity compares as a leading part, so "ABC1" accepts "ABC12345", but the unique id
    // compares as a number, so "7" and "007" both mean 7.
    return EqualsOverLength(entry.identity, sizeof(entry.identity), hardwareId) &&
           ReadDecimal(entry.qualifier, sizeof(entry.qualifier)) == identity.acpi.uniqueId;
}

}  // namespace

NTSTATUS EtrmTableParseSize(const void* output, size_t outputLength, size_t* tableBytes) {
    uint32_t count = 0;
    NTSTATUS status = AeobReadHeader(output, outputLength, &count, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Bounds the count by the buffer's size before it is multiplied by 148 bytes per entry.
    if (!AeobCountFits(outputLength, count)) {
        return STATUS_DATA_ERROR;
    }
    *tableBytes = EtrmTableBytes(count);
    return STATUS_SUCCESS;
}

NTSTATUS EtrmTableParse(const void* output, size_t outputLength, EtrmTable* table, size_t tableBytes) {
    size_t needed = 0;
    NTSTATUS status = EtrmTableParseSize(output, outputLength, &needed);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The size was just recomputed from this output, so a table sized for a smaller one is refused
    // before anything is written.
    if (table == nullptr || tableBytes < needed) {
        return STATUS_INVALID_PARAMETER;
    }
    // The inverse of EtrmTableBytes: 304 bytes less the 8-byte header, divided by 148, gives 2
    // entries.
    uint32_t count = static_cast<uint32_t>((needed - sizeof(EtrmTable)) / sizeof(EtrmEntry));
    table->size = static_cast<uint32_t>(needed);
    table->count = count;
    EtrmEntry* entries = EtrmTableEntries(table);
    AeobRange topLevel = AeobTopLevel(output, outputLength);
    // There is no revision element here, so element i fills entry i, and the indices handed out by
    // the lookups are package positions. One bad element fails the whole parse.
    for (uint32_t i = 0; i < count; ++i) {
        AeobArgument element{};
        status = AeobNext(&topLevel, &element);
        if (NT_SUCCESS(status)) {
            status = ParseEntry(topLevel, element, &entries[i]);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS EtrmTableFindEntriesByPath(const EtrmTableHolder* holder, PCSTR path, uint32_t* capacity,
                                    uint32_t* indices) {
    if (capacity == nullptr || indices == nullptr || path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    uint32_t found = 0;
    if (holder != nullptr && holder->table != nullptr) {
        const EtrmEntry* entries = EtrmTableEntries(holder->table);
        for (uint32_t i = 0; i < holder->table->count; ++i) {
            // The order of the arguments matters: an entry for "\_SB.PCI0" matches the path
            // "\_SB.PCI0.GFX0", but not the other way round. An entry with an empty path matches
            // every path.
            if (!EqualsOverLength(entries[i].devicePath, sizeof(entries[i].devicePath), path)) {
                continue;
            }
            // Testing before the write keeps it inside the array. With a capacity of 3 the fourth
            // match fails, and the first three indices have already been stored.
            if (found == *capacity) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            indices[found++] = i;
        }
    }
    *capacity = found;
    return STATUS_SUCCESS;
}

// The first match wins, so package order decides: an entry with a short identity or qualifier
// hides a more specific one behind it.
uint32_t EtrmTableFindEntryByIdentity(const EtrmTableHolder* holder, const DeviceIdentity* identity) {
    if (holder == nullptr || holder->table == nullptr || identity == nullptr) {
        return kEtrmNoEntry;
    }
    const EtrmEntry* entries = EtrmTableEntries(holder->table);
    for (uint32_t i = 0; i < holder->table->count; ++i) {
        bool match = false;
        switch (identity->kind) {
        case kIdentityPci: match = MatchesPci(entries[i], *identity); break;
        case kIdentityAcpi: match = MatchesAcpi(entries[i], *identity); break;
        // The kind does not depend on the entry, so an unsupported one ends the search at once.
        default: return kEtrmNoEntry;
        }
        if (match) {
            return i;
        }
    }
    return kEtrmNoEntry;
}
