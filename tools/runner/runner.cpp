#include "tools/runner/runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "driver/device_context.h"
#include "driver/driver_entry.h"
#include "driver/ioctl.h"
#include "driver/wmi.h"
#include "driver/work_item_handlers.h"
#include "os/ntstatus.h"
#include "os/pool_tracker.h"
#include "participants/participant_registry.h"
#include "policies/critical/critical_policy.h"
#include "policies/framework/policy_manager.h"
#include "sim/participant_bus.h"
#include "sim/participant_driver.h"
#include "tools/runner/decode.h"
#include "tools/runner/findings.h"
#include "tools/runner/load_cause.h"
#include "tools/runner/sample_line.h"
#include "tools/runner/trace_format.h"
#include "tools/scenario/json_text.h"

namespace plyra::tools {

namespace {

// Joules as whole millijoules, rounded to the nearest.
uint64_t Millijoules(double joules) { return static_cast<uint64_t>(std::llround(std::max(0.0, joules) * 1000)); }

// Why a built-in policy did not load, in words, with the status of the step that failed.
std::string LoadRuleText(const PolicyLoadOutcome& outcome) {
    const std::string status = StatusJson(outcome.status);
    switch (outcome.rule) {
    case PolicyLoadRule::Loaded:
        return {};
    case PolicyLoadRule::NotTried:
        return "its load item could not run: " + status;
    case PolicyLoadRule::NoFreeSlot:
        return "every policy slot is taken";
    case PolicyLoadRule::NoPolicyObject:
        return "its policy object could not be allocated: " + status;
    case PolicyLoadRule::TableRefused:
        return "its interface table was refused: " + status;
    case PolicyLoadRule::LoadPolicyZero:
        return "LoadPolicy is 0";
    case PolicyLoadRule::NotListed:
        return "not in the firmware's list";
    case PolicyLoadRule::CreateFailed:
        return "Create failed: " + status;
    case PolicyLoadRule::NameRefused:
        return "its name was refused: " + status;
    case PolicyLoadRule::WmiInstanceFailed:
        return "its WMI instance could not be created: " + status;
    }
    return "rule " + std::to_string(static_cast<uint32_t>(outcome.rule)) + ": " + status;
}

// A built-in policy's GUID and name, from its own table-filling routine.
std::pair<std::string, std::string> PolicyIdentity(PFN_POLICY_FILL_TABLE routine) {
    PolicyInterfaceTable table{};
    table.size = kPolicyInterfaceTableSize;
    table.version = kPolicyTableVersion;
    if (!NT_SUCCESS(routine(&table)) || table.GetGuid == nullptr || table.GetName == nullptr) {
        return {"", ""};
    }
    GUID guid{};
    WCHAR name[kPolicyNameBufferBytes / sizeof(WCHAR) + 1] = {};
    static_cast<void>(table.GetGuid(&guid));
    static_cast<void>(table.GetName(kPolicyNameBufferBytes, name));
    return {GuidText(guid), Utf8(std::u16string(name))};
}

// The steps whose line carries the status their call returned.
bool ReturnsStatus(const StepAction& action) {
    return std::holds_alternative<step::Boot>(action) || std::holds_alternative<step::Arrive>(action) ||
           std::holds_alternative<step::Dereference>(action) ||
           std::holds_alternative<step::QueryManagerInterface>(action) ||
           std::holds_alternative<step::Notify>(action) || std::holds_alternative<step::D0Exit>(action) ||
           std::holds_alternative<step::D0Entry>(action) || std::holds_alternative<step::Release>(action);
}

std::string EventName(uint32_t event) {
    return event <= ParticipantEvent::Max ? kParticipantEventTypeNames[event] : std::to_string(event);
}

class Runner {
public:
    Runner(const Scenario& scenario, StepStream& steps, Trace& trace, const RunOptions& options)
        : scenario_(scenario), steps_(steps), trace_(trace), options_(options) {}

    RunResult run() {
        build();
        for (size_t i = 0; const Step* next = steps_.next(); ++i) {
            const Step& step = *next;
            currentStep_ = step.key;
            TraceFields fields = trace_.fields();
            fields.key("index").value(i).key("step").value(step.key);
            // A step that returns a status has its line reserved and filled when it returns; any
            // other step's line is written at once, so that what a long step causes (the samples
            // of an hour's run) streams instead of waiting behind it.
            const bool returnsStatus = ReturnsStatus(step.action);
            const size_t line = returnsStatus ? trace_.reserve("step") : SIZE_MAX;
            if (!returnsStatus) {
                trace_.add("step", fields);
            }
            status_.reset();
            std::visit([this](const auto& action) { execute(action); }, step.action);
            machine_->settle();
            noteTemperatures();
            checkFindings();
            if (returnsStatus) {
                if (status_) {
                    fields.key("status").value(StatusJson(*status_));
                }
                trace_.fill(line, fields);
            }
            if (trace_.failed()) {
                break;  // nobody would see the rest
            }
        }
        if (loaded_) {
            // The scenario left the driver loaded: take it down without tracing, and still check.
            trace_.mute();
            release();
            trace_.unmute();
        }
        if (!trace_.failed()) {
            trace_.add("summary", summary());
        }
        trace_.flush();
        RunResult result;
        result.allocations = machine_->pool().allocationCount();
        result.injectedFailures = machine_->pool().injectedFailures();
        for (const os::InjectableRoutineEntry& entry : os::kInjectableRoutines) {
            result.routineCalls[static_cast<size_t>(entry.routine)] = machine_->routineCalls(entry.routine);
        }
        result.leakReport = leakReport_;
        result.failAllocationLost = failAllocationLost_;
        result.traceFailed = trace_.failed();
        result.findings = findings_->count();
        machine_->setNamedEventObserver(nullptr);
        machine_->acpi().setObserver(nullptr);
        machine_.reset();
        return result;
    }

private:
    void build() {
        for (const ParticipantEntry& entry : scenario_.participants) {
            drivers_.push_back(std::make_unique<sim::ParticipantDriver>(entry.description));
            // The trace hears of every call through the observer; keeping them too would make
            // memory grow with the length of the run.
            drivers_.back()->setRecording(false);
        }
        if (scenario_.thermal) {
            buildPlant();
        }
        machine_ = std::make_unique<os::Machine>(scenario_.machine);
        os::Machine& machine = *machine_;
        trace_.setClock([&machine] { return machine.millisecondsSinceBoot(); });
        machine.setFaultHandler([this](const std::string& message) {
            // The driver misused the platform: nothing after this is meaningful. What the trace
            // holds is written first, the lines reserved for calls still in progress as they stand.
            trace_.completePending();
            trace_.add("error", Json{{"message", "machine fault: " + message}});
            trace_.flush();
            std::fflush(stdout);
            std::fprintf(stderr, "plyra: machine fault: %s\n", message.c_str());
            if (options_.onFault) {
                options_.onFault(message);
            }
            std::_Exit(1);
        });
        if (options_.failAllocation) {
            machine.pool().failNthAllocation(*options_.failAllocation);
        }
        if (options_.failRoutineCall && options_.failRoutineCall->call != 0) {
            machine.failRoutine(options_.failRoutineCall->routine, options_.failRoutineCall->status, 1,
                                options_.failRoutineCall->call - 1);
        }
        findings_ = std::make_unique<Findings>(scenario_, [this](const Finding& finding) {
            trace_.add("finding", finding.fields(trace_.fields()));
        });
        applyFirmware(scenario_.firmware);
        applyRegistry(scenario_.registry);
        noteTemperatures();
        checkFindings();
        const bool acpi = scenario_.trace.acpi;
        machine.acpi().setObserver([this, acpi](const std::string& method, NTSTATUS status) {
            if (acpi) {
                trace_.add("acpi", Json{{"method", method}, {"status", StatusJson(status)}});
            }
            noteCreateEvaluation(method, status);
        });
        machine.setNamedEventObserver([this](const std::u16string& name) {
            {
                std::lock_guard lock(summaryMutex_);
                ++eventCounts_[Utf8(name)];
            }
            TraceFields fields = trace_.fields();
            fields.key("name").value(Utf8(name));
            trace_.add("event", fields);
            criticalEvent(name);
        });
        const bool reads = scenario_.trace.reads;
        for (size_t i = 0; i < drivers_.size(); ++i) {
            const std::string id = scenario_.participants[i].id;
            drivers_[i]->setObserver([this, id, reads](const sim::CallRecord& record) {
                {
                    std::lock_guard lock(summaryMutex_);
                    ++callCounts_[static_cast<uint32_t>(record.routine)];
                }
                if (!reads && !TracedByDefault(record.routine)) {
                    return;
                }
                TraceFields fields = trace_.fields();
                fields.key("participant").value(id).key("domain");
                if (record.domain) {
                    fields.value(*record.domain);
                } else {
                    fields.value(nullptr);
                }
                fields.key("routine").value(sim::routineName(record.routine)).key("args");
                WriteCallArguments(fields, record);
                fields.key("status").value(StatusJson(record.status)).key("cause");
                writeCause(fields);
                trace_.add("call", fields);
            });
        }
    }

    // What the call being made on this thread is for: the work item the thread runs and, when the
    // manager is inside a policy, that policy; a call outside any item (a WMI query) names the
    // scenario's step.
    // Written as the value of the "cause" member.
    void writeCause(TraceFields& fields) const {
        fields.beginObject();
        const WorkItem* item = PlyraRunningWorkItem();
        if (item == nullptr) {
            fields.key("item").value(nullptr).key("step").value(currentStep_).endObject();
            return;
        }
        fields.key("item").value(WorkItemTypeName(item->type));
        if (item->type == WITParticipantNotification) {
            fields.key("event").value(EventName(item->subtype));
        }
        DEVICE_EXTENSION* context = item->deviceContext;
        const char* entryPoint = nullptr;
        const uint32_t slot =
            context != nullptr ? PolicyManagerRunningPolicy(context->policyManager, &entryPoint) : kNone;
        if (slot < kPolicySlotCount) {
            auto name = policyNames_.find(slot);
            fields.key("policy")
                .beginObject()
                .key("slot")
                .value(slot)
                .key("name")
                .value(name != policyNames_.end() ? std::string_view(name->second) : std::string_view())
                .key("entry")
                .value(entryPoint != nullptr ? entryPoint : "")
                .endObject();
        }
        fields.endObject();
    }

    // The closed loop's thermal model over the participant drivers; it sets the bound domains'
    // temperatures before anything runs.
    void buildPlant() {
        std::vector<sim::ParticipantDriver*> drivers;
        for (const auto& driver : drivers_) {
            drivers.push_back(driver.get());
        }
        const sim::PlantDescription& description = scenario_.thermal->plant;
        if (std::string problem = sim::ThermalPlant::Check(description, drivers); !problem.empty()) {
            // The loader checks everything the plant does; a scenario built otherwise can still be wrong.
            trace_.add("error", Json{{"message", "thermal: " + problem}, {"path", "$.thermal"}});
            trace_.flush();
            std::fflush(stdout);
            std::_Exit(2);
        }
        plant_ = std::make_unique<sim::ThermalPlant>(description, drivers);
        sampleLine_.emplace(scenario_);
    }

    void applyFirmware(const std::vector<FirmwareChange>& changes) {
        for (const FirmwareChange& change : changes) {
            if (change.value) {
                machine_->acpi().set(change.name, *change.value);
                firmware_.insert_or_assign(change.name, *change.value);
            } else {
                machine_->acpi().remove(change.name);
                firmware_.erase(change.name);
            }
        }
        findings_->firmware(firmware_, machine_->millisecondsSinceBoot());
    }

    void applyRegistry(const std::vector<RegistryChange>& changes) {
        for (const RegistryChange& change : changes) {
            if (change.value) {
                machine_->registry().setValue(change.subkey, change.name, *change.value);
            } else {
                machine_->registry().removeValue(change.subkey, change.name);
            }
        }
    }

    sim::ParticipantDriver& driver(size_t index) { return *drivers_[index]; }
    const std::string& id(size_t index) const { return scenario_.participants[index].id; }

    // The participant calls Notify; the line is reserved first so that what the call causes
    // follows it.
    NTSTATUS notify(size_t participant, uint32_t event, uint32_t data, uint64_t argument) {
        const size_t line = trace_.reserve("notify");
        // What is wrong, when the report is bound to be refused, is found before it is made.
        const std::string why = refusal(participant, event);
        NTSTATUS status = driver(participant).notify(event, data, argument);
        TraceFields fields = trace_.fields();
        fields.key("participant").value(id(participant)).key("event").value(EventName(event)).key("data").value(data);
        fields.key("status").value(StatusJson(status));
        if (!NT_SUCCESS(status) && !why.empty()) {
            fields.key("why").value(why);
        }
        trace_.fill(line, fields);
        return status;
    }

    // Why the manager would refuse this participant's report of this event, in words; empty when
    // nothing stands in its way.
    std::string refusal(size_t participant, uint32_t event) {
        if (!driver(participant).managerInterface()) {
            return "the participant holds no manager interface: it has not arrived (or queried the manager "
                   "interface) since the driver was loaded, or it dereferenced it";
        }
        if (event < ParticipantEvent::ParticipantAvailabilityChanged ||
            event > ParticipantEvent::ParticipantSpecificInfoChanged) {
            return "the manager takes the participant events 1 (ParticipantAvailabilityChanged) to 12 "
                   "(ParticipantSpecificInfoChanged), not " + std::to_string(event);
        }
        DEVICE_EXTENSION* context = machine_->device() != nullptr ? GetDeviceContext(machine_->device()) : nullptr;
        if (context == nullptr || context->participantRegistry == nullptr) {
            return "the manager is not running (its hardware is not prepared)";
        }
        const std::u16string& link = driver(participant).link();
        UNICODE_STRING name{static_cast<USHORT>(link.size() * sizeof(char16_t)),
                            static_cast<USHORT>(link.size() * sizeof(char16_t)), const_cast<char16_t*>(link.data())};
        ::Participant* registered = ParticipantRegistryGetByName(context->participantRegistry, &name);
        if (registered == nullptr) {
            return "the participant is not in the manager's registry: it left (its last dereference or its "
                   "interface's removal) and has not arrived again";
        }
        if (ParticipantRegistryGetHandle(context->participantRegistry, registered) !=
            driver(participant).managerInterface()->context) {
            return "the participant's handle is one the manager gave it before it left: it arrived again and "
                   "has not queried the manager interface since";
        }
        return {};
    }

    void execute(const step::Boot& boot) {
        os::Machine& machine = *machine_;
        beginBoot();
        NTSTATUS status = machine.loadDriver(DriverEntry);
        loaded_ = NT_SUCCESS(status);
        if (loaded_) {
            status = machine.addDevice();
        }
        if (NT_SUCCESS(status) && machine.device() != nullptr) {
            status = machine.prepareHardware();
            if (NT_SUCCESS(status) && boot.d0) {
                status = machine.enterD0();
            }
        }
        machine.settle();
        status_ = status;

        Json policies = Json::array();
        if (machine.device() != nullptr) {
            DEVICE_EXTENSION* context = GetDeviceContext(machine.device());
            PolicyManager* manager = context != nullptr ? context->policyManager : nullptr;
            for (uint32_t slot = 0; manager != nullptr && slot < kPolicySlotCount; ++slot) {
                Policy* policy = PolicyManagerPolicyByHandle(manager, slot);
                if (policy == nullptr) {
                    continue;
                }
                WCHAR name[kPolicyNameBufferBytes / sizeof(WCHAR) + 1] = {};
                PolicyGetName(policy, kPolicyNameBufferBytes, name);
                policies.push_back(Json{{"slot", slot}, {"name", Utf8(std::u16string(name))}});
                policyNames_[slot] = Utf8(std::u16string(name));
            }
        }
        trace_.add("loaded", Json{{"policies", policies},
                                  {"device", machine.device() != nullptr},
                                  {"status", StatusJson(status)},
                                  {"built_in", BuiltInPolicies(status)}});
        unloadedPolicyFindings(status);
    }

    // Every built-in policy of the factory table, in load order: its slot when it loaded, otherwise
    // the rule that kept it out and the status of the step that failed.
    Json BuiltInPolicies(NTSTATUS bootStatus) {
        DEVICE_EXTENSION* context = machine_->device() != nullptr ? GetDeviceContext(machine_->device()) : nullptr;
        PolicyManager* manager = context != nullptr ? context->policyManager : nullptr;
        Json policies = Json::array();
        const PFN_POLICY_FILL_TABLE* factory = PlyraPolicyFactory();
        for (size_t i = 0; factory != nullptr && factory[i] != nullptr && i < kPolicySlotCount; ++i) {
            const auto [guid, name] = PolicyIdentity(factory[i]);
            Json entry{{"name", name}, {"guid", guid}, {"slot", nullptr}};
            PolicyLoadOutcome outcome{};
            if (manager == nullptr) {
                entry["why"] = machine_->device() == nullptr ? "the driver created no device"
                                                             : "the manager did not start";
                entry["status"] = StatusJson(NT_SUCCESS(bootStatus) ? STATUS_UNSUCCESSFUL : bootStatus);
            } else if (!PolicyManagerLoadOutcome(manager, factory[i], &outcome)) {
                entry["why"] = "never tried";
                entry["status"] = StatusJson(STATUS_UNSUCCESSFUL);
            } else if (outcome.rule == PolicyLoadRule::Loaded) {
                entry["slot"] = outcome.slot;
            } else {
                entry["why"] = LoadRuleText(outcome);
                entry["status"] = StatusJson(outcome.status);
            }
            policies.push_back(entry);
        }
        return policies;
    }

    void execute(const step::Arrive& arrive) {
        // The three steps of a driver that starts, each given time to settle so that the trace
        // does not depend on the threads' timing.
        sim::ParticipantDriver& participant = driver(arrive.participant);
        sim::PlugIn(*machine_, participant);
        machine_->settle();
        NTSTATUS status = sim::QueryManagerInterface(*machine_, participant);
        machine_->settle();
        if (NT_SUCCESS(status)) {
            status = notify(arrive.participant, ParticipantEvent::ParticipantAvailabilityChanged, kParticipantAvailable,
                            0);
        }
        status_ = status;
    }

    void execute(const step::InterfaceArrival& arrival) { sim::PlugIn(*machine_, driver(arrival.participant)); }

    void execute(const step::InterfaceRemoval& removal) { sim::Unplug(*machine_, driver(removal.participant)); }

    void execute(const step::Dereference& dereference) {
        status_ = driver(dereference.participant).dereferenceManager();
    }

    void execute(const step::QueryManagerInterface& query) {
        status_ = sim::QueryManagerInterface(*machine_, driver(query.participant), query.version, query.size);
    }

    void execute(const step::Notify& step) {
        status_ = notify(step.participant, step.event, step.data, step.argument);
    }

    void execute(const step::Set& set) { driver(set.participant).update([&](auto& description) {
        set.apply(description);
        return 0;
    }); }

    void execute(const step::Advance& advance) { machine_->advance(advance.milliseconds); }

    void execute(const step::AcpiNotify& notify) { machine_->acpiNotify(notify.code); }

    void execute(const step::Firmware& firmware) { applyFirmware(firmware.changes); }

    void execute(const step::Registry& registry) { applyRegistry(registry.changes); }

    void execute(const step::Ioctl& ioctl) {
        const size_t line = trace_.reserve("ioctl");
        auto result = machine_->deviceIoControl(GUID_PLYRA_USER_INTERFACE_CLASS, ioctl.code, ioctl.input,
                                                ioctl.outputSize, ioctl.privileges);
        const size_t shown = std::min<size_t>(result.bytes, result.output.size());
        trace_.fill(line, Json{{"code", HexNumber(ioctl.code)},
                               {"status", StatusJson(result.status)},
                               {"bytes", result.bytes},
                               {"output", HexText(result.output.data(), shown)}});
        if (NT_SUCCESS(result.status) && (ioctl.code == IOCTL_PLYRA_CRITICAL_SERVICE_STARTED ||
                                          ioctl.code == IOCTL_PLYRA_CRITICAL_SERVICE_STOPPED)) {
            findings_->criticalService(ioctl.code == IOCTL_PLYRA_CRITICAL_SERVICE_STARTED);
        }
    }

    void execute(const step::Wmi& wmi) {
        const GUID& guid = wmi.participantClass ? GUID_WMI_PARTICIPANT_CLASS : GUID_WMI_POLICY_CLASS;
        const char* className = wmi.participantClass ? "Vexlo_PLYRA_Participant" : "Vexlo_PLYRA_Policy";
        for (const auto& result : machine_->wmiQuery(guid)) {
            Json fields{{"class", className}, {"instance", Utf8(result.instanceName)}, {"status", StatusJson(result.status)}};
            if (NT_SUCCESS(result.status)) {
                Json decoded =
                    wmi.participantClass ? DecodeParticipantBlock(result.data) : DecodePolicyBlock(result.data);
                for (const auto& [key, value] : decoded.items()) {
                    fields[key] = value;
                }
            }
            trace_.add("wmi", fields);
        }
    }

    void execute(const step::PowerSource& source) { machine_->postPowerSource(source.ac); }

    void execute(const step::PowerSetting& setting) {
        machine_->postPowerSetting(setting.guid, setting.value);
    }

    void execute(const step::Pool& pool) {
        os::PoolTracker& tracker = machine_->pool();
        if (pool.clear) {
            tracker.clearFailures();
        }
        if (pool.failTag) {
            tracker.failTag(*pool.failTag);
        }
        if (pool.failNth) {
            tracker.failNthAllocation(*pool.failNth);
            if (options_.failAllocation && tracker.allocationCount() < *options_.failAllocation) {
                // The pool holds one n-th failure at a time: the run's own is now lost.
                failAllocationLost_ = true;
            }
        } else if (pool.clear && options_.failAllocation && !failAllocationLost_ &&
                   tracker.allocationCount() < *options_.failAllocation) {
            // The step withdrew the failure the run injects too: it stays armed for the same
            // allocation, so that the scenario's own steps do not narrow the sweep.
            tracker.failNthAllocation(*options_.failAllocation - tracker.allocationCount());
        }
    }

    void execute(const step::FailRoutine& fail) {
        machine_->failRoutine(fail.routine, fail.status, static_cast<int>(fail.count));
    }

    void execute(const step::Workload& workload) {
        plant_->setWorkload(workload.domain, sim::Workload(machine_->millisecondsSinceBoot(), workload.segments));
    }

    // The closed loop, one model step at a time: virtual time passes (the manager's timers fire
    // on their due time), the model integrates the step with the controls in force and publishes
    // the temperatures, and every participant whose armed threshold was crossed reports it,
    // settled before the next step. Samples at the run's start (unless one was just taken) and
    // every sampling period after.
    void execute(const step::Run& run) {
        const uint64_t stepMs = plant_->stepMilliseconds();
        const uint64_t start = machine_->millisecondsSinceBoot();
        // A trip point reached in the run waits one sampling period for its event.
        findings_->window(run.sampleMilliseconds != 0 ? run.sampleMilliseconds : kDefaultFindingWindowMs);
        powerPlant();
        if (run.sampleMilliseconds != 0 && lastSample_ != start) {
            sample();
        }
        for (uint64_t elapsed = stepMs; elapsed <= run.milliseconds; elapsed += stepMs) {
            machine_->advance(stepMs);
            for (size_t participant : plant_->step(machine_->millisecondsSinceBoot())) {
                // Only a driver that holds the manager interface of a loaded driver can report.
                if (loaded_ && driver(participant).managerInterface()) {
                    notify(participant, ParticipantEvent::TempThresholdCrossed, 0, 0);
                    machine_->settle();
                }
            }
            // Every model step's temperatures count, not only the sampled ones.
            noteTemperatures(false);
            checkFindings();
            powerPlant();
            if (run.sampleMilliseconds != 0 && elapsed % run.sampleMilliseconds == 0) {
                sample();
            }
        }
        findings_->window(kDefaultFindingWindowMs);
    }

    void sample() {
        // The sample and its fields are written over those of the last one, keeping their room.
        if (!sampleFields_) {
            sampleFields_ = trace_.fields();
        } else {
            sampleFields_->clear();
        }
        plant_->sample(sampled_);
        sampleLine_->write(sampled_, *sampleFields_);
        trace_.add("sample", *sampleFields_);
        lastSample_ = machine_->millisecondsSinceBoot();
        if (options_.onSample) {
            options_.onSample(*lastSample_);
        }
    }

    void execute(const step::D0Exit&) { status_ = machine_->exitD0(); }

    void execute(const step::D0Entry&) { status_ = machine_->enterD0(); }

    void execute(const step::Release&) {
        status_ = release();
        trace_.add("leaks", left_);
    }

    // What the release just done left behind: pool allocations by tag, and the rest of the Machine's
    // leak check (threads, keys, registrations, references).
    Json leftBehind() const {
        Json allocations = Json::array();
        for (const os::PoolLeak& leak : machine_->leaks()) {
            allocations.push_back(Json{{"tag", leak.tag}, {"count", leak.count}, {"bytes", leak.bytes}});
        }
        Json other = Json::array();
        std::istringstream report(lastReport_);
        for (std::string line; std::getline(report, line);) {
            if (line.rfind("tag \"", 0) != 0) {
                other.push_back(line);
            }
        }
        return Json{{"allocations", allocations}, {"other", other}};
    }

    // The highest temperature each participant's domains have had, as the scenario and the model
    // set them, after every step and every model step; the findings hear each participant's
    // temperature and, after a step (described), its description. A driver whose description has
    // not changed since it was last looked at is passed by.
    void noteTemperatures(bool described = true) {
        highest_.resize(drivers_.size());
        notedRevisions_.resize(drivers_.size(), UINT64_MAX);
        const uint64_t now = machine_->millisecondsSinceBoot();
        for (size_t i = 0; i < drivers_.size(); ++i) {
            if (drivers_[i]->revision() == notedRevisions_[i]) {
                continue;
            }
            drivers_[i]->read([&](const sim::ParticipantDescription& description, uint64_t revision) {
                notedRevisions_[i] = revision;
                std::optional<uint32_t> current;
                for (const sim::DomainDescription& domain : description.domains) {
                    if (domain.temperature && *domain.temperature != kNone && *domain.temperature != 0 &&
                        (!current || *domain.temperature > *current)) {
                        current = *domain.temperature;
                    }
                }
                if (current && (!highest_[i] || *current > *highest_[i])) {
                    highest_[i] = current;
                }
                findings_->temperature(i, current);
                if (described) {
                    findings_->described(i, description, now);
                }
                return 0;
            });
        }
    }

    // The run at a glance: events signalled, each participant's highest temperature and trip
    // points, the calls per routine, what the last release left allocated.
    Json summary() {
        std::lock_guard lock(summaryMutex_);
        Json events = Json::array();
        for (const auto& [name, count] : eventCounts_) {
            events.push_back(Json{{"name", name}, {"count", count}});
        }
        Json participants = Json::array();
        for (size_t i = 0; i < drivers_.size(); ++i) {
            Json trips = Json::object();
            drivers_[i]->update([&](const sim::ParticipantDescription& description) {
                for (const auto& [name, values] : description.specificInfo) {
                    if (name == "_CRT" || name == "_HOT" || name == "_PSV" || name.rfind("_AC", 0) == 0) {
                        trips[name] = values.size() == 1 ? Json(values[0]) : Json(values);
                    }
                }
                return 0;
            });
            participants.push_back(Json{{"participant", id(i)},
                                        {"highest", i < highest_.size() && highest_[i] ? Json(*highest_[i]) : Json()},
                                        {"trip_points", trips}});
        }
        Json calls = Json::array();
        for (const auto& [routine, count] : callCounts_) {
            calls.push_back(Json{{"routine", sim::routineName(static_cast<sim::Routine>(routine))}, {"count", count}});
        }
        Json summary{{"events", events}, {"participants", participants}, {"calls", calls}, {"left", left_}};
        if (scenario_.criticalService) {
            summary["platform"] = platformSummary();
        }
        if (findings_->count() != 0) {
            summary["findings"] = findings_->summary();
        }
        if (plant_) {
            // What the closed loop drew and delivered, in mJ (the plant counts joules).
            const sim::PlantTotals& totals = plant_->totals();
            summary["energy"] = Millijoules(totals.energy);
            summary["work_asked"] = Millijoules(totals.workAsked);
            summary["work_delivered"] = Millijoules(totals.workDelivered);
        }
        return summary;
    }

    // Release hardware, device cleanup, driver cleanup, then the leak check.
    NTSTATUS release() {
        os::Machine& machine = *machine_;
        if (options_.beforeRelease) {
            options_.beforeRelease(machine);
        }
        NTSTATUS status = machine.releaseHardware();
        machine.removeDevice();
        machine.unloadDriver();
        machine.settle();
        loaded_ = false;
        // The manager the participants got their interface from is gone.
        for (auto& participant : drivers_) {
            participant->forgetManagerInterface();
        }
        lastReport_ = machine.leakReport();
        leakReport_ += lastReport_;
        left_ = leftBehind();
        return status;
    }

    const Scenario& scenario_;
    StepStream& steps_;
    Trace& trace_;
    const RunOptions& options_;
    // The participant drivers outlive the Machine: the driver may call them until it is gone.
    std::vector<std::unique_ptr<sim::ParticipantDriver>> drivers_;
    std::unique_ptr<os::Machine> machine_;
    std::unique_ptr<sim::ThermalPlant> plant_;
    std::optional<SampleLine> sampleLine_;  // with the plant
    sim::PlantSample sampled_;                 // the last sample taken
    std::optional<TraceFields> sampleFields_;  // the last sample line's fields
    std::optional<uint64_t> lastSample_;
    bool loaded_ = false;
    std::optional<NTSTATUS> status_;
    std::string lastReport_;
    std::string leakReport_;
    bool failAllocationLost_ = false;
    std::string currentStep_;
    // The summary's counts; observers add to them from the driver's threads.
    std::mutex summaryMutex_;
    std::map<std::string, uint64_t> eventCounts_;
    std::map<uint32_t, uint64_t> callCounts_;  // by routine
    std::vector<std::optional<uint32_t>> highest_;
    std::vector<uint64_t> notedRevisions_;  // per driver, the revision highest_ was last brought up to
    Json left_ = Json{{"allocations", Json::array()}, {"other", Json::array()}};
    std::map<uint32_t, std::string> policyNames_;  // by slot, as the last boot loaded them

    // ---- findings and the critical service ----------------------------------------------------

    void checkFindings() {
        findings_->check(machine_->millisecondsSinceBoot(), [this](size_t participant) { return throttled(participant); });
    }

    // Whether the manager's controls hold the participant below full performance now (read again
    // only when its description changed).
    bool throttled(size_t participant) {
        throttledCache_.resize(drivers_.size(), {UINT64_MAX, false});
        auto& cached = throttledCache_[participant];
        if (drivers_[participant]->revision() != cached.first) {
            drivers_[participant]->read([&cached](const sim::ParticipantDescription& description, uint64_t now) {
                cached.first = now;
                cached.second = Throttled(description);
                return 0;
            });
        }
        return cached.second;
    }

    // A firmware evaluation: kept when a policy's Create made it (its load item names the policy's
    // table-filling routine), for the cause of a load that failed.
    void noteCreateEvaluation(const std::string& method, NTSTATUS status) {
        const WorkItem* item = PlyraRunningWorkItem();
        if (item == nullptr || item->type != WITPolicyCreate) {
            return;
        }
        std::lock_guard lock(createMutex_);
        std::vector<CreateEvaluation>& evaluations = createEvaluations_[item->argument];
        if (evaluations.size() < kCreateEvaluationsKept) {
            evaluations.push_back({method, status});
        }
    }

    void beginBoot() {
        findings_->boot();
        std::lock_guard lock(createMutex_);
        createEvaluations_.clear();
    }

    // The built-in policies the boot did not load, except those the platform left out on purpose
    // (the firmware's list, LoadPolicy 0), each a finding with its cause; a boot that made no
    // manager is one finding.
    void unloadedPolicyFindings(NTSTATUS bootStatus) {
        const uint64_t now = machine_->millisecondsSinceBoot();
        DEVICE_EXTENSION* context = machine_->device() != nullptr ? GetDeviceContext(machine_->device()) : nullptr;
        PolicyManager* manager = context != nullptr ? context->policyManager : nullptr;
        if (manager == nullptr) {
            findings_->policyNotLoaded("",
                                       machine_->device() == nullptr ? "the driver created no device"
                                                                     : "the manager did not start",
                                       BootCause(machine_->device() != nullptr, bootStatus, machine_->config()), now);
            return;
        }
        LoadFacts facts;
        facts.firmware = &firmware_;
        facts.machine = &machine_->config();
        facts.registry = &machine_->registry();
        facts.supportedPolicyList = manager->supportedPolicies != nullptr;
        const PFN_POLICY_FILL_TABLE* factory = PlyraPolicyFactory();
        for (size_t i = 0; factory != nullptr && factory[i] != nullptr && i < kPolicySlotCount; ++i) {
            PolicyLoadOutcome outcome{};
            if (!PolicyManagerLoadOutcome(manager, factory[i], &outcome) || LeftOutOnPurpose(outcome.rule)) {
                continue;
            }
            const auto [guid, name] = PolicyIdentity(factory[i]);
            std::vector<CreateEvaluation> evaluations;
            {
                std::lock_guard lock(createMutex_);
                const auto it = createEvaluations_.find(reinterpret_cast<uint64_t>(factory[i]));
                if (it != createEvaluations_.end()) {
                    evaluations = it->second;
                }
            }
            findings_->policyNotLoaded(name, LoadRuleText(outcome),
                                       LoadCause(name, guid, outcome.rule, outcome.status, evaluations, facts), now);
        }
    }

    // The Critical policy set a named event: the findings hear of it, and the simulated critical
    // service answers it as the scenario says (on the driver's thread: the plant follows before
    // its next step).
    void criticalEvent(const std::u16string& name) {
        const bool hibernate = name == kCriticalHibernateEventName;
        const bool shutdown = name == kCriticalShutdownEventName;
        if (!hibernate && !shutdown) {
            return;
        }
        const uint64_t now = machine_->millisecondsSinceBoot();
        findings_->event(shutdown, now);
        if (!scenario_.criticalService) {
            return;
        }
        const std::optional<CriticalService::Response> response =
            shutdown ? scenario_.criticalService->shutdown : scenario_.criticalService->hibernate;
        if (!response) {
            return;
        }
        const PlatformState next = *response == CriticalService::Response::Sleep ? PlatformState::Sleep : PlatformState::Off;
        std::lock_guard lock(platformMutex_);
        // Off is for good; a platform asleep or off does not go to sleep again.
        if (platform_ == PlatformState::Off || (platform_ == PlatformState::Sleep && next == PlatformState::Sleep)) {
            return;
        }
        platform_ = next;
        Json change{{"t", now}, {"state", PlatformStateText(next)}, {"event", shutdown ? "shutdown" : "hibernate"}};
        platformChanges_.push_back(change);
        change.erase("t");
        trace_.add("platform", change);
    }

    void execute(const step::Wake&) {
        std::lock_guard lock(platformMutex_);
        if (platform_ != PlatformState::Sleep) {
            return;  // on, or off for good
        }
        platform_ = PlatformState::On;
        findings_->woke();
        Json change{{"t", machine_->millisecondsSinceBoot()}, {"state", "on"}, {"step", "wake"}};
        platformChanges_.push_back(change);
        change.erase("t");
        trace_.add("platform", change);
    }

    // The plant powered as the platform is: stopped while it sleeps or is off.
    void powerPlant() {
        if (!plant_) {
            return;
        }
        bool down = false;
        {
            std::lock_guard lock(platformMutex_);
            down = platform_ != PlatformState::On;
        }
        if (down && !plant_->stopped()) {
            plant_->stop();
        } else if (!down && plant_->stopped()) {
            plant_->resume();
        }
    }

    // The summary's "platform": its state at the end and each change, in order.
    Json platformSummary() {
        std::lock_guard lock(platformMutex_);
        return Json{{"state", PlatformStateText(platform_)}, {"changes", platformChanges_}};
    }

    enum class PlatformState { On, Sleep, Off };
    static const char* PlatformStateText(PlatformState state) {
        return state == PlatformState::On ? "on" : state == PlatformState::Sleep ? "sleep" : "off";
    }

    static constexpr size_t kCreateEvaluationsKept = 64;  // per policy
    std::unique_ptr<Findings> findings_;
    std::map<std::string, os::AcpiValue> firmware_;  // the firmware objects as the steps left them
    std::vector<std::pair<uint64_t, bool>> throttledCache_;  // per driver: revision, throttled
    std::mutex createMutex_;
    std::map<uint64_t, std::vector<CreateEvaluation>> createEvaluations_;  // by the Create's routine
    std::mutex platformMutex_;
    PlatformState platform_ = PlatformState::On;
    Json platformChanges_ = Json::array();
};

}  // namespace

RunResult RunScenario(const Scenario& scenario, StepStream& steps, Trace& trace, const RunOptions& options) {
    Runner runner(scenario, steps, trace, options);
    return runner.run();
}

RunResult RunScenario(const Scenario& scenario, Trace& trace, const RunOptions& options) {
    const auto steps = StepStream::Over(scenario.steps);
    return RunScenario(scenario, *steps, trace, options);
}

}  // namespace plyra::tools

namespace plyra::tools {

namespace {

// Whether a file that is no scenario is a trace: its first line (read up to 64 KiB) is an object
// with a "t" number and a "kind" string, as every line plyra run writes is.
bool IsTrace(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    std::string first(64 * 1024, '\0');
    in.read(first.data(), static_cast<std::streamsize>(first.size()));
    first.resize(static_cast<size_t>(in.gcount()));
    const size_t end = first.find('\n');
    if (end == std::string::npos) {
        return false;
    }
    first.resize(end);
    const Json line = Json::parse(first, nullptr, false);
    return line.is_object() && line.contains("t") && line["t"].is_number() && line.contains("kind") &&
           line["kind"].is_string();
}

}  // namespace

int RunScenarioFile(const std::string& file, Trace& trace, std::ostream& diagnostics, bool echoErrors,
                    const RunOptions& options) {
    ScenarioRun scenario;
    std::string digest;  // of the scenario's bytes, for the trace's first line
    try {
        try {
            if (file == "-") {
                // Standard input is read once: its bytes are hashed as they are loaded.
                const std::string text = ReadJsonFile(file);
                digest = ScenarioDigest(text);
                scenario.scenario = LoadScenario(text);
                scenario.steps = StepStream::Of(std::move(scenario.scenario.steps));
            } else {
                scenario = OpenScenarioFile(file);
                digest = ScenarioFileDigest(file);
            }
        } catch (const ScenarioError& error) {
            if (file != "-" && IsTrace(file)) {
                throw ScenarioError("$", "this is a trace (the JSON Lines that plyra run writes), not a scenario: "
                                         "plyra report makes its report (plyra report " + file + ")");
            }
            throw;
        }
    } catch (const ScenarioError& error) {
        trace.add("error", Json{{"message", error.what()}, {"path", error.path()}});
        trace.flush();
        if (echoErrors) {
            diagnostics << "plyra: " << file << ": " << error.what() << '\n';
        }
        return 2;
    }
    StartTrace(trace, digest);
    RunResult result = RunScenario(scenario.scenario, *scenario.steps, trace, options);
    if (result.leaked()) {
        diagnostics << "plyra: " << file << ": the driver left this behind at release:\n" << result.leakReport;
    }
    if (options.failOnFindings && result.exitCode() == 0 && result.findings != 0) {
        diagnostics << "plyra: " << file << ": " << result.findings << (result.findings == 1 ? " finding" : " findings")
                    << " (the summary line lists them)\n";
        return kFindingsExitStatus;
    }
    return result.exitCode();
}

}  // namespace plyra::tools
