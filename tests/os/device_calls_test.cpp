// ACPI device notifications as the ACPI driver delivers them: unregistering the handler waits
// for the call in progress on another thread, and a handler may unregister itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os/acpi.h"
#include "os/pnp.h"
#include "tests/machine_fixture.h"

namespace {

using plyra::testing::MachineTest;

// ACPI device notifications: the handler is registered through the ACPI driver's standard
// interface. Notify value kBlock blocks until released; kUnregister unregisters the handler from
// inside its own call.
constexpr ULONG kBlock = 0x80;
constexpr ULONG kUnregister = 0x81;

struct Notifications {
    ACPI_INTERFACE_STANDARD acpi{};
    std::atomic<bool> release{false};
    std::atomic<int> blocked{0};
    std::atomic<bool> blockedReturned{false};
    std::atomic<bool> unregistered{false};
};

void OnNotify(PVOID context, ULONG value) {
    auto* n = static_cast<Notifications*>(context);
    if (value == kBlock) {
        n->blocked++;
        while (!n->release.load()) {
            std::this_thread::yield();
        }
        n->blockedReturned = true;
    } else if (value == kUnregister) {
        n->acpi.UnregisterForDeviceNotifications(n->acpi.Context, OnNotify);
        n->unregistered = true;
    }
}

class AcpiNotificationTest : public MachineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(machine.queryLowerInterface(GUID_ACPI_INTERFACE_STANDARD, reinterpret_cast<INTERFACE*>(&n.acpi),
                                              sizeof n.acpi, 1, nullptr),
                  STATUS_SUCCESS);
        ASSERT_EQ(n.acpi.RegisterForDeviceNotifications(n.acpi.Context, OnNotify, &n), STATUS_SUCCESS);
    }
    Notifications n;
};

// Where the unregistration is made while another thread's handler call is blocked: on a thread
// of its own, or from inside a handler call of its own (which it does not wait for).
struct Unregistration {
    const char* name;
    bool fromInsideAHandler;
};

const Unregistration kUnregistrations[] = {
    {"FromAnotherThread", false},
    {"FromInsideAnotherHandlerCall", true},
};

class UnregisteringAcpiNotifications : public AcpiNotificationTest,
                                       public ::testing::WithParamInterface<Unregistration> {};

TEST_P(UnregisteringAcpiNotifications, ReturnsOnlyAfterTheHandlerRunningElsewhereReturned) {
    std::thread notifier([&] { EXPECT_TRUE(machine.acpiNotify(kBlock)); });
    while (n.blocked.load() == 0) {
        std::this_thread::yield();
    }
    bool handlerReturnedFirst = false;
    std::atomic<bool> unregisterReturned{false};
    std::thread unregistering([&] {
        if (GetParam().fromInsideAHandler) {
            EXPECT_TRUE(machine.acpiNotify(kUnregister));
        } else {
            n.acpi.UnregisterForDeviceNotifications(n.acpi.Context, OnNotify);
        }
        handlerReturnedFirst = n.blockedReturned.load();
        unregisterReturned = true;
    });
    // The registration is gone at once; the unregistration itself waits for the blocked call.
    while (machine.acpiNotificationsRegistered()) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(machine.acpiNotify(kBlock)) << "no handler is called once it is unregistered";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(unregisterReturned.load()) << "the unregistration returned while the handler ran on another thread";
    n.release = true;
    unregistering.join();
    notifier.join();
    EXPECT_TRUE(handlerReturnedFirst);
}

INSTANTIATE_TEST_SUITE_P(Callers, UnregisteringAcpiNotifications, ::testing::ValuesIn(kUnregistrations),
                         [](const ::testing::TestParamInfo<Unregistration>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(AcpiNotificationTest, AHandlerThatUnregistersItselfDoesNotWaitForItself) {
    EXPECT_TRUE(machine.acpiNotify(kUnregister));
    EXPECT_TRUE(n.unregistered.load());
    EXPECT_FALSE(machine.acpiNotificationsRegistered());
}

}  // namespace

