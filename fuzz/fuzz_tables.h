// What the relationship table fuzz targets share: a fixed ETRM table to resolve paths against,
// exactly sized zeroed storage for a parsed table (so the address sanitizer sees any write past
// it), and a check that stops the run when an invariant of a parsed table is broken.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "policies/tables/etrm_table.h"

namespace fuzz {

#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

// A zeroed block of exactly the given size.
inline std::unique_ptr<uint8_t[]> ZeroedStorage(size_t bytes) { return std::unique_ptr<uint8_t[]>(new uint8_t[bytes]()); }

inline bool Terminated(const char* text, size_t capacity) { return std::memchr(text, 0, capacity) != nullptr; }

// The paths of the seed corpora: a parent path, the processor, two sensors behind one path, a fan.
class FixedEtrm {
public:
    FixedEtrm() : storage_(ZeroedStorage(EtrmTableBytes(kCount))) {
        auto* table = reinterpret_cast<EtrmTable*>(storage_.get());
        table->size = static_cast<uint32_t>(EtrmTableBytes(kCount));
        table->count = kCount;
        static const char* const paths[kCount] = {"\\_SB.PCI0", "\\_SB.PCI0.PRC0", "\\_SB.SEN1", "\\_SB.SEN1",
                                                  "\\_SB.FAN0"};
        for (uint32_t i = 0; i < kCount; ++i) {
            std::strncpy(EtrmTableEntries(table)[i].devicePath, paths[i], 63);
            EtrmTableEntries(table)[i].typeCode = kEtrmTypeAcpi;
        }
        holder_.table = table;
    }
    const EtrmTableHolder* holder() const { return &holder_; }
    static constexpr uint32_t kCount = 5;

private:
    std::unique_ptr<uint8_t[]> storage_;
    EtrmTableHolder holder_{};
};

}  // namespace fuzz
