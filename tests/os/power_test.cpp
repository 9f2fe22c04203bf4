// Power notifications: the power-state callback object and power-setting callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "os/power.h"
#include "tests/machine_fixture.h"

namespace {

using plyra::testing::MachineTest;

constexpr GUID kSetting = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Seen {
    std::vector<std::pair<ULONG_PTR, ULONG_PTR>> powerState;
    std::vector<ULONG> settings;
};

void OnPowerState(PVOID context, PVOID argument1, PVOID argument2) {
    static_cast<Seen*>(context)->powerState.push_back(
        {reinterpret_cast<ULONG_PTR>(argument1), reinterpret_cast<ULONG_PTR>(argument2)});
}

NTSTATUS OnSetting(LPCGUID, PVOID value, ULONG length, PVOID context) {
    ULONG v = 0;
    if (length == sizeof v) {
        std::memcpy(&v, value, sizeof v);
    }
    static_cast<Seen*>(context)->settings.push_back(v);
    return STATUS_SUCCESS;
}

TEST_F(MachineTest, PowerStateCallbackObject) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Callback\\POWERSTATE");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT object = nullptr;
    ASSERT_EQ(ExCreateCallback(&object, &attributes, FALSE, TRUE), STATUS_SUCCESS);
    Seen seen;
    PVOID registration = ExRegisterCallback(object, OnPowerState, &seen);
    ASSERT_NE(registration, nullptr);
    ObDereferenceObject(object);
    machine.reportPowerSource(false);
    machine.reportPowerSource(true);
    EXPECT_EQ(seen.powerState, (std::vector<std::pair<ULONG_PTR, ULONG_PTR>>{{1, 0}, {1, 1}}));
    EXPECT_EQ(machine.powerRegistrations(), 1u);
    ExUnregisterCallback(registration);
    machine.reportPowerSource(false);
    EXPECT_EQ(seen.powerState.size(), 2u);

    UNICODE_STRING other = RTL_CONSTANT_STRING(u"\\Callback\\Other");
    InitializeObjectAttributes(&attributes, &other, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    EXPECT_EQ(ExCreateCallback(&object, &attributes, FALSE, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(MachineTest, PowerSettingCallbacksHearTheCurrentValueAndChanges) {
    UNICODE_STRING registerName = RTL_CONSTANT_STRING(u"PoRegisterPowerSettingCallback");
    UNICODE_STRING unregisterName = RTL_CONSTANT_STRING(u"PoUnregisterPowerSettingCallback");
    auto reg = reinterpret_cast<PFN_PO_REGISTER_POWER_SETTING_CALLBACK>(MmGetSystemRoutineAddress(&registerName));
    auto unreg = reinterpret_cast<PFN_PO_UNREGISTER_POWER_SETTING_CALLBACK>(MmGetSystemRoutineAddress(&unregisterName));
    ASSERT_NE(reg, nullptr);
    ASSERT_NE(unreg, nullptr);
    ULONG value = 3;
    machine.changePowerSetting(kSetting, &value, sizeof value);
    Seen seen;
    PVOID handle = nullptr;
    ASSERT_EQ(reg(nullptr, &kSetting, OnSetting, &seen, &handle), STATUS_SUCCESS);
    value = 5;
    machine.changePowerSetting(kSetting, &value, sizeof value);
    EXPECT_EQ(seen.settings, (std::vector<ULONG>{3, 5}));
    EXPECT_EQ(unreg(handle), STATUS_SUCCESS);
    EXPECT_EQ(machine.powerRegistrations(), 0u);

    machine.config().powerSettingRoutines = false;
    EXPECT_EQ(MmGetSystemRoutineAddress(&registerName), nullptr);
}

}  // namespace
