// A simulated participant driver: serves the participant driver interface from a description,
// keeps its status consistent with the controls the manager sets, records every call, and
// reports events through the manager interface it was given.
//
// All state is guarded by one lock (DriverLock); it is never held while calling into the manager, so the
// manager may call back into the driver from inside its Notify.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "include/plyra/participant_interface.h"
#include "sim/call_record.h"
#include "sim/driver_lock.h"
#include "sim/participant_description.h"

namespace sim {

class ParticipantDriver {
public:
    // Domains without a handle get 1 + their index.
    explicit ParticipantDriver(ParticipantDescription description);
    ParticipantDriver(const ParticipantDriver&) = delete;
    ParticipantDriver& operator=(const ParticipantDriver&) = delete;

    const std::u16string& link() const { return link_; }

    // The table the query answers: routines dispatching to this object, context = this object,
    // size and version as described, the described null slots left null.
    const ParticipantDriverInterface& driverInterface() const { return table_; }

    // A query-interface for the participant driver interface: wrong GUID STATUS_NOINTERFACE,
    // size below 296 STATUS_INVALID_PARAMETER, a failure injected for QueryInterface that status,
    // otherwise the 296-byte table is copied to out. The version asked for is not checked: the
    // caller checks the version the table carries.
    NTSTATUS queryInterface(const GUID& type, uint16_t size, uint16_t version, void* out);

    // The manager interface the driver obtained; notify and dereferenceManager use it.
    void setManagerInterface(const ManagerInterface& managerInterface);
    std::optional<ManagerInterface> managerInterface() const;
    // The manager the interface came from is gone (its driver was unloaded): the driver holds no
    // interface until it queries again.
    void forgetManagerInterface();
    // The manager's Notify with the participant handle; STATUS_UNSUCCESSFUL without an interface.
    NTSTATUS notify(uint32_t event, uint32_t data = 0, uint64_t argument = 0);
    // The driver's final dereference of the manager interface; STATUS_UNSUCCESSFUL without one.
    NTSTATUS dereferenceManager();

    // Recorded calls, in the order they were made.
    std::vector<CallRecord> calls() const;
    void clearCalls();
    // Whether calls are kept for calls() (by default they are); the observer hears of every call
    // either way. A long run that only streams its calls turns keeping off, so that its memory
    // does not grow with its length.
    void setRecording(bool on);
    size_t count(Routine routine) const;
    // Called after each recorded call, without the driver's lock held.
    void setObserver(std::function<void(const CallRecord&)> observer);

    // The description as it stands (data follow the controls set so far).
    ParticipantDescription description() const;
    // Runs f on the description under the lock and returns its result: the general mutator
    // (f must not call back into the driver).
    template <typename F>
    auto update(F&& f) {
        std::lock_guard<DriverLock> lock(lock_);
        revision_.fetch_add(1, std::memory_order_release);
        return f(description_);
    }
    // Runs f on the description as it stands, under the lock, and returns its result; f is given
    // the revision too. The description does not change.
    template <typename F>
    auto read(F&& f) const {
        std::lock_guard<DriverLock> lock(lock_);
        return f(static_cast<const ParticipantDescription&>(description_), revision_.load(std::memory_order_relaxed));
    }
    // Counts every change the description may have had: each update, each shorthand below and
    // each routine the manager called. Equal revisions mean the same description, so that a
    // reader that saw one revision need not read again until it changes.
    uint64_t revision() const { return revision_.load(std::memory_order_acquire); }
    // Shorthands; a domain index out of range is ignored.
    void setTemperature(uint32_t domain, uint32_t value);
    void setSpecificInfo(const std::string& name, std::vector<uint32_t> values);
    void removeSpecificInfo(const std::string& name);
    // STATUS_SUCCESS clears the failure; a needs size of 0 clears it. No domain: participant-wide.
    void setFailure(Routine routine, NTSTATUS status, std::optional<uint32_t> domain = std::nullopt);
    void setNeeds(Routine routine, uint32_t size, std::optional<uint32_t> domain = std::nullopt);

private:
    static ParticipantDriver* from(PVOID context) { return static_cast<ParticipantDriver*>(context); }
    void fillTable();
    // Runs body (record) under the lock, records the call with its status, then tells the observer.
    template <typename Body>
    NTSTATUS run(Routine routine, uint64_t handle, Body&& body);

    // The domain a handle names, or null; its index goes into the record.
    DomainDescription* domainFor(uint64_t handle, CallRecord& record);
    NTSTATUS injected(Routine routine, const DomainDescription* domain) const;
    uint32_t needsOf(Routine routine, const DomainDescription* domain) const;

    // Routine bodies, called with the lock held.
    NTSTATUS getProperties(PVOID buffer);
    NTSTATUS getDomainSet(PVOID buffer);
    NTSTATUS getDomainData(Routine routine, uint64_t handle, PVOID buffer, CallRecord& record);
    NTSTATUS setDomainBuffer(Routine routine, uint64_t handle, PVOID buffer, CallRecord& record);
    NTSTATUS setDomainValue(Routine routine, uint64_t handle, uint32_t value, CallRecord& record);
    NTSTATUS getSpecificInfo(uint64_t handle, PVOID buffer, CallRecord& record);
    NTSTATUS setSpecificInfo(uint64_t handle, PVOID buffer, CallRecord& record);
    // "_AC" composed of the objects "_AC0" to "_AC9", kNone for each one not given; empty when
    // none is given.
    std::vector<uint32_t> activeTripPoints() const;
    NTSTATUS getText(uint32_t* size, PWSTR buffer);

    // The routines of the table.
    template <Routine R>
    static NTSTATUS participantThunk(PVOID context, PVOID buffer);
    template <Routine R>
    static NTSTATUS domainGetThunk(PVOID context, uint64_t handle, PVOID buffer);
    template <Routine R>
    static NTSTATUS domainSetBufferThunk(PVOID context, uint64_t handle, PVOID buffer);
    template <Routine R>
    static NTSTATUS domainSetValueThunk(PVOID context, uint64_t handle, uint32_t value);
    template <Routine R>
    static void interfaceThunk(PVOID context);
    static NTSTATUS textThunk(PVOID context, uint32_t* size, PWSTR buffer);

    const std::u16string link_;
    ParticipantDriverInterface table_{};

    mutable DriverLock lock_;
    ParticipantDescription description_;
    std::atomic<uint64_t> revision_{0};  // changed under lock_
    std::optional<ManagerInterface> manager_;
    std::vector<CallRecord> calls_;
    bool recording_ = true;
    // Shared with a call being told of it, so that a call copies no function.
    using Observer = std::function<void(const CallRecord&)>;
    std::shared_ptr<const Observer> observer_;
};

}  // namespace sim
