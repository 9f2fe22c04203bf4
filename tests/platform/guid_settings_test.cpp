// Per-GUID settings under the device's hardware key: GUID text, DWORD and string round trips,
// missing keys and values, and every key and string object closed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "os/framework.h"
#include "platform/guid_settings.h"
#include "tests/machine_fixture.h"

namespace {

using plyra::testing::MachineTest;

// Formats GUIDs as braced text and uses that text as the name of a registry subkey, in which DWORD
// and string settings are read and written for a framework device. The tests plant keys and values
// directly in the simulated registry, call the platform helpers and compare both the statuses and
// the caller's buffers. Reads and writes both need an existing subkey, so planting one comes
// before any successful call. After each test the fixture requires that no key or string object is
// still live, which covers the failing paths too.
constexpr GUID kCriticalPolicy = {0x97C68AE7, 0x15FA, 0x499C, {0xB8, 0xC9, 0x5D, 0xA8, 0x1D, 0x60, 0x6E, 0x0A}};
constexpr GUID kPassivePolicy = {0x42A441D6, 0xAE6A, 0x462B, {0xA8, 0x4B, 0x4A, 0x8C, 0xE7, 0x90, 0x27, 0xD3}};
constexpr char16_t kCriticalText[] = u"{97C68AE7-15FA-499C-B8C9-5DA81D606E0A}";

class GuidSettingsTest : public MachineTest {
protected:
    void SetUp() override { device = machine.createFrameworkDevice(); }
    // The counts are taken before the base class tears down, while the machine's framework can
    // still be asked about live objects.
    void TearDown() override {
        EXPECT_EQ(machine.framework().liveCount(os::FrameworkKind::Key), 0u) << "a registry key was left open";
        EXPECT_EQ(machine.framework().liveCount(os::FrameworkKind::String), 0u) << "a string object was left";
        MachineTest::TearDown();
    }
    WDFDEVICE device = nullptr;
};

TEST_F(GuidSettingsTest, GuidText) {
    char16_t text[kPlatformGuidTextChars];
    EXPECT_EQ(PlatformFormatGuid(&kCriticalPolicy, text, sizeof(text)), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text), kCriticalText);
    // Small fields show the zero padding, and the eight trailing bytes show the split: the first
    // two form the fourth group and the other six the last one.
    const GUID small = {0x1, 0x2, 0x3, {0, 0xA, 0, 0, 0, 0, 0, 0xF}};
    EXPECT_EQ(PlatformFormatGuid(&small, text, sizeof(text)), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"{00000001-0002-0003-000A-00000000000F}");
    // The size is in bytes: 20 bytes are ten characters, so nine characters of text and a
    // terminator remain.
    EXPECT_EQ(PlatformFormatGuid(&kCriticalPolicy, text, 20), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(text), u"{97C68AE7");
}

TEST_F(GuidSettingsTest, DwordRoundTripAndMisses) {
    // A marker that must survive each failed read, because callers load their default first and
    // ignore a miss.
    ULONG value = 0xAAAAAAAA;
    EXPECT_EQ(PlatformReadGuidDwordSetting(device, &kCriticalPolicy, u"LoadPolicy", &value),
              STATUS_OBJECT_NAME_NOT_FOUND)
        << "no subkey yet";
    EXPECT_EQ(PlatformWriteGuidDwordSetting(device, &kCriticalPolicy, u"LoadPolicy", 0), STATUS_OBJECT_NAME_NOT_FOUND)
        << "writing does not create the subkey";
    EXPECT_EQ(value, 0xAAAAAAAAu);

    // Planting the value also brings the subkey into being, which the platform's write above
    // refused to do.
    machine.registry().setDword(kCriticalText, u"LoadPolicy", 0);
    // A stored zero is a real setting and must be told apart from a missing one, which only the
    // status can do.
    EXPECT_EQ(PlatformReadGuidDwordSetting(device, &kCriticalPolicy, u"LoadPolicy", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0u);
    value = 0xAAAAAAAA;
    EXPECT_EQ(PlatformReadGuidDwordSetting(device, &kCriticalPolicy, u"PowerStepSize", &value),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(value, 0xAAAAAAAAu) << "a missing value leaves the caller's default";
    EXPECT_EQ(PlatformReadGuidDwordSetting(device, &kPassivePolicy, u"LoadPolicy", &value),
              STATUS_OBJECT_NAME_NOT_FOUND)
        << "another GUID's subkey";

    // The read above found no such value, so writing creates a value inside a subkey that exists,
    // although it never creates the subkey itself.
    EXPECT_EQ(PlatformWriteGuidDwordSetting(device, &kCriticalPolicy, u"PowerStepSize", 250), STATUS_SUCCESS);
    EXPECT_EQ(machine.registry().value(kCriticalText, u"PowerStepSize")->dword, 250u);
    EXPECT_EQ(PlatformReadGuidDwordSetting(device, &kCriticalPolicy, u"PowerStepSize", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 250u);

    EXPECT_EQ(PlatformReadGuidDwordSetting(device, nullptr, u"LoadPolicy", &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PlatformReadGuidDwordSetting(device, &kCriticalPolicy, u"LoadPolicy", nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PlatformWriteGuidDwordSetting(nullptr, &kCriticalPolicy, u"LoadPolicy", 1), STATUS_INVALID_PARAMETER);
}

TEST_F(GuidSettingsTest, StringSetting) {
    machine.registry().setString(kCriticalText, u"AppName", u"Viewer.exe");
    machine.registry().setDword(kCriticalText, u"Count", 3);
    struct Case {
        const char* what;
        const char16_t* name;
        size_t bytes;
        NTSTATUS status;
        std::u16string text;
    };
    // Sizes are in bytes. "Viewer.exe" needs 10 characters and a terminator, 22 bytes, so 22 just
    // fits. Eight bytes hold three characters and the terminator, and one byte cannot hold even a
    // terminator.
    const Case cases[] = {
        {"fits", u"AppName", 40, STATUS_SUCCESS, u"Viewer.exe"},
        {"fits exactly", u"AppName", 22, STATUS_SUCCESS, u"Viewer.exe"},
        {"cut", u"AppName", 8, STATUS_BUFFER_OVERFLOW, u"Vie"},
        {"not a string", u"Count", 40, STATUS_OBJECT_TYPE_MISMATCH, u"#"},
        {"missing", u"Other", 40, STATUS_OBJECT_NAME_NOT_FOUND, u"#"},
        {"no room", u"AppName", 1, STATUS_INVALID_PARAMETER, u"#"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char16_t> buffer(24, u'#');
        // Puts a terminator after the first marker, so a buffer that was left alone reads as "#".
        buffer[1] = 0;
        EXPECT_EQ(PlatformReadGuidStringSetting(device, &kCriticalPolicy, c.name, buffer.data(), c.bytes), c.status);
        EXPECT_EQ(std::u16string(buffer.data()), c.text);
        // The probed index lies beyond the destination, 5 for 8 bytes. For 1 byte the formula
        // gives 1, where the planted terminator sits, so it is raised to 2.
        EXPECT_EQ(buffer[std::max<size_t>(c.bytes / 2 + 1, 2)], u'#') << "written past the destination";
    }
}

}  // namespace
