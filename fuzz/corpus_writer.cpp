// Writes the seed corpora of the relationship table fuzz targets: well-formed ETRM, _TRT and _ART
// outputs as the Machine's ACPI driver encodes them. Usage: fuzz_corpus_writer DIRECTORY (the
// directory holding etrm_fuzz/, trt_fuzz/ and art_fuzz/).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "os/acpi_namespace.h"

namespace {

using os::AcpiPackage;
using os::AcpiValue;

// The qualifier is passed as a string even where it spells a number, so the parser has to convert
// the text itself.
AcpiValue Etrm(const std::string& path, const std::string& identity, unsigned type, const std::string& qualifier) {
    return AcpiPackage{path, identity, AcpiValue(type), qualifier};
}

// An entry has eight elements; the last four are always zero here.
AcpiValue Trt(const std::string& source, const std::string& target, unsigned influence, unsigned period) {
    return AcpiPackage{source, target, AcpiValue(influence), AcpiValue(period), 0, 0, 0, 0};
}

// An entry has thirteen elements: the two paths, the weight and ten speed values.
AcpiValue Art(const std::string& source, const std::string& target, unsigned weight, unsigned speed) {
    AcpiPackage entry{source, target, AcpiValue(weight)};
    for (unsigned k = 0; k < 10; ++k) {
        // A speed of 100 gives 100, 80, 60, 40 and then six times 0xFFFFFFFF. The speed must be at
        // least 60, or the unsigned subtraction wraps.
        entry.emplace_back(k < 4 ? speed - 20 * k : 0xFFFFFFFFu);
    }
    return entry;
}

// Wraps the elements in one outer package and replaces any file of that name. The directory must
// already exist, since opening the stream does not create it; the result is then false.
bool Write(const std::string& directory, const std::string& name, const AcpiPackage& elements) {
    auto encoded = os::encodeAcpiOutput(AcpiValue(elements));
    std::ofstream out(directory + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(encoded.bytes.data()), static_cast<std::streamsize>(encoded.bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const std::string etrm = root + "/etrm_fuzz";
    const std::string trt = root + "/trt_fuzz";
    const std::string art = root + "/art_fuzz";
    bool ok = true;
    // The &= does not short-circuit, so a failed write does not keep the later files from being
    // tried. The two SEN1 rows differ only in their qualifier.
    ok &= Write(etrm, "platform", {Etrm("\\_SB.PCI0.PRC0", "1234_00AB", 0, "0x00118000"),
                                   Etrm("\\_SB.SEN1", "VXL0003", 6, "1"), Etrm("\\_SB.SEN1", "VXL0003", 6, "2"),
                                   Etrm("\\_SB.FAN0", "VXL0004", 6, "0")});
    ok &= Write(etrm, "short_strings", {Etrm("\\", "", 0, ""), Etrm("\\_SB.A", "B", 3, " -12x")});
    // These paths exceed the 63 characters that FixedEtrm copies into a path field.
    ok &= Write(etrm, "long_strings", {Etrm(std::string(70, 'P'), std::string(20, 'I'), 6, std::string(70, '9'))});
    // The last entry has influence 0, and one in short_paths has period 0; the _TRT target lets no
    // accepted entry keep either.
    ok &= Write(trt, "platform", {Trt("\\_SB.PCI0.PRC0", "\\_SB.SEN1", 30, 10), Trt("\\_SB.PCI0.PRC0", "\\_SB.PCI0.PRC0", 50, 20),
                                  Trt("\\_SB.SEN1", "\\_SB.FAN0", 10, 5), Trt("\\_SB.PCI0", "\\_SB.SEN1", 0, 5)});
    ok &= Write(trt, "short_paths", {Trt("\\", "\\", 1, 1), Trt(std::string(70, 'T'), "\\_SB.PCI0.X", 5, 0)});
    // The 0 ahead of the entries is the revision, which the _ART target expects to be 0.
    ok &= Write(art, "platform", {0, Art("\\_SB.FAN0", "\\_SB.PCI0.PRC0", 100, 100), Art("\\_SB.FAN0", "\\_SB.SEN1", 50, 80)});
    ok &= Write(art, "short_paths", {0, Art("\\", "\\_SB.PCI0", 1, 60), Art(std::string(70, 'A'), "\\_SB.SEN1", 0, 100)});
    if (!ok) {
        std::fprintf(stderr, "%s: could not write the corpus under %s\n", argv[0], root.c_str());
        return 1;
    }
    return 0;
}
