// Calls into the driver from other threads as the I/O manager and the ACPI driver make them:
// device I/O control requests and interface queries run down before the device is freed, an ACPI
// notification handler's unregistration waits for the call in progress, and a request's buffer
// past its input holds the verifier's pattern.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/acpi.h"
#include "os/irp.h"
#include "os/kernel.h"
#include "os/pnp.h"
#include "os/wdf.h"
#include "tests/machine_fixture.h"

namespace {

using plyra::testing::MachineTest;

struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr GUID kInterfaceClass = {0x5C1E0A01, 0x2B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
// Queried interfaces: one whose callback blocks until released, one the device does not offer.
constexpr GUID kBlockingInterface = {0x5C1E0A02, 0x2B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
constexpr GUID kOtherInterface = {0x5C1E0A03, 0x2B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
// The WMI class whose one instance's query blocks until released.
constexpr GUID kBlockingWmiClass = {0x5C1E0A04, 0x2B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};

// Control codes the test driver answers.
constexpr ULONG kBlockingCode = 0x0022A004;  // waits until released, then returns 4 bytes
constexpr ULONG kFillCode = 0x0022A008;      // writes `written` bytes of kWritten, reports `reported`
constexpr ULONG kRemovingCode = 0x0022A00C;  // removes the device from inside the request
constexpr unsigned char kWritten = 0x11;

// The driver under test: a device with a device interface, a default queue and a query interface,
// each of its callbacks recording what happened.
struct TestDriver {
    KEVENT release{};                 // set by the test: blocked callbacks go on
    std::atomic<int> inside{0};       // blocked callbacks that entered and have not returned
    size_t written = 0;
    ULONG_PTR reported = 0;
    // Run in the device-add callback after the device is created; the add then fails.
    std::function<void()> beforeFailingTheAdd;
    std::mutex mutex;
    std::vector<std::string> log;

    void record(const std::string& what) {
        std::lock_guard lock(mutex);
        log.push_back(what);
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex);
        return log;
    }
    void blockUntilReleased(const std::string& what) {
        inside++;
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        record(what + " returned");
        inside--;
    }
};
TestDriver* gDriver = nullptr;

void OnDeviceControl(WDFQUEUE, WDFREQUEST request, size_t outputLength, size_t, ULONG code) {
    auto* buffer = static_cast<unsigned char*>(WdfRequestWdmGetIrp(request)->AssociatedIrp.SystemBuffer);
    if (code == kBlockingCode && outputLength >= 4) {
        gDriver->blockUntilReleased("request");
        std::memset(buffer, kWritten, 4);
        WdfRequestSetInformation(request, 4);
    } else if (code == kFillCode) {
        if (gDriver->written != 0) {
            std::memset(buffer, kWritten, gDriver->written);
        }
        WdfRequestSetInformation(request, gDriver->reported);
    } else if (code == kRemovingCode) {
        os::Machine::current().removeDevice();
    }
    WdfRequestComplete(request, STATUS_SUCCESS);
}

NTSTATUS OnQueryInterface(WDFDEVICE, LPGUID, INTERFACE*, PVOID) {
    gDriver->blockUntilReleased("query");
    return STATUS_SUCCESS;
}

NTSTATUS OnWmiQuery(WDFWMIINSTANCE, ULONG, PVOID, PULONG bufferUsed) {
    gDriver->blockUntilReleased("WMI query");
    *bufferUsed = 0;
    return STATUS_SUCCESS;
}

void OnDeviceCleanup(WDFOBJECT) { gDriver->record("device cleanup"); }

// A WMI provider of kBlockingWmiClass with one registered instance.
NTSTATUS AddWmiInstance(WDFDEVICE device) {
    WDF_WMI_PROVIDER_CONFIG provider;
    WDF_WMI_PROVIDER_CONFIG_INIT(&provider, &kBlockingWmiClass);
    provider.MinInstanceBufferSize = 4;
    WDFWMIPROVIDER created = nullptr;
    NTSTATUS status = WdfWmiProviderCreate(device, &provider, WDF_NO_OBJECT_ATTRIBUTES, &created);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_WMI_INSTANCE_CONFIG instance;
    WDF_WMI_INSTANCE_CONFIG_INIT_PROVIDER(&instance, created);
    instance.EvtWmiInstanceQueryInstance = OnWmiQuery;
    instance.Register = FALSE;
    WDFWMIINSTANCE registered = nullptr;
    status = WdfWmiInstanceCreate(device, &instance, WDF_NO_OBJECT_ATTRIBUTES, &registered);
    return NT_SUCCESS(status) ? WdfWmiInstanceRegister(registered) : status;
}

NTSTATUS OnDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = OnDeviceCleanup;
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchSequential);
    queue.EvtIoDeviceControl = OnDeviceControl;
    INTERFACE offered{static_cast<USHORT>(sizeof(INTERFACE)), 1, nullptr, nullptr, nullptr};
    WDF_QUERY_INTERFACE_CONFIG query;
    WDF_QUERY_INTERFACE_CONFIG_INIT(&query, &offered, &kBlockingInterface, OnQueryInterface);
    if (!NT_SUCCESS(status = WdfIoQueueCreate(device, &queue, nullptr, nullptr)) ||
        !NT_SUCCESS(status = WdfDeviceCreateDeviceInterface(device, &kInterfaceClass, nullptr)) ||
        !NT_SUCCESS(status = WdfDeviceAddQueryInterface(device, &query)) ||
        !NT_SUCCESS(status = AddWmiInstance(device))) {
        return status;
    }
    WdfDeviceSetDeviceInterfaceState(device, &kInterfaceClass, nullptr, TRUE);
    if (gDriver->beforeFailingTheAdd) {
        gDriver->beforeFailingTheAdd();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TestDriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, OnDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, nullptr, &config, nullptr);
}

// The doors into the device from other threads.
enum class DoorKind { Request, Query, Wmi };

class DeviceCallsTest : public MachineTest {
protected:
    explicit DeviceCallsTest(os::MachineConfig config = {}) : MachineTest(std::move(config)) {
        gDriver = &driver;
        KeInitializeEvent(&driver.release, NotificationEvent, FALSE);
    }
    ~DeviceCallsTest() override { gDriver = nullptr; }

    void TearDown() override {
        machine.unloadDriver();
        MachineTest::TearDown();
    }

    void Load() {
        ASSERT_EQ(machine.loadDriver(TestDriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(machine.addDevice(), STATUS_SUCCESS);
    }

    os::Machine::IoctlResult Request(ULONG code, const std::vector<unsigned char>& input = {},
                                     size_t outputLength = 4, const std::vector<ULONG>& privileges = {}) {
        return machine.deviceIoControl(kInterfaceClass, code, input, outputLength, privileges);
    }

    NTSTATUS Query(const GUID& type) {
        INTERFACE obtained{};
        return machine.queryManagerDevice(type, &obtained, sizeof obtained, 1, nullptr);
    }

    // The status of the one instance's answer, STATUS_NOT_FOUND when the query found no instance.
    NTSTATUS WmiQuery() {
        auto results = machine.wmiQuery(kBlockingWmiClass);
        return results.empty() ? STATUS_NOT_FOUND : results[0].status;
    }

    // A call through the door, into the callback that blocks.
    NTSTATUS Enter(DoorKind kind) {
        switch (kind) {
        case DoorKind::Request: return Request(kBlockingCode).status;
        case DoorKind::Query: return Query(kBlockingInterface);
        case DoorKind::Wmi: return WmiQuery();
        }
        return STATUS_UNSUCCESSFUL;
    }

    // Waits (in real time) until the condition holds; false after 10 s.
    static bool Eventually(const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    std::string FaultOf(const std::function<void()>& action) {
        machine.setFaultHandler([](const std::string& message) { throw Fault(message); });
        std::string message;
        try {
            action();
        } catch (const Fault& fault) {
            message = fault.what();
        }
        machine.setFaultHandler(nullptr);
        return message;
    }

    TestDriver driver;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The doors into the device from other threads, each entering a callback that blocks.
struct Door {
    const char* name;
    DoorKind kind;
    const char* inside;  // how a removal's fault names the call still inside
    const char* returned;  // what the blocked callback records as it returns
};

void PrintTo(const Door& value, std::ostream* out) { *out << value.name; }

const Door kDoors[] = {
    {"Request", DoorKind::Request, "a device I/O control request (control code 0x0022A004)", "request returned"},
    {"Query", DoorKind::Query, "a query for interface {5C1E0A02-2B3C-4D5E-8F90-A1B2C3D4E5F6}", "query returned"},
    {"Wmi", DoorKind::Wmi, "a WMI query of class {5C1E0A04-2B3C-4D5E-8F90-A1B2C3D4E5F6}", "WMI query returned"},
};

class RemovalRunsCallsDown : public DeviceCallsTest, public ::testing::WithParamInterface<Door> {};

TEST_P(RemovalRunsCallsDown, BeforeTheDeviceIsFreed) {
    const Door& door = GetParam();
    Load();
    NTSTATUS answered = STATUS_PENDING;
    std::thread caller([&] { answered = Enter(door.kind); });
    ASSERT_TRUE(Eventually([&] { return driver.inside.load() == 1; }));
    // Once the removal has begun, new calls fail at once and the cleanup has not run: then the
    // call inside is let go.
    NTSTATUS requestDuringRemoval = STATUS_PENDING;
    NTSTATUS queryDuringRemoval = STATUS_PENDING;
    NTSTATUS wmiDuringRemoval = STATUS_PENDING;
    std::vector<std::string> beforeRelease;
    std::thread releaser([&] {
        EXPECT_TRUE(Eventually([&] { return Query(kOtherInterface) == STATUS_DELETE_PENDING; }));
        requestDuringRemoval = Request(kFillCode).status;
        queryDuringRemoval = Query(kBlockingInterface);
        wmiDuringRemoval = WmiQuery();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a removal that does not wait goes on
        beforeRelease = driver.events();
        KeSetEvent(&driver.release, 0, FALSE);
    });
    machine.removeDevice();
    releaser.join();
    caller.join();

    EXPECT_EQ(requestDuringRemoval, STATUS_DELETE_PENDING);
    EXPECT_EQ(queryDuringRemoval, STATUS_DELETE_PENDING);
    EXPECT_EQ(wmiDuringRemoval, STATUS_NOT_FOUND) << "a WMI query during the removal finds no instance";
    EXPECT_EQ(beforeRelease, std::vector<std::string>{}) << "the device was cleaned up with a call inside it";
    EXPECT_EQ(driver.events(), (std::vector<std::string>{door.returned, "device cleanup"}));
    EXPECT_EQ(answered, STATUS_SUCCESS);
    EXPECT_EQ(machine.device(), nullptr);
    EXPECT_EQ(Request(kFillCode).status, STATUS_OBJECT_NAME_NOT_FOUND) << "the interface is gone";
    EXPECT_EQ(Query(kBlockingInterface), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(WmiQuery(), STATUS_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Doors, RemovalRunsCallsDown, ::testing::ValuesIn(kDoors),
                         [](const ::testing::TestParamInfo<Door>& param) { return std::string(param.param.name); });

// While the add callback still builds the device, calls from other threads find no device; when
// it fails, the device it created is deleted.
TEST_F(DeviceCallsTest, CallsFindNoDeviceUntilItsAddCallbackReturned) {
    ASSERT_EQ(machine.loadDriver(TestDriverEntry), STATUS_SUCCESS);
    NTSTATUS request = STATUS_PENDING;
    NTSTATUS query = STATUS_PENDING;
    driver.beforeFailingTheAdd = [&] {
        std::thread caller([&] {
            request = Request(kFillCode).status;
            query = Query(kOtherInterface);
        });
        caller.join();
    };
    EXPECT_EQ(machine.addDevice(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(request, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(query, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(driver.events(), std::vector<std::string>{"device cleanup"});
    EXPECT_EQ(machine.device(), nullptr);
    EXPECT_EQ(driver.inside.load(), 0) << "no call entered the driver";
}

// A removal that waits longer than the configured bound for a call that does not leave.
os::MachineConfig ShortRemovalWait() {
    os::MachineConfig config;
    config.deviceRemovalWaitMilliseconds = 50;
    return config;
}

class HeldCall : public DeviceCallsTest, public ::testing::WithParamInterface<Door> {
protected:
    HeldCall() : DeviceCallsTest(ShortRemovalWait()) {}
};

TEST_P(HeldCall, PastTheBoundIsAFaultNamingIt) {
    Load();
    const Door& door = GetParam();
    std::thread caller([&] { Enter(door.kind); });
    ASSERT_TRUE(Eventually([&] { return driver.inside.load() == 1; }));
    const std::string fault = FaultOf([&] { machine.removeDevice(); });
    EXPECT_TRUE(Contains(fault, "the device's removal waited 50 ms")) << fault;
    EXPECT_TRUE(Contains(fault, std::string("the driver still holds ") + door.inside)) << fault;
    EXPECT_EQ(driver.events(), std::vector<std::string>{}) << "the device was not cleaned up";
    // Let go, the call leaves and the removal goes through.
    KeSetEvent(&driver.release, 0, FALSE);
    caller.join();
    machine.removeDevice();
    EXPECT_EQ(driver.events().back(), "device cleanup");
}

INSTANTIATE_TEST_SUITE_P(Doors, HeldCall, ::testing::ValuesIn(kDoors),
                         [](const ::testing::TestParamInfo<Door>& param) { return std::string(param.param.name); });

TEST_F(DeviceCallsTest, RemovingTheDeviceFromInsideARequestIsAFault) {
    Load();
    constexpr ULONG kSystemEnvironment = 22;
    const std::vector<ULONG> privileges{kSystemEnvironment};  // outlives the request
    const std::string fault = FaultOf([&] { Request(kRemovingCode, {}, 4, privileges); });
    EXPECT_TRUE(Contains(fault, "removed from inside a device I/O control request (control code 0x0022A00C)"))
        << fault;
    EXPECT_FALSE(SeSinglePrivilegeCheck(LUID{kSystemEnvironment, 0}, UserMode))
        << "the caller's privileges ended with its request, though the fault left it early";
    machine.removeDevice();  // from outside, it goes
    EXPECT_EQ(driver.events(), std::vector<std::string>{"device cleanup"});
}

// Buffered I/O: the system buffer holds the input, then the pattern; the caller receives exactly
// the bytes the request reports, whatever the handler wrote of them.
struct Fill {
    const char* name;
    size_t input;     // bytes of input (0xAA each)
    size_t output;    // the output length
    size_t written;   // bytes the handler writes (kWritten each)
    size_t reported;  // bytes it reports
    std::vector<unsigned char> expected;
};

constexpr unsigned char P = os::kRequestBufferPattern;
constexpr unsigned char W = kWritten;
constexpr unsigned char I = 0xAA;

void PrintTo(const Fill& value, std::ostream* out) { *out << value.name; }

const Fill kFills[] = {
    {"NothingWritten", 0, 4, 0, 4, {P, P, P, P}},
    {"PartlyWritten", 0, 6, 4, 6, {W, W, W, W, P, P}},
    {"InputLeftWhereNothingWasWritten", 2, 5, 0, 5, {I, I, P, P, P}},
    {"AllWritten", 2, 4, 4, 4, {W, W, W, W}},
    {"FewerReportedThanTheBufferHolds", 0, 8, 2, 2, {W, W}},
};

class RequestBuffer : public DeviceCallsTest, public ::testing::WithParamInterface<Fill> {};

TEST_P(RequestBuffer, HoldsThePatternPastTheInput) {
    static_assert(os::kRequestBufferPattern != 0xA5 && os::kRequestBufferPattern != 0xDD && os::kRequestBufferPattern != 0,
                  "the pattern is told apart from the pool's and from zeros");
    Load();
    const Fill& fill = GetParam();
    driver.written = fill.written;
    driver.reported = fill.reported;
    auto result = Request(kFillCode, std::vector<unsigned char>(fill.input, I), fill.output);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.bytes, fill.reported);
    EXPECT_EQ(result.output, fill.expected);
}

TEST_F(DeviceCallsTest, ARequestLengthOver32BitsIsRefused) {
    Load();
    EXPECT_EQ(Request(kFillCode, {}, size_t{1} << 32).status, STATUS_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(Fills, RequestBuffer, ::testing::ValuesIn(kFills),
                         [](const ::testing::TestParamInfo<Fill>& param) { return std::string(param.param.name); });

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

void PrintTo(const Unregistration& value, std::ostream* out) { *out << value.name; }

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
