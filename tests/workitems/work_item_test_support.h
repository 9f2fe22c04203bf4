// Shared pieces of the work item engine's tests: a device context with its unique ID counter, a
// handler table whose routines record what the worker does, a gate that holds the worker inside an
// item until the test opens it, and a check that each allocation of a Create can fail cleanly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "include/plyra/device_extension.h"
#include "os/dispatcher.h"
#include "os/pool_tracker.h"
#include "tests/machine_fixture.h"
#include "workitems/unique_id_counter.h"
#include "workitems/work_item.h"
#include "workitems/work_item_manager.h"

namespace plyra::testing {

// What the recording routines saw. The tag is the item's argument, the test's label for it.
struct ItemEvent {
    enum Kind { Execute, Release, Begin, End };
    Kind kind;
    uint32_t type;
    uint64_t tag;
    bool hold;          // Begin/End: the temperature hold flag
    LONGLONG time;      // Execute: system time when it ran
    bool onWorker;      // Execute: ran on the worker thread
    bool executed;      // Release: the item had been executed before
};

// A WITPolicyNotification item with this subtype blocks in its execute routine until the gate opens.
inline constexpr uint32_t kGateSubtype = 0x6A7E;
inline constexpr uint64_t kGateTag = 0xFFFF;

struct Recorder {
    std::mutex mutex;
    std::vector<ItemEvent> events;
    std::vector<uint64_t> executedTags;  // execute order, gate items left out
    std::function<void(WorkItem*)> onExecute;
    KEVENT gate;

    void add(const ItemEvent& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
        if (event.kind == ItemEvent::Execute && event.tag != kGateTag) {
            executedTags.push_back(event.tag);
        }
    }
    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
        executedTags.clear();
    }
    std::vector<uint64_t> executed() {
        std::lock_guard lock(mutex);
        return executedTags;
    }
    std::vector<ItemEvent> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    size_t count(ItemEvent::Kind kind, uint64_t tag) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto& event : events) {
            n += event.kind == kind && event.tag == tag ? 1 : 0;
        }
        return n;
    }
};

inline Recorder* gRecorder = nullptr;
// Items executed so far, by address, so that a release can say whether its item ran.
inline std::vector<const WorkItem*>* gExecutedItems = nullptr;

inline NTSTATUS RecordExecute(WorkItem* item) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    bool onWorker = item->deviceContext->workItemManager != nullptr &&
                    WorkItemManagerIsWorkerThread(item->deviceContext->workItemManager);
    gRecorder->add({ItemEvent::Execute, item->type, item->argument, false, now.QuadPart, onWorker, false});
    {
        std::lock_guard lock(gRecorder->mutex);
        gExecutedItems->push_back(item);
    }
    if (item->type == WITPolicyNotification && item->subtype == kGateSubtype) {
        KeWaitForSingleObject(&gRecorder->gate, Executive, KernelMode, FALSE, nullptr);
    }
    if (gRecorder->onExecute) {
        gRecorder->onExecute(item);
    }
    return static_cast<NTSTATUS>(item->parameter);  // the test's choice of result
}

inline void RecordRelease(WorkItem* item) {
    bool executed = false;
    {
        std::lock_guard lock(gRecorder->mutex);
        for (auto it = gExecutedItems->begin(); it != gExecutedItems->end(); ++it) {
            if (*it == item) {
                executed = true;
                gExecutedItems->erase(it);
                break;
            }
        }
    }
    gRecorder->add({ItemEvent::Release, item->type, item->argument, false, 0, false, executed});
    WorkItemDestroy(item);
}

inline void RecordBegin(ParticipantRegistry*, bool hold) { gRecorder->add({ItemEvent::Begin, 0, 0, hold, 0, false, false}); }
inline void RecordEnd(ParticipantRegistry*, bool hold) { gRecorder->add({ItemEvent::End, 0, 0, hold, 0, false, false}); }

inline WorkItemDispatchTable RecordingTable() {
    WorkItemDispatchTable table{};
    for (uint32_t type = WITPolicyNotification; type <= WITPlyraDriverShutDown; ++type) {
        table.handlers[type] = {RecordExecute, RecordRelease};
    }
    table.beginItem = RecordBegin;
    table.endItem = RecordEnd;
    return table;
}

class WorkItemTest : public MachineTest {
protected:
    void SetUp() override {
        gRecorder = &recorder;
        gExecutedItems = &executedItems;
        KeInitializeEvent(&recorder.gate, NotificationEvent, FALSE);
        ASSERT_EQ(UniqueIdCounterCreate(&device.uniqueIdCounter), STATUS_SUCCESS);
    }

    void TearDown() override {
        DestroyManager();
        UniqueIdCounterDestroy(device.uniqueIdCounter);
        device.uniqueIdCounter = nullptr;
        MachineTest::TearDown();
        gRecorder = nullptr;
        gExecutedItems = nullptr;
    }

    WorkItemManager* StartManager(const WorkItemDispatchTable& table = RecordingTable()) {
        EXPECT_EQ(WorkItemManagerCreate(&manager, &device, &table), STATUS_SUCCESS);
        device.workItemManager = manager;
        machine.settle();
        return manager;
    }

    void DestroyManager() {
        if (manager != nullptr) {
            WorkItemManagerDestroy(manager);
            manager = nullptr;
            device.workItemManager = nullptr;
        }
    }

    WorkItem* Make(uint32_t type, uint64_t tag, uint32_t subtype = 0, Participant* participant = nullptr,
                   Policy* policy = nullptr, uint32_t dataSize = 0) {
        WorkItem* item = nullptr;
        EXPECT_EQ(WorkItemCreate(&item, &device, type, subtype, 0, tag, participant, policy, dataSize), STATUS_SUCCESS);
        return item;
    }

    WorkItem* MakeDelayed(uint64_t tag, uint32_t milliseconds, Policy* policy = nullptr, Participant* participant = nullptr) {
        WorkItem* item = Make(WITPolicyNotification, tag, 0, participant, policy);
        WorkItemSetDelay(item, milliseconds);
        return item;
    }

    void Submit(WorkItem* item, bool synchronous = false) {
        ASSERT_EQ(WorkItemManagerSubmit(manager, item, synchronous), STATUS_SUCCESS);
    }

    // Holds the worker inside an item until OpenGate.
    void CloseGate() {
        KeClearEvent(&recorder.gate);
        Submit(Make(WITPolicyNotification, kGateTag, kGateSubtype));
        machine.settle();
    }

    void OpenGate() {
        KeSetEvent(&recorder.gate, IO_NO_INCREMENT, FALSE);
        machine.settle();
    }

    LONGLONG Now() const { return machine.systemTime(); }

    // Runs create with the k-th allocation failing for k = 1, 2, ... until it succeeds. Every
    // failure must be STATUS_INSUFFICIENT_RESOURCES and leave the pool as it was. Returns the
    // number of allocations create made on success.
    uint64_t ExpectEachAllocationFailureIsClean(const std::function<NTSTATUS()>& create) {
        for (uint64_t k = 1; k < 100; ++k) {
            const size_t live = machine.pool().liveCount();
            machine.pool().failNthAllocation(k);
            NTSTATUS status = create();
            machine.settle();
            machine.pool().clearFailures();
            if (NT_SUCCESS(status)) {
                return k - 1;
            }
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << k;
            EXPECT_EQ(machine.pool().liveCount(), live) << "allocation " << k << " failed and left memory behind";
        }
        ADD_FAILURE() << "create never succeeded";
        return 0;
    }

    Recorder recorder;
    std::vector<const WorkItem*> executedItems;
    DEVICE_EXTENSION device{};
    WorkItemManager* manager = nullptr;
};

// Stand-ins for the participant and policy objects the items name; only their addresses matter.
inline Participant* FakeParticipant(int n) { return reinterpret_cast<Participant*>(static_cast<uintptr_t>(0x1000 + 0x10 * n)); }
inline Policy* FakePolicy(int n) { return reinterpret_cast<Policy*>(static_cast<uintptr_t>(0x2000 + 0x10 * n)); }

}  // namespace plyra::testing
