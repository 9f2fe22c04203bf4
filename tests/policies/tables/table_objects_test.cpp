// The ETRM table, TRT object and ART object read through a policy's support object from the
// firmware objects of a Machine: the two-step evaluation, creation failures, binding, the sort
// after binding, reload, and allocation failures that leave nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "os/ntstatus.h"
#include "os/pool_tracker.h"
#include "os/wdf.h"
#include "platform/acpi_eval.h"
#include "policies/support/policy_support.h"
#include "tests/machine_fixture.h"
#include "tests/policies/tables/table_test_support.h"

namespace plyra::testing {
namespace {

// Runs the ETRM, TRT and ART objects against simulated firmware: a support object gets a services
// table whose callbacks lead to the machine's ACPI objects, and the create and reload calls read
// their tables through it. The fixture creates the support first, then the ETRM holder that the
// other two objects need to resolve paths, and destroys them in reverse. Tests change a firmware
// object, create or reload, and then inspect statuses, entries and participants. The pool's live
// count, compared with a value taken after setup, shows whether an object gave back all it
// allocated.
NTSTATUS TestPlatformInformation(PVOID, PVOID information) {
    std::memset(information, 0, sizeof(PlatformInformation));
    static_cast<PlatformInformation*>(information)->processorGeneration = 2;
    return STATUS_SUCCESS;
}

// The manager handle of these tests is the framework device whose I/O target reaches the ACPI driver.
NTSTATUS TestEvaluateAcpiMethod(PVOID manager, PVOID input, uint32_t inputSize, PVOID output, uint32_t outputSize) {
    return PlatformEvaluateAcpiMethod(static_cast<WDFDEVICE>(manager), input, inputSize, output, outputSize);
}

class TableObjectsTest : public MachineTest {
protected:
    void SetUp() override {
        // Size and version describe the table to SupportCreate. Entries not set here stay zero
        // from the member's initializer.
        services.size = kPolicyServicesTableSize;
        services.version = kPolicyTableVersion;
        services.GetPlatformInformation = TestPlatformInformation;
        services.EvaluateAcpiMethod = TestEvaluateAcpiMethod;
        ASSERT_EQ(SupportCreate(&support, machine.createFrameworkDevice(), 2, &services), STATUS_SUCCESS);
        // Installed before the ETRM table is created, so that the evaluations made during setup
        // are counted too.
        machine.acpi().setObserver([this](const std::string& method, NTSTATUS) { ++evaluations[method]; });
        machine.acpi().set("ETRM", PlatformEtrm());
        ASSERT_EQ(EtrmTableCreate(support, &etrm), STATUS_SUCCESS);
        // Taken last, so it includes the support and the ETRM holder. A test that returns to this
        // number has freed everything it created itself.
        baseline = machine.pool().liveCount();
    }

    // The ETRM holder was created through the support and goes first; the machine behind both is
    // torn down last.
    void TearDown() override {
        EtrmTableDestroy(etrm);
        SupportDestroy(support);
        MachineTest::TearDown();
    }

    // Fails the first, second, ... allocation of create until one run needs no injected failure.
    // A run that fails must report STATUS_INSUFFICIENT_RESOURCES with nothing allocated; a run
    // that succeeds anyway is checked and destroyed, leaving nothing allocated either.
    template <typename Object>
    void ExpectCleanAllocationFailures(const std::function<NTSTATUS(Object**)>& create,
                                       const std::function<void(Object*)>& destroy,
                                       const std::function<void(Object*, bool injected)>& check) {
        // Each round lets one more allocation succeed. If creation makes k allocations, rounds 1
        // to k hit the failure and round k + 1 runs undisturbed and ends the loop; 19 rounds are
        // the limit.
        for (uint64_t n = 1; n < 20; ++n) {
            size_t live = machine.pool().liveCount();
            uint64_t injectedBefore = machine.pool().injectedFailures();
            machine.pool().failNthAllocation(n);
            // A non-null marker, so that the null check below proves that a failed creation writes
            // the output pointer.
            Object* object = reinterpret_cast<Object*>(0x1);
            NTSTATUS status = create(&object);
            // A change in the counter tells that creation really got as far as allocation n. The
            // status cannot tell this, because a creation may succeed despite the failure.
            bool injected = machine.pool().injectedFailures() != injectedBefore;
            // Disarmed before the check and the destruction, so a failure that was not reached
            // cannot hit a later allocation.
            machine.pool().clearFailures();
            if (status == STATUS_SUCCESS) {
                ASSERT_NE(object, nullptr);
                check(object, injected);
                destroy(object);
            } else {
                // Without an injected failure creation has no reason to fail here, so any other
                // error is a test failure.
                EXPECT_TRUE(injected) << n;
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << n;
                EXPECT_EQ(object, nullptr) << n;
            }
            EXPECT_EQ(machine.pool().liveCount(), live) << "allocation " << n;
            if (!injected) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                // Finishing in round 3 or later means at least two allocations were made. An
                // earlier finish would mean the failures never covered both the buffer and the
                // table.
                EXPECT_GT(n, 2u) << "the output buffer and the table are allocated";
                return;
            }
        }
        FAIL() << "creation never finished without an injected failure";
    }

    PolicyServicesTable services{};
    Support* support = nullptr;
    EtrmTableHolder* etrm = nullptr;
    // Evaluations per method name; a name never evaluated reads as 0.
    std::map<std::string, int> evaluations;
    size_t baseline = 0;
};

TEST_F(TableObjectsTest, EtrmTableIsReadInTwoEvaluations) {
    // One evaluation finds the size and the second reads the data. Both happened in SetUp.
    EXPECT_EQ(evaluations["ETRM"], 2);
    ASSERT_NE(etrm, nullptr);
    ASSERT_NE(etrm->table, nullptr);
    EXPECT_EQ(etrm->table->count, 5u);
    EXPECT_STREQ(EtrmTableEntries(etrm->table)[3].devicePath, "\\_SB.FAN0");
    DeviceIdentity fan{};
    fan.kind = kIdentityAcpi;
    // Eight bytes are the seven characters and the terminator.
    std::memcpy(fan.acpi.hardwareId, "VXL0004", 8);
    fan.acpi.uniqueId = 0;
    EXPECT_EQ(EtrmTableFindEntryByIdentity(etrm, &fan), 3u);
}

TEST_F(TableObjectsTest, EtrmCreationFailuresLeaveNothing) {
    // Captured by reference and never reset, so only the first evaluation of this method returns
    // the short table; the value suits a single creation.
    int calls = 0;
    os::AcpiValue growing = os::AcpiValue::Method([&calls](const os::AcpiArguments&) -> os::AcpiValue {
        // The table grows between the sizing and the reading evaluation.
        os::AcpiPackage table = PlatformEtrm();
        // The first call returns 5 entries and later ones 9, so the buffer sized by the first is
        // too small for the second. A third evaluation would find a stable size, so the expected
        // overflow also shows that creation does not start over.
        if (++calls > 1) {
            for (int i = 0; i < 4; ++i) {
                table.push_back(EtrmValue("\\_SB.MORE", "", 6, ""));
            }
        }
        return table;
    });
    struct Case {
        const char* name;
        // No value means that the firmware object is removed for the case.
        std::optional<os::AcpiValue> value;
        // Evaluation errors come back unchanged, while output that was read but cannot be parsed
        // gives STATUS_DATA_ERROR.
        NTSTATUS expected;
    } cases[] = {
        {"missing", std::nullopt, STATUS_OBJECT_NAME_NOT_FOUND},
        {"evaluation fails", os::AcpiValue(os::AcpiFailure{STATUS_DEVICE_NOT_READY}), STATUS_DEVICE_NOT_READY},
        {"grows between the evaluations", growing, STATUS_BUFFER_OVERFLOW},
        {"no elements", os::AcpiValue(os::AcpiPackage{}), STATUS_DATA_ERROR},
        {"an integer", os::AcpiValue(1), STATUS_DATA_ERROR},
        {"type code 7", os::AcpiValue(os::AcpiPackage{EtrmValue("\\_SB.A", "B", 7, "C")}), STATUS_DATA_ERROR},
        {"second entry short", os::AcpiValue(os::AcpiPackage{EtrmValue("\\_SB.A", "B", 0, "C"),
                                                             os::AcpiPackage{"\\_SB.B", "C", 0}}),
         STATUS_DATA_ERROR},
    };
    for (const auto& c : cases) {
        if (c.value) {
            machine.acpi().set("ETRM", *c.value);
        } else {
            machine.acpi().remove("ETRM");
        }
        // Starts non-null so that the check for null below means something.
        EtrmTableHolder* holder = reinterpret_cast<EtrmTableHolder*>(0x1);
        EXPECT_EQ(EtrmTableCreate(support, &holder), c.expected) << c.name;
        EXPECT_EQ(holder, nullptr) << c.name;
        // The fixture's own holder was read earlier and is part of the baseline; changing the
        // firmware object does not touch it.
        EXPECT_EQ(machine.pool().liveCount(), baseline) << c.name;
    }
}

TEST_F(TableObjectsTest, CreationsSurviveEveryAllocationFailureCleanly) {
    ExpectCleanAllocationFailures<EtrmTableHolder>(
        [this](EtrmTableHolder** holder) { return EtrmTableCreate(support, holder); }, EtrmTableDestroy,
        [](EtrmTableHolder* holder, bool) { EXPECT_EQ(holder->table->count, 5u); });

    // Must be in place before the rounds start, or the table would be absent for a reason other
    // than the allocation.
    machine.acpi().set("_TRT", os::AcpiPackage{TrtValue("\\_SB.PCI0.PRC0", "\\_SB.SEN1", 30, 10)});
    ExpectCleanAllocationFailures<TrtObject>(
        [this](TrtObject** object) { return TrtObjectCreate(support, etrm, object); }, TrtObjectDestroy,
        [](TrtObject* object, bool injected) {
            // Only the object's own allocation fails the creation; a table that could not be
            // built is absent.
            EXPECT_EQ(TrtObjectGetTable(object) == nullptr, injected);
            // The view must follow the table in both outcomes, including null when there is none.
            EXPECT_EQ(object->sortedView, TrtObjectGetTable(object));
        });

    machine.acpi().set("_ART", os::AcpiPackage{0, ArtValue("\\_SB.FAN0", "\\_SB.PCI0.PRC0", 100)});
    ExpectCleanAllocationFailures<ArtObject>(
        [this](ArtObject** object) { return ArtObjectCreate(support, etrm, object); }, ArtObjectDestroy,
        [](ArtObject* object, bool) { EXPECT_EQ(ArtObjectGetTable(object)->count, 1u); });
}

TEST_F(TableObjectsTest, TrtRevisionComesFromTrtrOrIsZero) {
    // No TRTR object exists yet, and that counts as revision 0. The firmware is asked on each
    // call, so the changes below show at once.
    EXPECT_EQ(TrtReadRevision(support), 0u);
    machine.acpi().set("TRTR", 1);
    EXPECT_EQ(TrtReadRevision(support), 1u);
    machine.acpi().set("TRTR", os::AcpiValue(os::AcpiFailure{STATUS_DEVICE_NOT_READY}));
    // A failing evaluation gives 0 as well and does not repeat the 1 read before.
    EXPECT_EQ(TrtReadRevision(support), 0u);
}

TEST_F(TableObjectsTest, TrtBindsByEtrmIndexSortsAndReloads) {
    machine.acpi().set("_TRT", os::AcpiPackage{
                                   TrtValue("\\_SB.PCI0.PRC0", "\\_SB.SEN1", 30, 10),  // a
                                   TrtValue("\\_SB.PCI0.PRC0", "\\_SB.PCI0.PRC0", 50, 20),  // b
                                   TrtValue("\\_SB.SEN1", "\\_SB.SEN2", 10, 5),  // c
                                   TrtValue("\\_SB.PCI0.PRC0", "\\_SB.SEN2", 0, 5),  // dropped
                               });
    // Creation sorts the table. No target is bound yet, so influence decides: 50, 30, 10, which
    // puts b before a before c.
    TrtObject* trt = nullptr;
    ASSERT_EQ(TrtObjectCreate(support, etrm, &trt), STATUS_SUCCESS);
    const TrtTable* table = TrtObjectGetTable(trt);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(trt->sortedView, table);
    ASSERT_EQ(table->count, 3u);
    const TrtEntry* e = TrtTableEntries(table);
    EXPECT_EQ(e[0].influence, 50u);  // b
    EXPECT_EQ(e[1].influence, 30u);  // a
    EXPECT_EQ(e[2].influence, 10u);  // c
    using V = std::vector<uint32_t>;
    // Both lambdas read through e at the time of the call, so they show the entries as the latest
    // bind or unbind left them.
    auto sources = [&] { return V{e[0].sourceParticipant, e[1].sourceParticipant, e[2].sourceParticipant}; };
    auto targets = [&] { return V{e[0].targetParticipant, e[1].targetParticipant, e[2].targetParticipant}; };

    // The arguments are the participant and its ETRM index. Every entry whose source matches index
    // 0 takes participant 4, here two of them.
    EXPECT_EQ(TrtObjectBindSource(trt, 4, 0), STATUS_SUCCESS);   // the processor heats b and a
    EXPECT_EQ(TrtObjectBindTarget(trt, 4, 0), STATUS_SUCCESS);   // and is b's target
    EXPECT_EQ(TrtObjectBindTarget(trt, 7, 1), STATUS_SUCCESS);   // first sensor behind SEN1
    EXPECT_EQ(TrtObjectBindSource(trt, 7, 1), STATUS_SUCCESS);
    EXPECT_EQ(targets(), (V{4, 7, kNone}));
    // SEN1 resolves to indices 1 and 2, and an entry has room for one target participant. Binding
    // index 2 therefore replaces the 7 set through index 1.
    EXPECT_EQ(TrtObjectBindTarget(trt, 8, 2), STATUS_SUCCESS);   // the second overwrites the first
    EXPECT_EQ(targets(), (V{4, 8, kNone}));
    EXPECT_EQ(sources(), (V{4, 4, 7}));
    // An index found in no entry is reported as a failure and changes nothing, as the two
    // comparisons below confirm.
    EXPECT_EQ(TrtObjectBindTarget(trt, 9, 3), STATUS_UNSUCCESSFUL);  // the fan is in no entry
    EXPECT_EQ(TrtObjectBindSource(trt, 9, 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(targets(), (V{4, 8, kNone}));
    EXPECT_EQ(sources(), (V{4, 4, 7}));

    // Unbinding goes by participant and not by ETRM index. It clears all entries that hold it, and
    // fails if there are none, which is why the repeat fails.
    EXPECT_EQ(TrtObjectUnbindTarget(trt, 8), STATUS_SUCCESS);
    EXPECT_EQ(TrtObjectUnbindTarget(trt, 8), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(TrtObjectUnbindSource(trt, 4), STATUS_SUCCESS);
    EXPECT_EQ(TrtObjectUnbindSource(trt, 5), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(targets(), (V{4, kNone, kNone}));
    EXPECT_EQ(sources(), (V{kNone, kNone, 7}));

    // Sorting a bound table orders it by target, highest first.
    EXPECT_EQ(TrtObjectBindTarget(trt, 7, 1), STATUS_SUCCESS);
    // Index 4 is SEN2, the target of c. The targets now read 4, 7, 9 in table order, because
    // binding does not sort by itself.
    EXPECT_EQ(TrtObjectBindTarget(trt, 9, 4), STATUS_SUCCESS);
    TrtObjectSort(trt);
    EXPECT_EQ(targets(), (V{9, 7, 4}));
    // The sort works in place, so the table pointer and e stay usable.
    EXPECT_EQ(trt->sortedView, table);

    // Reload reads the changed table; every binding is lost.
    machine.acpi().set("_TRT", os::AcpiPackage{TrtValue("\\_SB.SEN1", "\\_SB.SEN2", 20, 5),
                                               TrtValue("\\_SB.PCI0.PRC0", "\\_SB.SEN2", 40, 5)});
    // Table and entry pointers taken earlier must be fetched again after a reload, as done below.
    EXPECT_EQ(TrtObjectReload(trt), STATUS_SUCCESS);
    table = TrtObjectGetTable(trt);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(trt->sortedView, table);
    ASSERT_EQ(table->count, 2u);
    e = TrtTableEntries(table);
    // Reload sorts too: the firmware lists influence 20 before 40.
    EXPECT_EQ(e[0].influence, 40u);
    EXPECT_EQ(e[0].sourceParticipant, kNone);
    EXPECT_EQ(e[0].targetParticipant, kNone);
    EXPECT_EQ(e[1].targetParticipant, kNone);

    TrtObjectDestroy(trt);
    // Also shows that the table replaced by the reload was freed.
    EXPECT_EQ(machine.pool().liveCount(), baseline);
}

TEST_F(TableObjectsTest, TrtWithoutReadableTableLivesWithoutOne) {
    struct Case {
        const char* name;
        std::optional<os::AcpiValue> value;
        NTSTATUS expected;
    } cases[] = {
        {"missing", std::nullopt, STATUS_OBJECT_NAME_NOT_FOUND},
        {"not a package of packages", os::AcpiValue("x"), STATUS_DATA_ERROR},
        {"influence not an integer",
         os::AcpiValue(os::AcpiPackage{os::AcpiPackage{"\\_SB.A", "\\_SB.B", "30", 1, 0, 0, 0, 0}}),
         STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // Each case begins with a readable table, so the reload has something to lose.
        machine.acpi().set("_TRT", os::AcpiPackage{TrtValue("\\_SB.PCI0.PRC0", "\\_SB.SEN1", 30, 10)});
        TrtObject* trt = nullptr;
        ASSERT_EQ(TrtObjectCreate(support, etrm, &trt), STATUS_SUCCESS);
        ASSERT_NE(TrtObjectGetTable(trt), nullptr);
        if (c.value) {
            machine.acpi().set("_TRT", *c.value);
        } else {
            machine.acpi().remove("_TRT");
        }
        EXPECT_EQ(TrtObjectReload(trt), c.expected) << c.name;
        // A failed reload does not keep the previous table; the object goes on without one.
        EXPECT_EQ(TrtObjectGetTable(trt), nullptr) << c.name;
        EXPECT_EQ(trt->sortedView, nullptr) << c.name;
        // Without a table there is no entry to match, so the bind and unbind calls report failure.
        EXPECT_EQ(TrtObjectBindSource(trt, 1, 0), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(TrtObjectBindTarget(trt, 1, 1), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(TrtObjectUnbindSource(trt, 1), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(TrtObjectUnbindTarget(trt, kNone), STATUS_UNSUCCESSFUL);
        // Has no status to check; it only has to cope with the missing table.
        TrtObjectSort(trt);
        TrtObjectDestroy(trt);

        // Created while the table cannot be read: no table, and still an object.
        ASSERT_EQ(TrtObjectCreate(support, etrm, &trt), STATUS_SUCCESS) << c.name;
        EXPECT_EQ(TrtObjectGetTable(trt), nullptr) << c.name;
        TrtObjectDestroy(trt);
        EXPECT_EQ(machine.pool().liveCount(), baseline) << c.name;
    }
}

TEST_F(TableObjectsTest, ArtBindsAndReloads) {
    machine.acpi().set("_ART", os::AcpiPackage{0, ArtValue("\\_SB.FAN0", "\\_SB.PCI0.PRC0", 100, 90),
                                               ArtValue("\\_SB.FAN0", "\\_SB.SEN1", 50, 40)});
    ArtObject* art = nullptr;
    ASSERT_EQ(ArtObjectCreate(support, etrm, &art), STATUS_SUCCESS);
    EXPECT_EQ(evaluations["_ART"], 2);
    const ArtTable* table = ArtObjectGetTable(art);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->count, 2u);
    const ArtEntry* e = ArtTableEntries(table);
    EXPECT_EQ(e[0].fanSpeed[0], 90u);
    EXPECT_EQ(e[1].weight, 50u);

    // Index 3 is the fan, the source of both entries, so one call binds both.
    EXPECT_EQ(ArtObjectBindSource(art, 3, 3), STATUS_SUCCESS);  // the fan cools both
    // Participant 0 is an ordinary number here and must not be mistaken for unbound.
    EXPECT_EQ(ArtObjectBindTarget(art, 0, 0), STATUS_SUCCESS);
    // Index 2 is the second ETRM entry behind SEN1; any of a path's matches is enough to bind.
    EXPECT_EQ(ArtObjectBindTarget(art, 5, 2), STATUS_SUCCESS);
    // SEN2 is a target in neither entry, so index 4 finds nothing.
    EXPECT_EQ(ArtObjectBindTarget(art, 6, 4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(e[0].sourceParticipant, 3u);
    EXPECT_EQ(e[1].sourceParticipant, 3u);
    EXPECT_EQ(e[0].targetParticipant, 0u);
    EXPECT_EQ(e[1].targetParticipant, 5u);
    EXPECT_EQ(ArtObjectUnbindSource(art, 3), STATUS_SUCCESS);
    EXPECT_EQ(ArtObjectUnbindSource(art, 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ArtObjectUnbindTarget(art, 0), STATUS_SUCCESS);
    EXPECT_EQ(e[0].sourceParticipant, kNone);
    EXPECT_EQ(e[1].sourceParticipant, kNone);
    EXPECT_EQ(e[0].targetParticipant, kNone);
    // Unbinding participant 0 leaves the other entry's target alone.
    EXPECT_EQ(e[1].targetParticipant, 5u);

    machine.acpi().set("_ART", os::AcpiPackage{0, ArtValue("\\_SB.FAN0", "\\_SB.SEN2", 10, 30)});
    EXPECT_EQ(ArtObjectReload(art), STATUS_SUCCESS);
    table = ArtObjectGetTable(art);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->count, 1u);
    EXPECT_EQ(ArtTableEntries(table)[0].targetParticipant, kNone);
    // The new target resolves to SEN2, so paths are looked up again on reload.
    EXPECT_EQ(ArtTableEntries(table)[0].targetEtrmIndices[0], 4u);

    machine.acpi().set("_ART", os::AcpiPackage{1, ArtValue("\\_SB.FAN0", "\\_SB.SEN2", 10, 30)});
    // Revision 1 is refused, and the table from the last good reload is dropped with it.
    EXPECT_EQ(ArtObjectReload(art), STATUS_DATA_ERROR);
    EXPECT_EQ(ArtObjectGetTable(art), nullptr);
    EXPECT_EQ(ArtObjectBindSource(art, 3, 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ArtObjectUnbindTarget(art, 5), STATUS_UNSUCCESSFUL);
    ArtObjectDestroy(art);
    EXPECT_EQ(machine.pool().liveCount(), baseline);
}

// Unlike TRT, an ART object is not created without a readable table: the read or parse status is
// returned, the output pointer becomes null and nothing stays allocated. A reload that fails later
// does leave the object alive, as the test above shows.
TEST_F(TableObjectsTest, ArtCreationFailuresLeaveNothing) {
    struct Case {
        const char* name;
        std::optional<os::AcpiValue> value;
        // The weight case spells out all 13 elements, so its length is complete and only the type
        // of the weight is wrong.
        NTSTATUS expected;
    } cases[] = {
        {"missing", std::nullopt, STATUS_OBJECT_NAME_NOT_FOUND},
        {"evaluation fails", os::AcpiValue(os::AcpiFailure{STATUS_DEVICE_NOT_READY}), STATUS_DEVICE_NOT_READY},
        {"no elements", os::AcpiValue(os::AcpiPackage{}), STATUS_DATA_ERROR},
        {"only the revision", os::AcpiValue(os::AcpiPackage{0}), STATUS_DATA_ERROR},
        {"revision 1", os::AcpiValue(os::AcpiPackage{1, ArtValue("\\_SB.FAN0", "\\_SB.SEN1", 1)}), STATUS_DATA_ERROR},
        {"fan cools itself", os::AcpiValue(os::AcpiPackage{0, ArtValue("\\_SB.FAN0", "\\_SB.FAN0", 1)}),
         STATUS_DATA_ERROR},
        {"weight not an integer",
         os::AcpiValue(os::AcpiPackage{0, os::AcpiPackage{"\\_SB.FAN0", "\\_SB.SEN1", "w", 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                                          10}}),
         STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        if (c.value) {
            machine.acpi().set("_ART", *c.value);
        } else {
            machine.acpi().remove("_ART");
        }
        // Non-null at the start, so a creation that returned early without clearing it would be
        // noticed.
        ArtObject* art = reinterpret_cast<ArtObject*>(0x1);
        EXPECT_EQ(ArtObjectCreate(support, etrm, &art), c.expected) << c.name;
        EXPECT_EQ(art, nullptr) << c.name;
        EXPECT_EQ(machine.pool().liveCount(), baseline) << c.name;
    }
}

}  // namespace
}  // namespace plyra::testing
