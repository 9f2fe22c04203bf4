/*
 * Checks single items without a manager or queue: how creation fills the fields and derives the
 * priority, how a delay turns an immediate item into a delayed one, and what destruction frees and
 * signals. Each item takes its ID from a counter held by the device, so creation fails without
 * one. The tests create an item, read its fields, destroy it, and look at the event or the pool's
 * live blocks for the effect.
 */
#include <gtest/gtest.h>

#include <string>

#include "os/pool.h"
#include "tests/workitems/work_item_test_support.h"

namespace plyra::testing {
namespace {

using WorkItems = WorkItemTest;

TEST_F(WorkItems, CreateStoresTheFieldsAndStampsTheCreationTime) {
    // Moves the clock off its starting value, so the creation time must come from the clock and
    // not from a default.
    machine.advance(1234);
    WorkItem* item = nullptr;
    ASSERT_EQ(WorkItemCreate(&item, &device, WITParticipantDestroy, 7, 3, 0x1122334455667788ULL, FakeParticipant(1),
                             FakePolicy(2), 0),
              STATUS_SUCCESS);
    EXPECT_EQ(WorkItemGetDeviceContext(item), &device);
    // The counter is raised before its value is handed out, so the first item on a new device gets
    // 1.
    EXPECT_EQ(WorkItemGetUniqueId(item), 1u);
    EXPECT_EQ(WorkItemGetType(item), static_cast<uint32_t>(WITParticipantDestroy));
    EXPECT_EQ(WorkItemGetSubtype(item), 7u);
    EXPECT_EQ(WorkItemGetParameter(item), 3u);
    EXPECT_EQ(WorkItemGetArgument(item), 0x1122334455667788ULL);
    EXPECT_EQ(WorkItemGetParticipant(item), FakeParticipant(1));
    EXPECT_EQ(WorkItemGetTargetPolicy(item), FakePolicy(2));
    EXPECT_EQ(item->completionRequested, 0u);
    EXPECT_EQ(item->completionEvent, nullptr);
    EXPECT_EQ(WorkItemGetPriority(item), 31u);
    EXPECT_TRUE(WorkItemIsImmediate(item));
    EXPECT_EQ(item->creationTime, static_cast<uint64_t>(Now()));
    // Zero because no delay was set. WorkItemSetDelay is what gives an item a due time.
    EXPECT_EQ(WorkItemGetDueTime(item), 0u);
    EXPECT_EQ(item->dataSize, 0u);
    EXPECT_EQ(WorkItemGetData(item), nullptr);
    WorkItemDestroy(item);
}

TEST_F(WorkItems, PriorityFollowsTypeAndParticipantEventType) {
    struct Case {
        uint32_t type;
        uint32_t subtype;
        uint32_t priority;
    };
    const Case cases[] = {
        {WITPolicyNotification, 0, 1},       {WITAcpiNotification, 0x83, 1},  {WITIoctlNotification, 0, 1},
        {WITPnpNotification, 1, 30},         {WITPolicyCreate, 0, 32},        {WITDeviceD0Entry, 0, 28},
        {WITDeviceD0Exit, 0, 28},            {WITParticipantDestroy, 0, 31},  {WITPlyraDriverShutDown, 0, 32},
        {WITParticipantNotification, 0, 1},  {WITParticipantNotification, 1, 20},
        {WITParticipantNotification, 2, 19}, {WITParticipantNotification, 3, 1},
        {WITParticipantNotification, 4, 18}, {WITParticipantNotification, 10, 18},
        {WITParticipantNotification, 11, 1}, {WITParticipantNotification, 12, 1},
        {WITParticipantNotification, 13, 1},
        // Event types from a participant driver beyond the table are ordinary events.
        {WITParticipantNotification, 14, 1}, {WITParticipantNotification, 0xFFFFFFFF, 1},
    };
    for (const Case& c : cases) {
        WorkItem* item = Make(c.type, 0, c.subtype);
        EXPECT_EQ(item->priority, c.priority) << WorkItemTypeName(c.type) << " subtype " << c.subtype;
        WorkItemDestroy(item);
    }
}

TEST_F(WorkItems, UniqueIdsSkipAllOnesWhenTheyWrap) {
    device.uniqueIdCounter->counter = 0xFFFFFFFD;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        WorkItem* item = Make(WITPolicyNotification, 0);
        ids.push_back(item->uniqueId);
        WorkItemDestroy(item);
    }
    // From 0xFFFFFFFD the first increment gives 0xFFFFFFFE. The next would give 0xFFFFFFFF, which
    // is skipped, so 0 and then 1 follow. Zero is therefore a valid ID and cannot be used to mean
    // none.
    EXPECT_EQ(ids, (std::vector<uint32_t>{0xFFFFFFFE, 0, 1}));
}

TEST_F(WorkItems, DataBlockIsZeroFilledAndFreedWithTheItem) {
    WorkItem* item = Make(WITIoctlNotification, 0, 0, nullptr, nullptr, 40);
    ASSERT_NE(item->data, nullptr);
    EXPECT_EQ(item->dataSize, 40u);
    const std::string zeros(40, '\0');
    EXPECT_EQ(std::string(static_cast<const char*>(item->data), 40), zeros);
    // The data is a block of its own with its own tag, so destroying the item must free two
    // blocks, and both tags are checked afterwards.
    EXPECT_EQ(machine.pool().liveCount(PoolTag("WIE ")), 1u);
    WorkItemDestroy(item);
    EXPECT_EQ(machine.pool().liveCount(PoolTag("WIE ")), 0u);
    EXPECT_EQ(machine.pool().liveCount(PoolTag("  wi")), 0u);
}

TEST_F(WorkItems, DestroySignalsTheCompletionEventOnlyWhenOneIsAttached) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    WorkItem* plain = Make(WITPolicyNotification, 0);
    WorkItemDestroy(plain);
    // The event was not attached to this item, so it stays clear and the later signal can only
    // come from the second item.
    EXPECT_EQ(KeReadStateEvent(&event), 0);

    WorkItem* waited = Make(WITPolicyNotification, 0);
    WorkItemSetCompletionEvent(waited, &event);
    EXPECT_EQ(waited->completionRequested, 1u);
    WorkItemDestroy(waited);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

TEST_F(WorkItems, SetDelayMakesADelayedItemDueAfterItsCreation) {
    WorkItem* item = Make(WITPolicyCreate, 0);
    machine.advance(10);  // the delay counts from creation, not from the call
    WorkItemSetDelay(item, 2500);
    // Priority 0 is what marks an item as delayed. It replaces the 32 that policy creation would
    // otherwise have.
    EXPECT_EQ(item->priority, 0u);
    EXPECT_FALSE(WorkItemIsImmediate(item));
    EXPECT_EQ(item->dueTime, item->creationTime + 2500ULL * 10000);
    // A delay of zero does not make the item immediate again: it stays delayed and is due at its
    // creation time, which has already passed.
    WorkItemSetDelay(item, 0);
    EXPECT_FALSE(WorkItemIsImmediate(item));
    EXPECT_EQ(item->dueTime, item->creationTime);
    WorkItemDestroy(item);
}

TEST_F(WorkItems, CreateRefusesAMissingCounter) {
    // Zero initialised, so the pointer to the ID counter is null.
    DEVICE_EXTENSION bare{};
    // Starts with a non-null value to show that a failing creation clears the output, so callers
    // are not left with a stale pointer.
    WorkItem* item = reinterpret_cast<WorkItem*>(0x1);
    EXPECT_EQ(WorkItemCreate(&item, &bare, WITPolicyNotification, 0, 0, 0, nullptr, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(WorkItemCreate(&item, nullptr, WITPolicyNotification, 0, 0, 0, nullptr, nullptr, 0),
              STATUS_INVALID_PARAMETER);
}

TEST_F(WorkItems, EachAllocationOfCreateCanFail) {
    WorkItem* item = nullptr;
    uint64_t allocations = ExpectEachAllocationFailureIsClean([&] {
        // The 24 bytes of data make creation allocate twice, for the item and for its data.
        // Failing the second allocation checks that the first is given back.
        NTSTATUS status = WorkItemCreate(&item, &device, WITIoctlNotification, 0, 0, 0, nullptr, nullptr, 24);
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(item, nullptr);
        }
        return status;
    });
    EXPECT_EQ(allocations, 2u);
    WorkItemDestroy(item);

    UniqueIdCounter* counter = nullptr;
    EXPECT_EQ(ExpectEachAllocationFailureIsClean([&] { return UniqueIdCounterCreate(&counter); }), 1u);
    UniqueIdCounterDestroy(counter);
}

TEST(WorkItemTypeNames, AreIndexedByValue) {
    EXPECT_STREQ(WorkItemTypeName(MinWorkItemType), "MinWorkItemType");
    EXPECT_STREQ(WorkItemTypeName(WITParticipantNotification), "WITParticipantNotification");
    EXPECT_STREQ(WorkItemTypeName(WITPlyraDriverShutDown), "WITPlyraDriverShutDown");
    EXPECT_STREQ(WorkItemTypeName(MaxWorkItemType), "MaxWorkItemType");
    // A value outside the named ones gets a fixed text instead of an index beyond the table, so
    // any number can be passed when logging.
    EXPECT_STREQ(WorkItemTypeName(12), "UnknownWorkItemType");
}

}  // namespace
}  // namespace plyra::testing
