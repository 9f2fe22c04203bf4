// Framework registry keys and string objects over the Machine's registry store: DWORD and string
// round trips, short buffers, missing keys and values, and handles that name the wrong object.
#include <gtest/gtest.h>

#include <string>

#include "os/framework.h"
#include "os/rtl.h"
#include "os/wdf.h"
#include "tests/machine_fixture.h"

namespace {

using plyra::testing::MachineTest;

// Checks the framework's registry and string calls against the Machine's store: a test writes the
// store directly and reads through the framework, or the other way round. The fixture creates a
// device, the device gives the hardware key, and subkeys are opened from that key. In the store
// the hardware key is the empty path, and subkeys are named relative to it. TearDown counts the
// live keys and strings, so a test has to close or delete what it opened, or delete the device
// that owns it.
constexpr char16_t kSubkey[] = u"{97C68AE7-15FA-499C-B8C9-5DA81D606E0A}";

class RegistryFrameworkTest : public MachineTest {
protected:
    void SetUp() override { device = machine.createFrameworkDevice(); }

    void TearDown() override {
        // Counted before the base TearDown runs, while the framework is still as the test left it.
        EXPECT_EQ(machine.framework().liveCount(os::FrameworkKind::Key), 0u) << "a registry key was left open";
        EXPECT_EQ(machine.framework().liveCount(os::FrameworkKind::String), 0u);
        MachineTest::TearDown();
    }

    // Uses EXPECT_EQ because the fatal ASSERT macros need a function that returns void. On failure
    // the caller gets whatever the open call left in key, which starts as null.
    WDFKEY OpenHardwareKey() {
        WDFKEY key = nullptr;
        EXPECT_EQ(WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, nullptr, &key),
                  STATUS_SUCCESS);
        return key;
    }

    // Hands the status back unchecked, so that tests can also use it for opens that must fail.
    NTSTATUS OpenSubkey(WDFKEY parent, const char16_t* name, WDFKEY* key) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        return WdfRegistryOpenKey(parent, &text, KEY_ALL_ACCESS, nullptr, key);
    }

    WDFDEVICE device = nullptr;
};

// The result points at the caller's characters and copies nothing, so the text must outlive it.
// The tests pass literals, which last for the whole run.
UNICODE_STRING Name(const char16_t* text) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    return name;
}

TEST_F(RegistryFrameworkTest, DwordAndStringValuesOfASubkey) {
    machine.registry().setDword(kSubkey, u"LoadPolicy", 0);
    machine.registry().setString(kSubkey, u"Name", u"Fan 1");
    WDFKEY hardware = OpenHardwareKey();
    WDFKEY subkey = reinterpret_cast<WDFKEY>(1);
    // Names compare case-insensitively.
    ASSERT_EQ(OpenSubkey(hardware, u"{97c68ae7-15fa-499c-b8c9-5da81d606e0a}", &subkey), STATUS_SUCCESS);

    // Filled with a pattern because the stored value is 0: a query that wrote nothing would
    // otherwise look like a correct read.
    ULONG dword = 0xAAAAAAAA;
    ULONG length = 0;
    ULONG type = 0;
    UNICODE_STRING loadPolicy = Name(u"loadpolicy");
    EXPECT_EQ(WdfRegistryQueryValue(subkey, &loadPolicy, sizeof(dword), &dword, &length, &type), STATUS_SUCCESS);
    EXPECT_EQ(dword, 0u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(type, REG_DWORD);

    // Two bytes for a four-byte DWORD. The query fails, yet still reports the 4 bytes it needs.
    UCHAR small[2] = {0x11, 0x11};
    EXPECT_EQ(WdfRegistryQueryValue(subkey, &loadPolicy, sizeof(small), small, &length, &type), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(small[0], 0x11) << "a short buffer is not written";
    // Asking with no buffer at all is the way to learn the size; the type pointer may be null as
    // well.
    EXPECT_EQ(WdfRegistryQueryValue(subkey, &loadPolicy, 0, nullptr, &length, nullptr), STATUS_BUFFER_OVERFLOW);

    UNICODE_STRING name = Name(u"Name");
    char16_t text[8] = {};
    // "Fan 1" is 5 characters plus a terminator, 6 * 2 = 12 bytes. The 10 bytes offered would hold
    // the characters but not the terminator, so the query overflows.
    EXPECT_EQ(WdfRegistryQueryValue(subkey, &name, 10, text, &length, &type), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 12u) << "a string's length counts its terminator";
    EXPECT_EQ(WdfRegistryQueryValue(subkey, &name, sizeof(text), text, &length, &type), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"Fan 1");
    EXPECT_EQ(type, REG_SZ);

    WDFSTRING string = nullptr;
    ASSERT_EQ(WdfStringCreate(nullptr, nullptr, &string), STATUS_SUCCESS);
    EXPECT_EQ(WdfRegistryQueryString(subkey, &name, string), STATUS_SUCCESS);
    UNICODE_STRING value{};
    WdfStringGetUnicodeString(string, &value);
    // Length counts bytes without a terminator, here 10, so halving it gives the 5 characters.
    EXPECT_EQ(std::u16string(value.Buffer, value.Length / 2), u"Fan 1");
    // loadPolicy is a DWORD, and the string query does not convert it.
    EXPECT_EQ(WdfRegistryQueryString(subkey, &loadPolicy, string), STATUS_OBJECT_TYPE_MISMATCH);
    // Has to happen before TearDown, which expects no live string objects.
    WdfObjectDelete(string);

    // The parent key may be closed before its subkey.
    WdfRegistryClose(hardware);
    UNICODE_STRING missing = Name(u"Missing");
    // A bad handle would give STATUS_INVALID_PARAMETER. Not-found therefore also shows that the
    // subkey still works after its parent was closed.
    EXPECT_EQ(WdfRegistryQueryValue(subkey, &missing, sizeof(dword), &dword, &length, &type),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The value is missing too, but the null string handle decides the status.
    EXPECT_EQ(WdfRegistryQueryString(subkey, &missing, nullptr), STATUS_INVALID_PARAMETER);
    WdfRegistryClose(subkey);
}

TEST_F(RegistryFrameworkTest, AssignedValuesRoundTrip) {
    // Opening does not create a key, so it must be in the store first.
    machine.registry().createKey(kSubkey);
    WDFKEY hardware = OpenHardwareKey();
    WDFKEY subkey = nullptr;
    ASSERT_EQ(OpenSubkey(hardware, kSubkey, &subkey), STATUS_SUCCESS);

    ULONG dword = 0x12345678;
    UNICODE_STRING step = Name(u"PowerStepSize");
    EXPECT_EQ(WdfRegistryAssignValue(subkey, &step, REG_DWORD, sizeof(dword), &dword), STATUS_SUCCESS);
    // Read straight from the store, under a name in other case than the one assigned.
    EXPECT_EQ(machine.registry().value(kSubkey, u"POWERSTEPSIZE")->dword, 0x12345678u);
    dword = 7;
    EXPECT_EQ(WdfRegistryAssignValue(subkey, &step, REG_DWORD, sizeof(dword), &dword), STATUS_SUCCESS);
    ULONG readBack = 0;
    EXPECT_EQ(WdfRegistryQueryValue(subkey, &step, sizeof(readBack), &readBack, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(readBack, 7u) << "assigning replaces the value";

    char16_t text[] = u"App.exe";
    UNICODE_STRING app = Name(u"AppName");
    // sizeof(text) is 16: 7 characters and the terminator. The stored text comes back without the
    // terminator.
    EXPECT_EQ(WdfRegistryAssignValue(subkey, &app, REG_SZ, sizeof(text), text), STATUS_SUCCESS);
    EXPECT_EQ(machine.registry().value(kSubkey, u"AppName")->text, u"App.exe");
    // 6 bytes are the 3 characters "App", with no terminator among them.
    EXPECT_EQ(WdfRegistryAssignValue(subkey, &app, REG_SZ, 6, text), STATUS_SUCCESS)
        << "an unterminated text ends with its bytes";
    EXPECT_EQ(machine.registry().value(kSubkey, u"AppName")->text, u"App");

    // A DWORD must come with exactly its own size; 2 bytes are refused, not widened.
    EXPECT_EQ(WdfRegistryAssignValue(subkey, &step, REG_DWORD, 2, &dword), STATUS_INVALID_PARAMETER);
    // The type 3 is neither REG_DWORD nor REG_SZ, the two types that are accepted above.
    EXPECT_EQ(WdfRegistryAssignValue(subkey, &step, 3, sizeof(dword), &dword), STATUS_INVALID_PARAMETER);

    // Values directly under the hardware key.
    EXPECT_EQ(WdfRegistryAssignValue(hardware, &step, REG_DWORD, sizeof(dword), &dword), STATUS_SUCCESS);
    EXPECT_EQ(machine.registry().value(u"", u"PowerStepSize")->dword, 7u);

    WdfRegistryClose(subkey);
    WdfRegistryClose(hardware);
}

TEST_F(RegistryFrameworkTest, MissingKeysAndBadHandles) {
    WDFKEY hardware = OpenHardwareKey();
    // Starts as a non-null value so that the check below proves a failed open sets the handle to
    // null.
    WDFKEY subkey = reinterpret_cast<WDFKEY>(1);
    EXPECT_EQ(OpenSubkey(hardware, kSubkey, &subkey), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(subkey, nullptr);

    WDFKEY key = reinterpret_cast<WDFKEY>(1);
    EXPECT_EQ(WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DRIVER, KEY_READ, nullptr, &key),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(key, nullptr);
    // The handle is live but names a key where a device is wanted, so its kind is checked and not
    // only its existence.
    EXPECT_EQ(WdfDeviceOpenRegistryKey(reinterpret_cast<WDFDEVICE>(hardware), PLUGPLAY_REGKEY_DEVICE, KEY_READ,
                                       nullptr, &key),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    // The reverse mix-up: a device handle passed as the parent key.
    EXPECT_EQ(OpenSubkey(reinterpret_cast<WDFKEY>(device), kSubkey, &subkey), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WdfRegistryOpenKey(hardware, nullptr, KEY_READ, nullptr, &subkey), STATUS_INVALID_PARAMETER);

    ULONG dword = 0;
    UNICODE_STRING name = Name(u"LoadPolicy");
    EXPECT_EQ(WdfRegistryQueryValue(reinterpret_cast<WDFKEY>(device), &name, sizeof(dword), &dword, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WdfRegistryQueryValue(hardware, nullptr, sizeof(dword), &dword, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WdfRegistryQueryValue(hardware, &name, sizeof(dword), nullptr, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    // Every argument is valid here, so the status changes from invalid parameter to not found.
    EXPECT_EQ(WdfRegistryQueryValue(hardware, &name, sizeof(dword), &dword, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(WdfStringCreate(nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);

    // Deleting the device closes a key the driver left open on it.
    EXPECT_EQ(machine.framework().liveCount(os::FrameworkKind::Key), 1u);
    // The one live key is hardware, as the failed opens above left none behind. It must not be
    // used or closed after this line.
    WdfObjectDelete(device);
}

}  // namespace
