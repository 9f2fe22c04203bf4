/*
 * Plays a participant driver towards the manager: it hands out a table of function pointers and
 * answers calls through it from a description held in memory. A call enters through a thunk, which
 * finds the driver from the context and gives run a body to execute under the lock; run records
 * the result and then tells the observer. Getters build a reply as bytes and send it by a
 * fixed-size or variable-size rule. Setters decode and record the request, then change the
 * description that later getters read. The mutators change that same description under the same
 * lock. The table holds the driver's address, so the driver must outlive its use.
 */
#include "sim/participant_driver.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

namespace {

// Copies the bytes rather than casting the pointer, so the offset need not be aligned. There is no
// null or length check here: callers test the buffer first and compare the request's size word
// with what they are about to read.
uint32_t read32(const void* buffer, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, static_cast<const unsigned char*>(buffer) + offset, sizeof(value));
    return value;
}

void write32(void* buffer, size_t offset, uint32_t value) {
    std::memcpy(static_cast<unsigned char*>(buffer) + offset, &value, sizeof(value));
}

// The bytes of a reply, built word by word.
class Image {
public:
    Image& put(uint32_t value) {
        // The old length is kept as an offset, not a pointer, because the resize may move the
        // storage.
        const size_t at = bytes_.size();
        bytes_.resize(at + sizeof(value));
        write32(bytes_.data(), at, value);
        return *this;
    }
    // Appends the record's raw memory, padding included, so it suits only plain data without
    // pointers. Callers start from a value-initialized record where they fill in fields one by
    // one, which leaves the fields they do not set at zero.
    template <typename Record>
    Image& putRecord(const Record& record) {
        const auto* p = reinterpret_cast<const unsigned char*>(&record);
        bytes_.insert(bytes_.end(), p, p + sizeof(Record));
        return *this;
    }
    std::vector<unsigned char>& bytes() { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

uint32_t sizeOf(size_t bytes) { return static_cast<uint32_t>(bytes); }

// Variable-size reply: the image starts with its size word. The size answered is the image's own
// or the needs size, whichever is larger; a caller capacity below it gets that size in its size
// word and STATUS_BUFFER_OVERFLOW, nothing else written.
NTSTATUS answerVariable(PVOID buffer, Image& image, uint32_t needs) {
    auto& bytes = image.bytes();
    const uint32_t answered = std::max(sizeOf(bytes.size()), needs);
    if (read32(buffer, 0) < answered) {
        write32(buffer, 0, answered);
        return STATUS_BUFFER_OVERFLOW;
    }
    // Pads up to the needs size with zeros, so the bytes copied agree with the size reported. This
    // has to come before the size word is written, because the resize may move the storage.
    bytes.resize(answered, 0);
    write32(bytes.data(), 0, answered);
    std::memcpy(buffer, bytes.data(), bytes.size());
    return STATUS_SUCCESS;
}

// Fixed-size reply of exactly its size; a needs size above it can never be met.
NTSTATUS answerFixed(PVOID buffer, Image& image, uint32_t needs) {
    // The caller passes no capacity for these replies, so its buffer must already hold the whole
    // image. On overflow nothing is written, not even a size.
    const auto& bytes = image.bytes();
    if (needs > bytes.size()) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    return STATUS_SUCCESS;
}

// The two specific-info routines test for this handle before they search the domains. The other
// domain routines look it up like an ordinary handle.
constexpr uint64_t kWholeParticipantHandle = kWholeParticipant;

}  // namespace

// The link is copied out before the description is moved from. Members initialize in the order
// they are declared in the class, not in the order written here, so link_ has to stay declared
// ahead of description_.
ParticipantDriver::ParticipantDriver(ParticipantDescription description)
    : link_(description.link), description_(std::move(description)) {
    // Gives domains without a handle their default, so that domainFor can match on stored handles
    // alone: the first domain gets 1, the third gets 3. A handle given explicitly is kept, even if
    // it equals another domain's default.
    for (size_t i = 0; i < description_.domains.size(); ++i) {
        if (!description_.domains[i].handle) {
            description_.domains[i].handle = 1 + i;
        }
    }
    fillTable();
}

// The common path of the table's routines and of queryInterface. The body runs with the lock held,
// so the private helpers it calls read and change the description without locking themselves. The
// body also gets the record, to add the domain, arguments and values it finds on the way; a call
// that fails is recorded just like one that succeeds.
template <typename Body>
NTSTATUS ParticipantDriver::run(Routine routine, uint64_t handle, Body&& body) {
    CallRecord record;
    record.routine = routine;
    record.handle = handle;
    std::shared_ptr<const Observer> observer;
    {
        std::lock_guard<DriverLock> lock(lock_);
        // Advances for every call, getters and failed calls included, so a changed revision does
        // not prove that the description changed.
        revision_.fetch_add(1, std::memory_order_release);
        record.status = body(record);
        if (recording_) {
            calls_.push_back(record);
        }
        // Taking a share of the observer under the lock keeps it alive for the call below, even if
        // setObserver replaces it in between.
        observer = observer_;
    }
    // Called after the lock is released, so the observer can itself use driver methods that take
    // the lock, such as calls or setTemperature. It is told of the call even while recording is
    // off.
    if (observer) {
        (*observer)(record);
    }
    return record.status;
}

// ---- the table -------------------------------------------------------------------------------

template <Routine R>
NTSTATUS ParticipantDriver::participantThunk(PVOID context, PVOID buffer) {
    // A table slot is a plain function pointer and cannot carry which routine it stands for. The
    // routine is therefore a template argument, and each slot gets its own instance. Calls for the
    // whole participant are recorded with handle 0.
    auto* self = from(context);
    return self->run(R, 0, [&](CallRecord&) {
        switch (R) {
        case Routine::GetParticipantProperties:
            return self->getProperties(buffer);
        case Routine::GetDomainSet:
            return self->getDomainSet(buffer);
        default:  // DriverPassThrough: the buffer is the driver's business; status only
            return self->injected(R, nullptr);
        }
    });
}

// Serves the slots that take a domain handle and a reply buffer. Specific info goes its own way
// because its buffer also carries a request, the object's name, and because it accepts the handle
// for the whole participant.
template <Routine R>
NTSTATUS ParticipantDriver::domainGetThunk(PVOID context, uint64_t handle, PVOID buffer) {
    auto* self = from(context);
    return self->run(R, handle, [&](CallRecord& record) {
        return R == Routine::GetSpecificInfo ? self->getSpecificInfo(handle, buffer, record)
                                             : self->getDomainData(R, handle, buffer, record);
    });
}

// Serves the setters whose request is a buffer, splitting off specific info for the same handle
// rule as the getter thunk.
template <Routine R>
NTSTATUS ParticipantDriver::domainSetBufferThunk(PVOID context, uint64_t handle, PVOID buffer) {
    auto* self = from(context);
    return self->run(R, handle, [&](CallRecord& record) {
        return R == Routine::SetSpecificInfo ? self->setSpecificInfo(handle, buffer, record)
                                             : self->setDomainBuffer(R, handle, buffer, record);
    });
}

template <Routine R>
NTSTATUS ParticipantDriver::domainSetValueThunk(PVOID context, uint64_t handle, uint32_t value) {
    auto* self = from(context);
    return self->run(R, handle, [&](CallRecord& record) { return self->setDomainValue(R, handle, value, record); });
}

// Reference and dereference are only recorded: no count is kept here, and a failure set for these
// two routines has no effect because the body does not ask injected.
template <Routine R>
void ParticipantDriver::interfaceThunk(PVOID context) {
    from(context)->run(R, 0, [](CallRecord&) { return STATUS_SUCCESS; });
}

NTSTATUS ParticipantDriver::textThunk(PVOID context, uint32_t* size, PWSTR buffer) {
    auto* self = from(context);
    return self->run(Routine::GetParticipantText, 0, [&](CallRecord&) { return self->getText(size, buffer); });
}

// Sets every slot first and then clears the ones the description wants null, so a routine added to
// the table needs a line in both halves. The size and version come from the description and may
// differ from the real table's, which lets a scenario present a mismatched interface.
void ParticipantDriver::fillTable() {
    auto& t = table_;
    t.size = description_.interfaceSize;
    t.version = description_.interfaceVersion;
    // The thunks get this address back as their context, also from copies of the table handed out
    // earlier, so the driver must not move once the table is filled.
    t.context = this;
    t.interfaceReference = &interfaceThunk<Routine::InterfaceReference>;
    t.interfaceDereference = &interfaceThunk<Routine::InterfaceDereference>;
    t.DriverPassThrough = &participantThunk<Routine::DriverPassThrough>;
    t.GetParticipantProperties = &participantThunk<Routine::GetParticipantProperties>;
    t.GetDomainSet = &participantThunk<Routine::GetDomainSet>;
    t.GetTemperature = &domainGetThunk<Routine::GetTemperature>;
    t.GetTemperatureThresholds = &domainGetThunk<Routine::GetTemperatureThresholds>;
    t.SetTemperatureThresholds = &domainSetBufferThunk<Routine::SetTemperatureThresholds>;
    t.GetScaleReading = &domainGetThunk<Routine::GetScaleReading>;
    t.GetPowerControlCapabilities = &domainGetThunk<Routine::GetPowerControlCapabilities>;
    t.GetPowerControlStatus = &domainGetThunk<Routine::GetPowerControlStatus>;
    t.SetPowerControl = &domainSetBufferThunk<Routine::SetPowerControl>;
    t.GetPerformanceControlCapabilities = &domainGetThunk<Routine::GetPerformanceControlCapabilities>;
    t.GetPerformanceControlStatus = &domainGetThunk<Routine::GetPerformanceControlStatus>;
    t.GetPerformanceControlSet = &domainGetThunk<Routine::GetPerformanceControlSet>;
    t.SetPerformanceControl = &domainSetValueThunk<Routine::SetPerformanceControl>;
    t.GetActiveControlStatus = &domainGetThunk<Routine::GetActiveControlStatus>;
    t.GetActiveControlSet = &domainGetThunk<Routine::GetActiveControlSet>;
    t.SetActiveControl = &domainSetValueThunk<Routine::SetActiveControl>;
    t.GetUtilization = &domainGetThunk<Routine::GetUtilization>;
    t.GetCoreControlCapabilities = &domainGetThunk<Routine::GetCoreControlCapabilities>;
    t.GetCoreControlStatus = &domainGetThunk<Routine::GetCoreControlStatus>;
    t.SetCoreControl = &domainSetBufferThunk<Routine::SetCoreControl>;
    t.GetConfigTdpCapabilities = &domainGetThunk<Routine::GetConfigTdpCapabilities>;
    t.GetConfigTdpStatus = &domainGetThunk<Routine::GetConfigTdpStatus>;
    t.GetConfigTdpControlSet = &domainGetThunk<Routine::GetConfigTdpControlSet>;
    t.SetConfigTdpControl = &domainSetValueThunk<Routine::SetConfigTdpControl>;
    t.GetDomainPriority = &domainGetThunk<Routine::GetDomainPriority>;
    t.GetSpecificInfo = &domainGetThunk<Routine::GetSpecificInfo>;
    t.SetSpecificInfo = &domainSetBufferThunk<Routine::SetSpecificInfo>;
    t.GetParticipantText = &textThunk;

    for (Routine routine : description_.nullRoutines) {
        switch (routine) {
        case Routine::InterfaceReference: t.interfaceReference = nullptr; break;
        case Routine::InterfaceDereference: t.interfaceDereference = nullptr; break;
        case Routine::DriverPassThrough: t.DriverPassThrough = nullptr; break;
        case Routine::GetParticipantProperties: t.GetParticipantProperties = nullptr; break;
        case Routine::GetDomainSet: t.GetDomainSet = nullptr; break;
        case Routine::GetTemperature: t.GetTemperature = nullptr; break;
        case Routine::GetTemperatureThresholds: t.GetTemperatureThresholds = nullptr; break;
        case Routine::SetTemperatureThresholds: t.SetTemperatureThresholds = nullptr; break;
        case Routine::GetScaleReading: t.GetScaleReading = nullptr; break;
        case Routine::GetPowerControlCapabilities: t.GetPowerControlCapabilities = nullptr; break;
        case Routine::GetPowerControlStatus: t.GetPowerControlStatus = nullptr; break;
        case Routine::SetPowerControl: t.SetPowerControl = nullptr; break;
        case Routine::GetPerformanceControlCapabilities: t.GetPerformanceControlCapabilities = nullptr; break;
        case Routine::GetPerformanceControlStatus: t.GetPerformanceControlStatus = nullptr; break;
        case Routine::GetPerformanceControlSet: t.GetPerformanceControlSet = nullptr; break;
        case Routine::SetPerformanceControl: t.SetPerformanceControl = nullptr; break;
        case Routine::GetActiveControlStatus: t.GetActiveControlStatus = nullptr; break;
        case Routine::GetActiveControlSet: t.GetActiveControlSet = nullptr; break;
        case Routine::SetActiveControl: t.SetActiveControl = nullptr; break;
        case Routine::GetUtilization: t.GetUtilization = nullptr; break;
        case Routine::GetCoreControlCapabilities: t.GetCoreControlCapabilities = nullptr; break;
        case Routine::GetCoreControlStatus: t.GetCoreControlStatus = nullptr; break;
        case Routine::SetCoreControl: t.SetCoreControl = nullptr; break;
        case Routine::GetConfigTdpCapabilities: t.GetConfigTdpCapabilities = nullptr; break;
        case Routine::GetConfigTdpStatus: t.GetConfigTdpStatus = nullptr; break;
        case Routine::GetConfigTdpControlSet: t.GetConfigTdpControlSet = nullptr; break;
        case Routine::SetConfigTdpControl: t.SetConfigTdpControl = nullptr; break;
        case Routine::GetDomainPriority: t.GetDomainPriority = nullptr; break;
        case Routine::GetSpecificInfo: t.GetSpecificInfo = nullptr; break;
        case Routine::SetSpecificInfo: t.SetSpecificInfo = nullptr; break;
        case Routine::GetParticipantText: t.GetParticipantText = nullptr; break;
        // These two have no slot in the table, so naming them in nullRoutines changes nothing.
        case Routine::QueryInterface:
        case Routine::Count: break;
        }
    }
}

// ---- query and the manager interface ---------------------------------------------------------

NTSTATUS ParticipantDriver::queryInterface(const GUID& type, uint16_t size, uint16_t version, void* out) {
    static_cast<void>(version);  // the caller checks the version the table carries
    return run(Routine::QueryInterface, 0, [&](CallRecord&) {
        if (!(type == GUID_PARTICIPANT_DRIVER_INTERFACE)) {
            return STATUS_NOINTERFACE;
        }
        if (size < sizeof(ParticipantDriverInterface) || out == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        if (NTSTATUS status = injected(Routine::QueryInterface, nullptr); status != STATUS_SUCCESS) {
            return status;
        }
        // The whole table is copied whatever interfaceSize says; that value only fills the table's
        // size field.
        std::memcpy(out, &table_, sizeof(table_));
        return STATUS_SUCCESS;
    });
}

void ParticipantDriver::setManagerInterface(const ManagerInterface& managerInterface) {
    std::lock_guard<DriverLock> lock(lock_);
    manager_ = managerInterface;
}

// Drops the stored copy without calling the manager. A driver that wants to give its reference
// back has to call dereferenceManager first, since afterwards there is no interface left to call
// through.
void ParticipantDriver::forgetManagerInterface() {
    std::lock_guard<DriverLock> lock(lock_);
    manager_.reset();
}

std::optional<ManagerInterface> ParticipantDriver::managerInterface() const {
    std::lock_guard<DriverLock> lock(lock_);
    return manager_;
}

// Works on a copy of the manager interface. The manager may call back into the driver's table
// while it handles the event, and those calls take the lock in run. Without an interface, or with
// a null notify routine, the answer is STATUS_UNSUCCESSFUL and nothing is sent.
NTSTATUS ParticipantDriver::notify(uint32_t event, uint32_t data, uint64_t argument) {
    const auto manager = managerInterface();  // the lock is not held across the call
    if (!manager || manager->notify == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return manager->notify(manager->context, event, data, argument);
}

// The stored interface stays in place after the call, so a second call would reach the manager
// again until forgetManagerInterface is used.
NTSTATUS ParticipantDriver::dereferenceManager() {
    const auto manager = managerInterface();
    if (!manager || manager->dereference == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return manager->dereference(manager->context);
}

// ---- records and mutators --------------------------------------------------------------------

std::vector<CallRecord> ParticipantDriver::calls() const {
    std::lock_guard<DriverLock> lock(lock_);
    return calls_;
}

// Switching off keeps the records made so far; clearCalls removes them and leaves the switch as it
// is.
void ParticipantDriver::setRecording(bool on) {
    std::lock_guard<DriverLock> lock(lock_);
    recording_ = on;
}

void ParticipantDriver::clearCalls() {
    std::lock_guard<DriverLock> lock(lock_);
    calls_.clear();
}

// Counts the records still held, failed calls included. Calls made while recording was off or
// before the last clearCalls are not in it.
size_t ParticipantDriver::count(Routine routine) const {
    std::lock_guard<DriverLock> lock(lock_);
    return static_cast<size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const CallRecord& c) { return c.routine == routine; }));
}

void ParticipantDriver::setObserver(std::function<void(const CallRecord&)> observer) {
    std::lock_guard<DriverLock> lock(lock_);
    // An empty function becomes a null pointer, which run tests before calling. A call already
    // past the lock may still reach the previous observer once after this returns.
    observer_ = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
}

ParticipantDescription ParticipantDriver::description() const {
    std::lock_guard<DriverLock> lock(lock_);
    return description_;
}

// The domain is given by its index in the description, not by its handle, and an index past the
// end is ignored. A domain that had no temperature has one from now on, so its getter stops
// answering STATUS_NOT_IMPLEMENTED.
void ParticipantDriver::setTemperature(uint32_t domain, uint32_t value) {
    std::lock_guard<DriverLock> lock(lock_);
    revision_.fetch_add(1, std::memory_order_release);
    if (domain < description_.domains.size()) {
        description_.domains[domain].temperature = value;
    }
}

// Stores the object directly, without the accepts check that a SetSpecificInfo call has to pass,
// and makes no call record.
void ParticipantDriver::setSpecificInfo(const std::string& name, std::vector<uint32_t> values) {
    std::lock_guard<DriverLock> lock(lock_);
    revision_.fetch_add(1, std::memory_order_release);
    description_.specificInfo[name] = std::move(values);
}

void ParticipantDriver::removeSpecificInfo(const std::string& name) {
    std::lock_guard<DriverLock> lock(lock_);
    revision_.fetch_add(1, std::memory_order_release);
    description_.specificInfo.erase(name);
}

// STATUS_SUCCESS removes the entry instead of storing it. For a domain this means falling back to
// the participant-wide failure, if there is one, so a domain cannot be exempted from that failure
// through this method.
void ParticipantDriver::setFailure(Routine routine, NTSTATUS status, std::optional<uint32_t> domain) {
    std::lock_guard<DriverLock> lock(lock_);
    revision_.fetch_add(1, std::memory_order_release);
    Failures* failures = &description_.fail;
    if (domain) {
        if (*domain >= description_.domains.size()) {
            return;
        }
        failures = &description_.domains[*domain].fail;
    }
    if (status == STATUS_SUCCESS) {
        failures->erase(routine);
    } else {
        (*failures)[routine] = status;
    }
}

// Size 0 removes the entry, and a domain then falls back to the participant-wide size. To exempt a
// domain from that size, give it a small one such as 1: the domain's own entry is found first, and
// 1 is below what its replies need anyway.
void ParticipantDriver::setNeeds(Routine routine, uint32_t size, std::optional<uint32_t> domain) {
    std::lock_guard<DriverLock> lock(lock_);
    revision_.fetch_add(1, std::memory_order_release);
    Needs* needs = &description_.needs;
    if (domain) {
        if (*domain >= description_.domains.size()) {
            return;
        }
        needs = &description_.domains[*domain].needs;
    }
    if (size == 0) {
        needs->erase(routine);
    } else {
        (*needs)[routine] = size;
    }
}

// ---- helpers ---------------------------------------------------------------------------------

DomainDescription* ParticipantDriver::domainFor(uint64_t handle, CallRecord& record) {
    for (size_t i = 0; i < description_.domains.size(); ++i) {
        auto& domain = description_.domains[i];
        if (domain.handle && *domain.handle == handle) {
            record.domain = static_cast<uint32_t>(i);
            return &domain;
        }
    }
    return nullptr;
}

// The domain's own entry wins over the participant-wide one. A null domain means a call for the
// whole participant, which looks only at the participant-wide entries.
NTSTATUS ParticipantDriver::injected(Routine routine, const DomainDescription* domain) const {
    if (domain != nullptr) {
        if (auto it = domain->fail.find(routine); it != domain->fail.end()) {
            return it->second;
        }
    }
    auto it = description_.fail.find(routine);
    return it != description_.fail.end() ? it->second : STATUS_SUCCESS;
}

// A domain's size replaces the participant-wide one; the larger of the two is not taken. With 64
// for the participant and 32 for the domain, the answer is 32.
uint32_t ParticipantDriver::needsOf(Routine routine, const DomainDescription* domain) const {
    if (domain != nullptr) {
        if (auto it = domain->needs.find(routine); it != domain->needs.end()) {
            return it->second;
        }
    }
    auto it = description_.needs.find(routine);
    return it != description_.needs.end() ? it->second : 0;
}

// ---- participant-wide routines ---------------------------------------------------------------

NTSTATUS ParticipantDriver::getProperties(PVOID buffer) {
    if (NTSTATUS status = injected(Routine::GetParticipantProperties, nullptr); status != STATUS_SUCCESS) {
        return status;
    }
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Value-initialized, so whatever is not filled in below goes out as zero: the ids of a raw
    // kind, the rest of a short hardware id and the end of the name.
    ParticipantProperties properties{};
    const Identity& identity = description_.identity;
    properties.identity.kind = identity.kind;
    if (identity.kind == kIdentityPci) {
        properties.identity.pci.vendorId = identity.vendorId;
        properties.identity.pci.deviceId = identity.deviceId;
        properties.identity.pci.classByte1 = identity.classByte1;
        properties.identity.pci.classByte2 = identity.classByte2;
    } else if (identity.kind == kIdentityAcpi) {
        // A hardware id that fills the field has no terminator, and a longer one is cut.
        const size_t n = std::min(identity.hardwareId.size(), sizeof(properties.identity.acpi.hardwareId));
        std::memcpy(properties.identity.acpi.hardwareId, identity.hardwareId.data(), n);
        properties.identity.acpi.uniqueId = identity.uniqueId;
    }
    properties.participantType = description_.type;
    // One character is held back so that the zero after the name survives as its terminator.
    const size_t n = std::min(description_.name.size(), std::size(properties.name) - 1);
    std::copy_n(description_.name.begin(), n, properties.name);

    Image image;
    image.putRecord(properties);
    return answerFixed(buffer, image, needsOf(Routine::GetParticipantProperties, nullptr));
}

NTSTATUS ParticipantDriver::getDomainSet(PVOID buffer) {
    if (NTSTATUS status = injected(Routine::GetDomainSet, nullptr); status != STATUS_SUCCESS) {
        return status;
    }
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto& domains = description_.domains;
    // The count may differ from the number of described domains. With two domains and a count of
    // 3, the third descriptor is all zeros; with a count of 1, only the first domain is reported,
    // though calls with the second one's handle still work.
    const uint32_t count = description_.domainCount.value_or(static_cast<uint32_t>(domains.size()));
    Image image;
    // The zero holds the place of the size word, which answerVariable fills in.
    image.put(0).put(count);
    for (uint32_t i = 0; i < count; ++i) {
        DomainDescriptor descriptor{};
        if (i < domains.size()) {
            const auto& d = domains[i];
            descriptor.handle = d.handle.value_or(1 + i);
            descriptor.domainType = d.type;
            descriptor.capabilities = d.capabilities;
            descriptor.activeControlOptions = d.fineGrained ? kActiveControlFineGrained : 0;
            descriptor.logicalProcessors = d.logicalProcessors;
        }
        image.putRecord(descriptor);
    }
    return answerVariable(buffer, image, needsOf(Routine::GetDomainSet, nullptr));
}

NTSTATUS ParticipantDriver::getText(uint32_t* size, PWSTR buffer) {
    if (NTSTATUS status = injected(Routine::GetParticipantText, nullptr); status != STATUS_SUCCESS) {
        return status;
    }
    if (size == nullptr || buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto& text = description_.text;
    // Sizes here are in bytes and include the terminator: a text of three characters needs (3 + 1)
    // * 2 = 8, an empty one 2.
    const uint32_t textBytes = sizeOf((text.size() + 1) * sizeof(WCHAR));
    // A needs size raises only the room demanded. With that 8-byte text and a needs size of 20, a
    // buffer of 8 is refused with 20 in the size, while a buffer of 20 succeeds and the size comes
    // back as 8.
    const uint32_t needed = std::max(textBytes, needsOf(Routine::GetParticipantText, nullptr));
    if (*size < needed) {
        *size = needed;
        return STATUS_BUFFER_OVERFLOW;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = u'\0';
    *size = textBytes;
    return STATUS_SUCCESS;
}

// ---- domain data -----------------------------------------------------------------------------

NTSTATUS ParticipantDriver::getDomainData(Routine routine, uint64_t handle, PVOID buffer, CallRecord& record) {
    DomainDescription* domain = domainFor(handle, record);
    if (domain == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NTSTATUS status = injected(routine, domain); status != STATUS_SUCCESS) {
        return status;
    }
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const DomainDescription& d = *domain;
    const uint32_t needs = needsOf(routine, domain);
    Image image;
    // Both helpers take the optional datum and a function that appends its value to the image, so
    // each case below only states its layout. An empty list that was given counts as present and
    // is answered with a count of 0.
    auto fixed = [&](const auto& datum, auto&& put) {
        if (!datum) {
            return STATUS_NOT_IMPLEMENTED;
        }
        put(*datum);
        return answerFixed(buffer, image, needs);
    };
    auto variable = [&](const auto& datum, auto&& put) {
        if (!datum) {
            return STATUS_NOT_IMPLEMENTED;
        }
        image.put(0);  // size word, filled in by the answer
        put(*datum);
        return answerVariable(buffer, image, needs);
    };
    auto word = [&](uint32_t value) { image.put(value); };
    auto pair = [&](const std::array<uint32_t, 2>& values) { image.put(values[0]).put(values[1]); };

    switch (routine) {
    case Routine::GetTemperature: return fixed(d.temperature, word);
    case Routine::GetScaleReading: return fixed(d.scale, word);
    case Routine::GetPerformanceControlCapabilities:
        return fixed(d.perfCaps, [&](const PerformanceControlCapabilities& caps) { image.putRecord(caps); });
    case Routine::GetPerformanceControlStatus: return fixed(d.perfStatus, word);
    case Routine::GetActiveControlStatus: return fixed(d.activeStatus, pair);
    case Routine::GetUtilization: return fixed(d.utilization, word);
    case Routine::GetCoreControlCapabilities: return fixed(d.coreCaps, pair);
    case Routine::GetCoreControlStatus: return fixed(d.coreStatus, pair);
    case Routine::GetConfigTdpCapabilities: return fixed(d.configTdpCaps, pair);
    case Routine::GetConfigTdpStatus: return fixed(d.configTdpStatus, word);
    case Routine::GetDomainPriority: return fixed(d.priority, word);

    case Routine::GetTemperatureThresholds:
        return variable(d.thresholds, [&](const std::vector<ThresholdEntry>& entries) {
            // The count is the third word here, after the size and a zero word, which is where
            // setDomainBuffer reads it in a thresholds request. The power replies have it as the
            // second word.
            image.put(0).put(sizeOf(entries.size()));
            for (const auto& e : entries) {
                image.putRecord(e);
            }
        });
    case Routine::GetPowerControlCapabilities:
        return variable(d.powerCaps, [&](const std::vector<PowerControlCapability>& entries) {
            image.put(sizeOf(entries.size()));
            for (const auto& e : entries) {
                image.putRecord(e);
            }
        });
    case Routine::GetPowerControlStatus:
        return variable(d.powerStatus, [&](const std::vector<PowerLimitEntry>& entries) {
            image.put(sizeOf(entries.size()));
            for (const auto& e : entries) {
                image.putRecord(e);
            }
        });
    case Routine::GetPerformanceControlSet:
        return variable(d.perfSet, [&](const std::vector<PerformanceState>& states) {
            image.put(sizeOf(states.size()));
            for (const auto& s : states) {
                PerformanceControlEntry entry{};
                entry.controlValue = s.value;
                entry.throttling = s.throttle;
                entry.frequencyMhz = s.mhz;
                image.putRecord(entry);
            }
        });
    case Routine::GetActiveControlSet:
        return variable(d.activeSet, [&](const std::vector<uint32_t>& values) {
            image.put(sizeOf(values.size()));
            for (uint32_t v : values) {
                ActiveControlEntry entry{};
                entry.controlValue = v;
                image.putRecord(entry);
            }
        });
    case Routine::GetConfigTdpControlSet:
        return variable(d.configTdpSet, [&](const ConfigTdpLevels& set) {
            // The count comes before the driver's header word, so the header is the third word of
            // the reply.
            image.put(sizeOf(set.levels.size())).put(set.header);
            for (uint32_t v : set.levels) {
                ConfigTdpEntry entry{};
                entry.controlValue = v;
                image.putRecord(entry);
            }
        });
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
}

// The request is decoded and recorded before the handle is looked up. A malformed request thus
// fails ahead of an unknown handle or an injected failure, and a well-formed one appears in the
// record even when it is refused.
NTSTATUS ParticipantDriver::setDomainBuffer(Routine routine, uint64_t handle, PVOID buffer, CallRecord& record) {
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Decode what the manager sent; the request must lie inside its own size word.
    std::vector<std::vector<uint32_t>> entries;
    if (routine == Routine::SetTemperatureThresholds) {
        const uint32_t size = read32(buffer, 0);
        // This test must come before the subtraction below, which is unsigned and would wrap to a
        // huge value for a size smaller than the header.
        if (size < sizeof(ThresholdSetHeader)) {
            return STATUS_INVALID_PARAMETER;
        }
        const uint32_t count = read32(buffer, 8);
        // Dividing the room by the entry size avoids multiplying a count from the caller, which
        // could overflow 32 bits and pass the test.
        if (count > (size - sizeof(ThresholdSetHeader)) / sizeof(ThresholdEntry)) {
            return STATUS_INVALID_PARAMETER;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const size_t at = sizeof(ThresholdSetHeader) + i * sizeof(ThresholdEntry);
            entries.push_back({read32(buffer, at), read32(buffer, at + 4)});
        }
        record.args = CallArgs::Thresholds;
    } else if (routine == Routine::SetPowerControl) {
        const uint32_t size = read32(buffer, 0);
        if (size < sizeof(VariableHeader)) {
            return STATUS_INVALID_PARAMETER;
        }
        const uint32_t count = read32(buffer, 4);
        if (count > (size - sizeof(VariableHeader)) / sizeof(PowerLimitEntry)) {
            return STATUS_INVALID_PARAMETER;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const size_t at = sizeof(VariableHeader) + i * sizeof(PowerLimitEntry);
            entries.push_back({read32(buffer, at), read32(buffer, at + 4), read32(buffer, at + 8)});
        }
        record.args = CallArgs::Power;
    } else {  // SetCoreControl: the 8-byte request
        record.active = read32(buffer, 0);
        record.mode = read32(buffer, 4);
        record.args = CallArgs::Core;
    }
    // Copied rather than moved, because the entries are still needed to update the domain.
    record.entries = entries;

    DomainDescription* domain = domainFor(handle, record);
    if (domain == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NTSTATUS status = injected(routine, domain); status != STATUS_SUCCESS) {
        return status;
    }
    // The new list replaces the old one entirely. A request with no entries leaves an empty list,
    // which the getter reports with a count of 0 rather than as a missing datum.
    if (routine == Routine::SetTemperatureThresholds) {
        std::vector<ThresholdEntry> thresholds;
        for (const auto& e : entries) {
            thresholds.push_back(ThresholdEntry{e[0], e[1]});
        }
        domain->thresholds = std::move(thresholds);
    } else if (routine == Routine::SetPowerControl) {
        // Limits are merged by index, not replaced. If indexes 0 and 1 are stored and the request
        // names 1 and 2, then 0 keeps its values, 1 is updated and 2 is appended. When a request
        // names an index twice, the later entry wins.
        auto& status = domain->powerStatus;
        if (!status) {
            status.emplace();
        }
        for (const auto& e : entries) {
            auto it = std::find_if(status->begin(), status->end(),
                                   [&](const PowerLimitEntry& s) { return s.limitIndex == e[0]; });
            if (it != status->end()) {
                it->limit = e[1];
                it->second = e[2];
            } else {
                status->push_back(PowerLimitEntry{e[0], e[1], e[2]});
            }
        }
    } else {
        domain->coreStatus = std::array<uint32_t, 2>{record.active, record.mode};
    }
    return STATUS_SUCCESS;
}

// The value is stored as sent and is not compared with the described control sets. The record gets
// it first, so refused calls show it too.
NTSTATUS ParticipantDriver::setDomainValue(Routine routine, uint64_t handle, uint32_t value, CallRecord& record) {
    record.args = CallArgs::Value;
    record.value = value;
    DomainDescription* domain = domainFor(handle, record);
    if (domain == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NTSTATUS status = injected(routine, domain); status != STATUS_SUCCESS) {
        return status;
    }
    switch (routine) {
    case Routine::SetPerformanceControl:
        domain->perfStatus = value;
        break;
    case Routine::SetActiveControl:
        // Only the first word follows the call. The second keeps its described value, or is 0 if
        // the domain had no active status until now.
        if (!domain->activeStatus) {
            domain->activeStatus = std::array<uint32_t, 2>{0, 0};
        }
        (*domain->activeStatus)[0] = value;
        break;
    default:  // SetConfigTdpControl
        domain->configTdpStatus = value;
        break;
    }
    return STATUS_SUCCESS;
}

// ---- specific info ---------------------------------------------------------------------------

NTSTATUS ParticipantDriver::getSpecificInfo(uint64_t handle, PVOID buffer, CallRecord& record) {
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const uint32_t size = read32(buffer, 0);
    if (size < sizeof(SpecificInfoHeader)) {
        return STATUS_INVALID_PARAMETER;
    }
    const uint32_t code = read32(buffer, 4);
    record.args = CallArgs::SpecificInfo;
    record.name = specificInfoText(code);

    const DomainDescription* domain = nullptr;
    if (handle != kWholeParticipantHandle) {
        domain = domainFor(handle, record);
        if (domain == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (NTSTATUS status = injected(Routine::GetSpecificInfo, domain); status != STATUS_SUCCESS) {
        return status;
    }
    // Checked before the name is looked up, so a small buffer gets the overflow status even for an
    // object that does not exist.
    if (const uint32_t needs = needsOf(Routine::GetSpecificInfo, domain); size < needs) {
        write32(buffer, 0, needs);
        return STATUS_BUFFER_OVERFLOW;
    }
    const auto& info = description_.specificInfo;
    // The request carries the name as a number while the description keeps it as text, so the
    // names are compared by their codes.
    auto it = std::find_if(info.begin(), info.end(), [&](const auto& e) { return specificInfoCode(e.first) == code; });
    std::vector<uint32_t> composed;
    const std::vector<uint32_t>* values = it != info.end() ? &it->second : nullptr;
    // Composed only when no "_AC" entry exists; an entry that is present but empty still counts
    // and is answered with zeros.
    if (values == nullptr && code == specificInfoCode("_AC")) {
        composed = activeTripPoints();
        values = composed.empty() ? nullptr : &composed;
    }
    if (values == nullptr) {
        return STATUS_NOT_FOUND;
    }
    // Values that do not fit are dropped and the call still succeeds. With 10 bytes after the
    // header there is room for two values, and the last 2 bytes are zeroed below.
    const size_t room = (size - sizeof(SpecificInfoHeader)) / sizeof(uint32_t);
    const size_t n = std::min(room, values->size());
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < n; ++i) {
        write32(buffer, sizeof(SpecificInfoHeader) + i * sizeof(uint32_t), (*values)[i]);
    }
    const size_t written = sizeof(SpecificInfoHeader) + n * sizeof(uint32_t);
    std::memset(bytes + written, 0, size - written);
    // Records the values actually returned, not the whole stored list.
    record.values.assign(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(n));
    return STATUS_SUCCESS;
}

// Takes the first value of each of the ten objects, in order. With only "_AC0" and "_AC2" given,
// the result is the first value of "_AC0", kNone, the first value of "_AC2" and seven more kNone.
// An object with an empty list counts as not given, and if none is given the result is empty,
// which the caller turns into STATUS_NOT_FOUND.
std::vector<uint32_t> ParticipantDriver::activeTripPoints() const {
    std::vector<uint32_t> values;
    bool any = false;
    for (char k = '0'; k <= '9'; ++k) {
        const std::string name = std::string("_AC") + k;
        auto it = description_.specificInfo.find(name);
        const bool present = it != description_.specificInfo.end() && !it->second.empty();
        values.push_back(present ? it->second[0] : kNone);
        any = any || present;
    }
    return any ? values : std::vector<uint32_t>{};
}

NTSTATUS ParticipantDriver::setSpecificInfo(uint64_t handle, PVOID buffer, CallRecord& record) {
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const uint32_t size = read32(buffer, 0);
    if (size < sizeof(SpecificInfoHeader)) {
        return STATUS_INVALID_PARAMETER;
    }
    const uint32_t code = read32(buffer, 4);
    record.args = CallArgs::SpecificInfo;
    record.name = specificInfoText(code);
    // Bytes left over after the last whole word are ignored. A request of just the header has no
    // values and, if its name is accepted, stores an empty list.
    const size_t count = (size - sizeof(SpecificInfoHeader)) / sizeof(uint32_t);
    for (size_t i = 0; i < count; ++i) {
        record.values.push_back(read32(buffer, sizeof(SpecificInfoHeader) + i * sizeof(uint32_t)));
    }

    const DomainDescription* domain = nullptr;
    if (handle != kWholeParticipantHandle) {
        domain = domainFor(handle, record);
        if (domain == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (NTSTATUS status = injected(Routine::SetSpecificInfo, domain); status != STATUS_SUCCESS) {
        return status;
    }
    // The name must be in accepts even if the object already exists, so an object can be readable
    // without being writable.
    const auto& accepts = description_.accepts;
    auto accepted = std::find_if(accepts.begin(), accepts.end(),
                                 [&](const std::string& name) { return specificInfoCode(name) == code; });
    if (accepted == accepts.end()) {
        return STATUS_NOT_SUPPORTED;
    }
    auto& info = description_.specificInfo;
    // An existing entry is updated under its own key; otherwise the accepted spelling of the name
    // becomes the new key. Later GetSpecificInfo calls then return the new values, for any handle.
    auto it = std::find_if(info.begin(), info.end(), [&](const auto& e) { return specificInfoCode(e.first) == code; });
    if (it != info.end()) {
        it->second = record.values;
    } else {
        info[*accepted] = record.values;
    }
    return STATUS_SUCCESS;
}

}  // namespace sim
