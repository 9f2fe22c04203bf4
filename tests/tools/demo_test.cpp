// plyra demo's outputs: each must be written, or the demo says which could not be and exits with
// the status of an output not written.
#include "tools/demo/demo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <streambuf>

#include "tools/report/report.h"

namespace plyra::tools {
namespace {

// A stream that takes nothing, as standard output on a full disk.
class Refusing : public std::streambuf {
protected:
    // No buffer is set, so single characters come to overflow and strings to xsputn. Both must
    // refuse; the ostream then goes bad, which is how a writer can tell.
    int overflow(int) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

class DemoTest : public ::testing::Test {
protected:
    // The process id keeps test processes that run at the same time out of each other's files.
    void SetUp() override {
        const std::string base = ::testing::TempDir() + "plyra_demo_" + std::to_string(::getpid());
        options_.reportFile = base + ".html";
        options_.csvFile = base + ".csv";
    }
    // The results are ignored, since a refused run may have left no file to remove.
    void TearDown() override {
        std::remove(options_.reportFile.c_str());
        std::remove(options_.csvFile.c_str());
    }
    DemoOptions options_;
};

TEST_F(DemoTest, AnOutputThatCannotBeWrittenEndsTheDemoWithItsStatus) {
    struct Case {
        const char* name;
        // A pointer to member lets one loop redirect a different output each time.
        std::string DemoOptions::*file;
        const char* said;
    };
    const Case cases[] = {
        {"the trace", &DemoOptions::traceFile, "cannot write the trace to \"/dev/full\""},
        {"the report", &DemoOptions::reportFile, "cannot write \"/dev/full\": No space left on device"},
        {"the CSV", &DemoOptions::csvFile, "cannot write \"/dev/full\": No space left on device"},
    };
    for (const Case& c : cases) {
        DemoOptions options = options_;
        // On Linux this device opens normally and fails writes with ENOSPC, so the failure comes
        // while writing and not at the open. The other outputs keep their temporary files.
        options.*c.file = "/dev/full";
        std::ostringstream out;
        std::ostringstream diagnostics;
        EXPECT_EQ(RunDemo(out, diagnostics, options), kOutputNotWritten) << c.name;
        EXPECT_NE(diagnostics.str().find(c.said), std::string::npos) << c.name << ": " << diagnostics.str();
    }

    Refusing refusing;
    std::ostream full(&refusing);
    std::ostringstream diagnostics;
    EXPECT_EQ(RunDemo(full, diagnostics, options_), kOutputNotWritten) << "standard output";
    EXPECT_NE(diagnostics.str().find("cannot write the demo's account to standard output"), std::string::npos);
}

TEST_F(DemoTest, TwoOutputsInOneFileAreRefused) {
    DemoOptions options = options_;
    // The smallest clash: two names equal, everything else as in the run below that succeeds.
    options.traceFile = options.csvFile;
    std::ostringstream out;
    std::ostringstream diagnostics;
    EXPECT_EQ(RunDemo(out, diagnostics, options), 2);
    EXPECT_NE(diagnostics.str().find("is named for two of the demo's outputs"), std::string::npos);
    EXPECT_TRUE(out.str().empty()) << "nothing ran";

    // The unchanged options must work, which shows that the shared name alone caused the refusal.
    std::ostringstream told;
    EXPECT_EQ(RunDemo(told, diagnostics, options_), 0) << diagnostics.str();
    EXPECT_NE(told.str().find("The driver unloaded and left nothing behind."), std::string::npos) << told.str();
    EXPECT_NE(told.str().find("\nFindings: none ("), std::string::npos) << told.str();
}

}  // namespace
}  // namespace plyra::tools
