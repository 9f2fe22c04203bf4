// The trace's first line: SHA-256 against the standard's test vectors, the line plyra run writes
// first, and what the readers make of it (an older trace without it is of format 1, a newer format
// is refused naming both, a second format line is refused).
#include "tools/runner/trace_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/report/report.h"
#include "tools/report/trace_reader.h"
#include "tools/runner/runner.h"
#include "tools/runner/sha256.h"

namespace plyra::tools {
namespace {

// The lengths sit around the 64-byte block. Padding takes at least 9 bytes, one marker and eight
// of length, so 55 bytes still fit in one block (55 + 9 = 64), while 56 and 64 need a second one.
TEST(Sha256, TheStandardsTestVectorsWholeAndInPieces) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: the length needs a block of its own
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sha256Hex(c.message), c.digest) << c.message.size() << " bytes";
        // The same bytes added in pieces that straddle the blocks.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{65}}) {
            // A fresh object for each piece size, since add() accumulates and a reused one would
            // still hold the previous message.
            Sha256 hash;
            // For the empty message the loop never runs, so hex() must give the right digest with
            // no add() at all. The last piece may be short: 55 bytes in sevens are seven whole
            // pieces and one of 6.
            for (size_t at = 0; at < c.message.size(); at += piece) {
                hash.add(std::string_view(c.message).substr(at, piece));
            }
            EXPECT_EQ(hash.hex(), c.digest) << c.message.size() << " bytes in pieces of " << piece;
        }
    }
}

TEST(TraceFormat, ARunsFirstLineNamesTheFormatTheScenarioAndTheProgram) {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // file.
    const std::string path = ::testing::TempDir() + "plyra_format_" + std::to_string(::getpid()) + ".json";
    const std::string scenario = R"({"steps": [{"boot": {}}, {"release": {}}]})";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // run reads it. Binary mode keeps the bytes on disk equal to the string whose hash is expected
    // below.
    std::ofstream(path, std::ios::binary) << scenario;
    Trace trace;
    std::ostringstream diagnostics;
    // EXPECT lets the test go on to remove the file even when the run returns an error.
    EXPECT_EQ(RunScenarioFile(path, trace, diagnostics, false, {}), 0) << diagnostics.str();
    std::remove(path.c_str());
    const std::vector<Json> lines = trace.lines();
    ASSERT_GE(lines.size(), 2u);
    // Comparing the dumped text makes an extra key, a missing one or a value of another type fail,
    // not just a wrong value.
    EXPECT_EQ(lines[0].dump(), Json({{"t", 0},
                                     {"kind", "format"},
                                     {"version", kTraceFormat},
                                     {"scenario", "sha256:" + Sha256Hex(scenario)},
                                     {"plyra", PLYRA_VERSION}})
                                   .dump());
    EXPECT_EQ(lines[1]["kind"], "step");
    // Starts after the format line, because a second one anywhere would make the readers refuse
    // the trace.
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_NE(lines[i]["kind"], "format") << "line " << i + 1;
    }
}

// What reading the trace throws, or "" when it reads; the report's provenance when it does.
std::string ReadError(const std::string& text, Report::Provenance* provenance = nullptr) {
    try {
        std::istringstream in(text);
        Report report(false);
        ReadTrace(in, report);
        // The whole object is replaced, so a caller can pass the same one again without keeping
        // anything from the trace before.
        if (provenance != nullptr) {
            *provenance = report.provenance();
        }
        std::ostringstream html;
        // The report is rendered even when no provenance is asked for, so every trace that reads
        // without an error is also shown to give a page.
        EXPECT_TRUE(report.writeHtml(html));
        const size_t at = html.str().find("id=\"provenance\">");
        EXPECT_NE(at, std::string::npos);
        if (provenance != nullptr) {
            // The page's provenance paragraph is appended to the version after a "|", which lets
            // one field carry both out. Callers therefore search in plyra and do not compare it
            // whole.
            provenance->plyra += "|" + html.str().substr(at, html.str().find("</p>", at) - at);
        }
    } catch (const TraceError& error) {
        return error.what();
    }
    return "";
}

TEST(TraceFormat, ReadersTakeFormatOneWithOrWithoutTheLineAndRefuseANewerOne) {
    const std::string step = "{\"t\":0,\"kind\":\"step\",\"step\":\"boot\"}\n";
    // It has the shape of a scenario's hash, the prefix and 64 hexadecimal digits, but belongs to
    // no scenario here. The reader is expected to pass it on as written.
    const std::string digest = "sha256:" + std::string(64, 'a');
    const std::string format = "{\"t\":0,\"kind\":\"format\",\"version\":1,\"scenario\":\"" + digest +
                               "\",\"plyra\":\"0.4.0\"}\n";
    Report::Provenance provenance;
    EXPECT_EQ(ReadError(step, &provenance), "");
    EXPECT_EQ(provenance.format, 1u) << "a trace without the line is of format 1";
    EXPECT_EQ(provenance.scenario, "");
    // A reader of the report must also be told that the format was assumed, not read from the
    // trace.
    EXPECT_NE(provenance.plyra.find("Trace format 1 (the trace has no format line"), std::string::npos)
        << provenance.plyra;

    EXPECT_EQ(ReadError("\n" + format + step, &provenance), "") << "blank lines before it do not count";
    EXPECT_EQ(provenance.scenario, digest);
    EXPECT_NE(provenance.plyra.find("Trace format 1, of the scenario <code>" + digest + "</code>, written by plyra 0.4.0."),
              std::string::npos)
        << provenance.plyra;

    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"{\"t\":0,\"kind\":\"format\",\"version\":2}\n" + step,
         "trace line 1: the trace is of format 2, and this build of plyra reads formats up to 1: a newer plyra "
         "wrote it (plyra --version tells this one's)"},
        {"{\"t\":0,\"kind\":\"format\",\"version\":18446744073709551615}\n",
         "trace line 1: the trace is of format 18446744073709551615, and this build of plyra reads formats up to 1: "
         "a newer plyra wrote it (plyra --version tells this one's)"},
        {"{\"t\":0,\"kind\":\"format\"}\n", "trace line 1 is a format line without \"version\""},
        {"{\"t\":0,\"kind\":\"format\",\"version\":\"1\"}\n", "trace line 1: \"version\" is a string, not a format's number"},
        {"{\"t\":0,\"kind\":\"format\",\"version\":0.5}\n", "trace line 1: \"version\" is 0.5, not a format's number"},
        {"{\"t\":0,\"kind\":\"format\",\"version\":1,\"scenario\":3}\n", "trace line 1: \"scenario\" is 3, not a string"},
        {format + step + format + step,
         "trace line 3 is a format line, which only the first line of a trace is (two traces joined in one file?)"},
        {step + format, "trace line 2 is a format line, which only the first line of a trace is (two traces joined "
                        "in one file?)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadError(c.text), c.error) << c.text;
    }
}

}  // namespace
}  // namespace plyra::tools
