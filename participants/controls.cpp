/*
 * Merges one policy's request with those of the other policies and carries the result to the bound
 * driver routine. The setters share a path: check the arguments, take the participant lock, find
 * the domain, arbitrate, call the driver, then mark the affected cached readings stale. Where the
 * driver expects a value instead of an index, the index is first looked up in a control set from
 * the domain cache, so a setter may read from the driver before it sets anything. The pass-through
 * calls at the end use the lock and the bound interface but no arbitration.
 */
#include "participants/controls.h"

#include <cstring>

#include "os/ntstatus.h"
#include "os/pool.h"
#include "participants/arbitrator.h"
#include "participants/domain.h"
#include "participants/participant_registry.h"

namespace {

constexpr ULONG kThresholdSetTag = PoolTag(" TTS");
constexpr ULONG kPowerRequestTag = PoolTag("APCS");

// Both ages are in milliseconds and tell the cached getters how old a reading may be before the
// driver is asked again. A temperature hold on the participant overrides the first, so thresholds
// are then checked against the held reading.
constexpr uint32_t kThresholdRefreshAge = 200;
constexpr uint32_t kControlSetRefreshAge = 100;
constexpr uint32_t kMaxFanPercent = 100;

// The offset counts bytes, and copying through memcpy puts no alignment demand on the buffer.
uint32_t ReadU32(const void* base, size_t offset) {
    uint32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(value));
    return value;
}

// Holds the participant lock for the scope.
class ParticipantGuard {
public:
    // Locks without a null test, so callers reject a null participant first. Getters called inside
    // the scope take the same lock again, so it has to be one that its holder can re-enter.
    explicit ParticipantGuard(Participant* participant) : participant_(participant) { ParticipantLock(participant_); }
    ~ParticipantGuard() { ParticipantUnlock(participant_); }
    // A copy would release the lock a second time.
    ParticipantGuard(const ParticipantGuard&) = delete;
    ParticipantGuard& operator=(const ParticipantGuard&) = delete;

private:
    Participant* participant_;
};

// A routine of the bound interface, or null while no interface is bound.
template <typename Routine>
Routine Bound(const Participant* participant, Routine ParticipantDriverInterface::*routine) {
    // The result is also null when the interface is bound but this routine was left empty. Callers
    // answer both cases with STATUS_DEVICE_NOT_READY.
    return participant->interfaceBound == 1 ? participant->driverInterface.*routine : nullptr;
}

// Dereferences the descriptor without a test. This holds for a domain found under the lock,
// because enumeration frees a domain whose descriptor could not be stored before it lets go of the
// lock.
uint64_t HandleOf(const Domain* domain) { return DomainGetDescriptor(domain)->handle; }

// The control value of entry min(index, count - 1) of a cached control set whose entries start at
// headerSize and are entrySize bytes apart. The cache has checked that count entries fit.
bool ControlValueAt(const Domain* domain, uint32_t slot, uint32_t headerSize, uint32_t entrySize, uint32_t index,
                    uint32_t* value) {
    // Reads the slot directly and does not check its age, so the caller must have refreshed it
    // successfully under the same hold of the lock.
    const DomainCacheSlot* cached = DomainGetSlot(domain, slot);
    if (cached == nullptr || cached->buffer == nullptr) {
        return false;
    }
    const uint32_t count = ReadU32(cached->buffer, offsetof(VariableHeader, count));
    if (count == 0) {
        // An empty set has no last entry to fall back on, and count - 1 would wrap to 0xFFFFFFFF.
        return false;
    }
    // With 4 entries, index 2 picks entry 2, while 4, 9 and none (0xFFFFFFFF) pick entry 3. The
    // value is the first word of that entry, read at headerSize + 3 * entrySize.
    const uint32_t entry = index >= count ? count - 1 : index;
    *value = ReadU32(cached->buffer, headerSize + static_cast<size_t>(entry) * entrySize);
    return true;
}

// What arbitration had in force before a request, put back unless the driver accepted the new
// combination: a combination that never reached the driver, or that the driver refused, is not in
// force, so the next request that produces it differs from what is stored and is sent. (A request
// that arbitration rejected or that changed nothing leaves the stored value as it was anyway.)
template <typename Combined>
class CombinationInForce {
public:
    // Create this after the guard and before arbitration: it must see the old value, and since
    // locals are destroyed in reverse order the value is put back while the lock is still held.
    // Copying with memcpy lets Combined be an array, which cannot be assigned.
    explicit CombinationInForce(Combined& combined) : combined_(combined) {
        std::memcpy(&before_, &combined_, sizeof(Combined));
    }
    ~CombinationInForce() {
        // Say 3 is in force, a request turns it into 5 and the driver refuses. The 3 returns, so
        // repeating the request yields 5 against 3, which counts as a change and is sent. The
        // policy's own recorded request is not rolled back here.
        if (!accepted_) {
            std::memcpy(&combined_, &before_, sizeof(Combined));
        }
    }
    CombinationInForce(const CombinationInForce&) = delete;
    CombinationInForce& operator=(const CombinationInForce&) = delete;
    void Accepted() { accepted_ = true; }

private:
    Combined& combined_;
    Combined before_;
    // Starts false so that an early return, such as a failed control set read, restores the old
    // value without extra code.
    bool accepted_ = false;
};

}  // namespace

// Checks the request against the current temperature before it reaches the arbitrator, so a
// refused request leaves the policy's earlier thresholds in place.
NTSTATUS ParticipantSetTemperatureThresholds(Participant* participant, uint32_t domainIndex, const void* thresholdSet,
                                             uint32_t policy) {
    if (participant == nullptr || thresholdSet == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantGuard guard(participant);
    Domain* domain = DomainAt(participant, domainIndex);
    if (domain == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // No output buffer is passed because the call is made to refresh the slot. Its success
    // guarantees the non-null buffer that is read next.
    NTSTATUS status = DomainGetTemperature(participant, domainIndex, kThresholdRefreshAge, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    uint32_t temperature = 0;
    std::memcpy(&temperature, DomainGetSlot(domain, SlotTemperature)->buffer, sizeof(temperature));

    const uint32_t count = ReadU32(thresholdSet, offsetof(ThresholdSetHeader, count));
    // An entry the request does not supply stays none in both fields and passes the checks below
    // without effect.
    ThresholdEntry entries[2] = {{kNone, kNone}, {kNone, kNone}};
    std::memcpy(&entries[0], static_cast<const uint8_t*>(thresholdSet) + sizeof(ThresholdSetHeader), sizeof(ThresholdEntry));
    if (count > 1) {
        std::memcpy(&entries[1], static_cast<const uint8_t*>(thresholdSet) + sizeof(ThresholdSetHeader) + sizeof(ThresholdEntry),
                    sizeof(ThresholdEntry));
    }
    // Withdrawing needs a real kind with a temperature of none; a request that names no kind at
    // all is refused.
    if (entries[0].kind == kNone && entries[1].kind == kNone) {
        return STATUS_UNSUCCESSFUL;
    }
    // The first entry must be strictly below the second, so 40 then 60 passes while 50 then 50
    // fails. Together with the window check below, this means a full pair has to list the lower
    // threshold first.
    if (entries[0].temperature != kNone && entries[1].temperature != kNone &&
        entries[0].temperature >= entries[1].temperature) {
        return STATUS_UNSUCCESSFUL;
    }
    // A lower threshold lies at or below the current temperature, an upper one strictly above it;
    // a temperature of none withdraws the policy's threshold of that kind.
    for (const ThresholdEntry& entry : entries) {
        // At a temperature of 50, a lower threshold of 50 is accepted, an upper one of 50 is
        // refused and an upper one of 51 is accepted.
        if (entry.kind == kThresholdLower && entry.temperature != kNone && entry.temperature > temperature) {
            return STATUS_UNSUCCESSFUL;
        }
        if (entry.kind == kThresholdUpper && entry.temperature != kNone && entry.temperature <= temperature) {
            return STATUS_UNSUCCESSFUL;
        }
        if (entry.kind != kThresholdLower && entry.kind != kThresholdUpper && entry.kind != kNone) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    bool changed = false;
    uint32_t lower = kNone;
    uint32_t upper = kNone;
    // The stored combination needs no rollback here: sending does not depend on the changed flag,
    // so a refused combination is sent again with the next valid request anyway.
    status = ArbitratorThresholds(domain->arbitrator, policy, temperature, thresholdSet, &changed, &lower, &upper);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    constexpr uint32_t kSetSize = sizeof(ThresholdSetHeader) + 2 * sizeof(ThresholdEntry);  // 28
    void* set = ExAllocatePoolWithTag(NonPagedPoolNx, kSetSize, kThresholdSetTag);
    if (set == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The driver gets both kinds in a fixed order, 12 bytes of header and two 8-byte pairs, even
    // if the policy named one kind. A side without a request is passed as none.
    const ThresholdSetHeader header = {kSetSize, kNone, 2};
    const ThresholdEntry combined[2] = {{kThresholdLower, lower}, {kThresholdUpper, upper}};
    std::memcpy(set, &header, sizeof(header));
    std::memcpy(static_cast<uint8_t*>(set) + sizeof(header), combined, sizeof(combined));
    // Sent whether or not the combination changed.
    const PFN_DOMAIN_SET_BUFFER send = Bound(participant, &ParticipantDriverInterface::SetTemperatureThresholds);
    status = send != nullptr ? send(participant->driverContext, HandleOf(domain), set) : STATUS_DEVICE_NOT_READY;
    if (NT_SUCCESS(status)) {
        // The driver now holds other thresholds than the cached reading shows, so the next reader
        // must fetch them again.
        DomainMakeStale(domain, SlotTemperatureThresholds);
    }
    // Freed on success and failure alike, so the driver routine must be finished with the set when
    // it returns.
    ExFreePoolWithTag(set, kThresholdSetTag);
    return status;
}

// The caller's request stays unmodified; the driver is given a pool copy in which arbitration has
// filled in the combined limits.
NTSTATUS ParticipantSetPowerControl(Participant* participant, uint32_t domainIndex, const void* powerLimitRequest,
                                    uint32_t policy) {
    if (participant == nullptr || powerLimitRequest == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantGuard guard(participant);
    Domain* domain = DomainAt(participant, domainIndex);
    if (domain == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The copy receives the combined entries: it must hold as many entries as the request names.
    const uint32_t size = ReadU32(powerLimitRequest, offsetof(VariableHeader, size));
    const uint32_t count = ReadU32(powerLimitRequest, offsetof(VariableHeader, count));
    // Two entries need 8 + 2 * 12 = 32 bytes and one needs 20. A size below 8 could not even hold
    // the header.
    if (size < sizeof(VariableHeader) ||
        (count <= kMaxPowerLimitEntries && size < sizeof(VariableHeader) + count * sizeof(PowerLimitEntry))) {
        return STATUS_INVALID_PARAMETER;
    }
    void* copy = ExAllocatePoolWithTag(NonPagedPoolNx, size, kPowerRequestTag);
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The copy starts out as the request itself, which gives the driver the same header and limit
    // indices. The request must be readable for the full size it states.
    RtlCopyMemory(copy, powerLimitRequest, size);
    bool changed = false;
    // Here the guarded value is the whole two-entry array, so both limits are restored together.
    CombinationInForce inForce(domain->arbitrator->combinedPowerLimits);
    NTSTATUS status = ArbitratorPowerLimits(domain->arbitrator, policy, powerLimitRequest, copy, &changed);
    // An unchanged combination returns success without a driver call, since the driver already has
    // it.
    if (NT_SUCCESS(status) && changed) {
        const PFN_DOMAIN_SET_BUFFER send = Bound(participant, &ParticipantDriverInterface::SetPowerControl);
        status = send != nullptr ? send(participant->driverContext, HandleOf(domain), copy) : STATUS_DEVICE_NOT_READY;
        if (NT_SUCCESS(status)) {
            inForce.Accepted();
            DomainMakeStale(domain, SlotPowerControlCapabilities);
            DomainMakeStale(domain, SlotPowerControlStatus);
        }
    }
    ExFreePoolWithTag(copy, kPowerRequestTag);
    return status;
}

// Arbitrates on indices, then sends the value that the chosen index has in the domain's control
// set.
NTSTATUS ParticipantSetPerformanceControl(Participant* participant, uint32_t domainIndex, uint32_t index,
                                          uint32_t policy) {
    if (participant == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantGuard guard(participant);
    Domain* domain = DomainAt(participant, domainIndex);
    if (domain == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    bool changed = false;
    uint32_t combined = 0;
    CombinationInForce inForce(domain->arbitrator->combinedPerformanceIndex);
    NTSTATUS status = ArbitratorPerformance(domain->arbitrator, policy, index, &changed, &combined);
    if (!NT_SUCCESS(status) || !changed) {
        return status;
    }
    // Fetched after arbitration, so an unchanged request costs no driver call. If the fetch fails,
    // the previous index is restored on return.
    status = DomainGetPerformanceControlSet(participant, domainIndex, kControlSetRefreshAge, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // None becomes the first entry; an index past the set the last one. Not stored back.
    uint32_t value = 0;
    // With a set of 5 entries, a combined index of 12 sends the value of entry 4, while the
    // arbitrator goes on holding 12.
    if (!ControlValueAt(domain, SlotPerformanceControlSet, sizeof(VariableHeader), sizeof(PerformanceControlEntry),
                        combined == kNone ? 0 : combined, &value)) {
        return STATUS_UNSUCCESSFUL;
    }
    const PFN_DOMAIN_SET_VALUE send = Bound(participant, &ParticipantDriverInterface::SetPerformanceControl);
    status = send != nullptr ? send(participant->driverContext, HandleOf(domain), value) : STATUS_DEVICE_NOT_READY;
    if (NT_SUCCESS(status)) {
        inForce.Accepted();
        // The control set is dropped along with the capabilities and status, so the next index is
        // translated with a fresh set.
        DomainMakeStale(domain, SlotPerformanceControlCapabilities);
        DomainMakeStale(domain, SlotPerformanceControlStatus);
        DomainMakeStale(domain, SlotPerformanceControlSet);
    }
    return status;
}

// The arbitrator reports whether the domain is fine-grained, and that decides whether the combined
// number is a percentage or an index.
NTSTATUS ParticipantSetActiveControl(Participant* participant, uint32_t domainIndex, uint32_t value, uint32_t policy) {
    if (participant == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantGuard guard(participant);
    Domain* domain = DomainAt(participant, domainIndex);
    if (domain == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    bool changed = false;
    uint32_t combined = 0;
    uint32_t fineGrained = 0;
    CombinationInForce inForce(domain->arbitrator->combinedActiveValue);
    NTSTATUS status = ArbitratorActiveControl(domain->arbitrator, policy, value, &changed, &combined, &fineGrained);
    if (!NT_SUCCESS(status) || !changed) {
        return status;
    }
    uint32_t sent = 0;
    if (fineGrained == 1) {
        // A percentage of 130 is sent as 100, and none is sent as 0. No control set is needed on
        // this path.
        sent = combined == kNone ? 0 : (combined > kMaxFanPercent ? kMaxFanPercent : combined);
    } else {
        status = DomainGetActiveControlSet(participant, domainIndex, kControlSetRefreshAge, nullptr);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // None, like an index past the set, selects the last entry.
        if (!ControlValueAt(domain, SlotActiveControlSet, sizeof(VariableHeader), sizeof(ActiveControlEntry), combined,
                            &sent)) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    const PFN_DOMAIN_SET_VALUE send = Bound(participant, &ParticipantDriverInterface::SetActiveControl);
    status = send != nullptr ? send(participant->driverContext, HandleOf(domain), sent) : STATUS_DEVICE_NOT_READY;
    if (NT_SUCCESS(status)) {
        inForce.Accepted();
        DomainMakeStale(domain, SlotActiveControlStatus);
        DomainMakeStale(domain, SlotActiveControlSet);
    }
    return status;
}

// The combined request goes to the driver as a structure, with no control set to look up.
NTSTATUS ParticipantSetCoreControl(Participant* participant, uint32_t domainIndex, const CoreControlRequest* request,
                                   uint32_t policy) {
    if (participant == nullptr || request == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantGuard guard(participant);
    Domain* domain = DomainAt(participant, domainIndex);
    if (domain == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    bool changed = false;
    CoreControlRequest combined = {kNone, 0};
    CombinationInForce inForce(domain->arbitrator->combinedCoreRequest);
    NTSTATUS status = ArbitratorCoreControl(domain->arbitrator, policy, request, &changed, &combined);
    if (!NT_SUCCESS(status) || !changed) {
        return status;
    }
    const PFN_DOMAIN_SET_BUFFER send = Bound(participant, &ParticipantDriverInterface::SetCoreControl);
    // The driver receives the address of a local, so it must not keep the pointer after returning.
    status = send != nullptr ? send(participant->driverContext, HandleOf(domain), &combined) : STATUS_DEVICE_NOT_READY;
    if (NT_SUCCESS(status)) {
        inForce.Accepted();
        DomainMakeStale(domain, SlotCoreControlCapabilities);
        DomainMakeStale(domain, SlotCoreControlStatus);
    }
    return status;
}

NTSTATUS ParticipantSetConfigTdpControl(Participant* participant, uint32_t domainIndex, uint32_t index,
                                        uint32_t policy) {
    if (participant == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantGuard guard(participant);
    Domain* domain = DomainAt(participant, domainIndex);
    if (domain == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    bool changed = false;
    uint32_t combined = kNone;
    CombinationInForce inForce(domain->arbitrator->combinedConfigTdpIndex);
    NTSTATUS status = ArbitratorConfigTdp(domain->arbitrator, policy, index, &changed, &combined);
    if (!NT_SUCCESS(status) || !changed) {
        return status;
    }
    status = DomainGetConfigTdpControlSet(participant, domainIndex, kControlSetRefreshAge, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // None is not mapped to an entry here but reaches the driver as none. The control set is still
    // read first, so a failed read stops a withdrawal too.
    uint32_t value = kNone;
    if (combined != kNone && !ControlValueAt(domain, SlotConfigTdpControlSet, sizeof(ConfigTdpSetHeader),
                                             sizeof(ConfigTdpEntry), combined, &value)) {
        return STATUS_UNSUCCESSFUL;
    }
    const PFN_DOMAIN_SET_VALUE send = Bound(participant, &ParticipantDriverInterface::SetConfigTdpControl);
    status = send != nullptr ? send(participant->driverContext, HandleOf(domain), value) : STATUS_DEVICE_NOT_READY;
    if (NT_SUCCESS(status)) {
        inForce.Accepted();
        DomainMakeStale(domain, SlotConfigTdpCapabilities);
        DomainMakeStale(domain, SlotConfigTdpStatus);
        DomainMakeStale(domain, SlotConfigTdpControlSet);
    }
    return status;
}

// The buffer is handed over unchecked, null included, and the lock stays held while the driver
// works on it.
NTSTATUS ParticipantDriverPassThrough(Participant* participant, void* buffer) {
    if (participant == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantGuard guard(participant);
    const PFN_PARTICIPANT_BUFFER call = Bound(participant, &ParticipantDriverInterface::DriverPassThrough);
    return call != nullptr ? call(participant->driverContext, buffer) : STATUS_DEVICE_NOT_READY;
}

namespace {

// Serves both directions, because the get and set routines have the same signature; the member
// pointer selects one.
NTSTATUS SpecificInfo(Participant* participant, uint32_t domainIndex, void* buffer,
                      PFN_DOMAIN_GET ParticipantDriverInterface::*routine) {
    if (participant == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantGuard guard(participant);
    // The 32-bit marker becomes 0x00000000FFFFFFFF, not 64 one bits, and a driver has to compare
    // against that form.
    uint64_t handle = kWholeParticipant;  // zero-extended
    if (domainIndex != kWholeParticipant) {
        Domain* domain = DomainAt(participant, domainIndex);
        if (domain == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        handle = HandleOf(domain);
    }
    const PFN_DOMAIN_GET call = Bound(participant, routine);
    return call != nullptr ? call(participant->driverContext, handle, buffer) : STATUS_DEVICE_NOT_READY;
}

}  // namespace

NTSTATUS ParticipantGetSpecificInfo(Participant* participant, uint32_t domainIndex, void* buffer) {
    return SpecificInfo(participant, domainIndex, buffer, &ParticipantDriverInterface::GetSpecificInfo);
}

NTSTATUS ParticipantSetSpecificInfo(Participant* participant, uint32_t domainIndex, void* buffer) {
    return SpecificInfo(participant, domainIndex, buffer, &ParticipantDriverInterface::SetSpecificInfo);
}

// Size and buffer pass straight to the driver, whose status is returned unchanged.
NTSTATUS ParticipantGetText(Participant* participant, uint32_t* size, PWSTR buffer) {
    if (participant == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantGuard guard(participant);
    const PFN_PARTICIPANT_TEXT call = Bound(participant, &ParticipantDriverInterface::GetParticipantText);
    return call != nullptr ? call(participant->driverContext, size, buffer) : STATUS_DEVICE_NOT_READY;
}
