// The Passive policy's status text: its settings, the controls it holds on processors and other
// sources, its targets' thresholds and trip points, and the thermal relationship table as bound.
// The pieces are the system's own, typos and stray '%' included.
#include "policies/passive/passive_internal.h"

namespace {

// Builds the policy's status text by appending pieces to one shared SupportStatusText, from the
// settings down to the relationship table. PassiveStatusText is the way in and fixes the order of
// the pieces; the helpers only read the policy and keep no state of their own. The participant
// lists walk the same array of records, skip null entries and pick their rows by the role flags
// and the participant type. Values are printed as the records hold them, with no refresh on the
// way. Int fits unsigned fields to %d, so a field of 0xFFFFFFFF prints as -1.
int Int(uint32_t value) { return static_cast<int>(value); }

// The current limit of limit index 0 (the last such entry); 0 without one or without power control.
uint32_t PackageLimit(const PassiveDomain* record) {
    uint32_t limit = 0;
    if (record->hasPowerControl == 0) {
        return limit;
    }
    // The second bound caps an oversized powerLimitCount, so no more than kPassivePowerLimits
    // entries are read. There is no break: limits 15000 and then 12000, both with index 0, give
    // 12000.
    for (uint32_t j = 0; j < record->powerLimitCount && j < kPassivePowerLimits; ++j) {
        if (record->powerStatus[j].limitIndex == 0) {
            limit = record->powerStatus[j].limit;
        }
    }
    return limit;
}

void Settings(const PassivePolicy* policy, SupportStatusText* text) {
    const PassiveSettings& s = policy->settings;
    text->Append(u"Use Individual Sampling Period in TRT [%s]\n", SupportFlagText(s.useIndividualSampling));
    text->Append(u"Use Current Passive Settings [%s]\n", SupportFlagText(s.useCurrentPassiveSettings));
    text->Append(u"Use Thermal Influence [%s]\n", SupportFlagText(s.useThermalInfluence));
    text->Append(u"Power Control Step Size: %d mW\n", Int(s.powerStepSize));
    text->Append(u"CPU Utilization Threshold: %d percent\n", Int(s.utilThreshold));
    text->Append(u"Logical Processor Offining (LPO) Enable [%s]\n", SupportFlagText(s.lpoEnable));
    text->Append(u"LPO Start at CPU Performance State Index: %d %\n", Int(s.lpoStartPState));
    text->Append(u"LPO Turbo Mode Offining Mode: %d %\n", Int(s.lpoTurboModeSetting));
    text->Append(u"LPO Non-Turbo Mode Offining Mode: %d %\n", Int(s.lpoNonTurboModeSetting));
    // Read from the policy, not from the settings. Table chooses its heading by the same field, so
    // the two pieces agree.
    text->Append(u"TRT Revision: %d %\n", Int(policy->trtRevision));
}

void Processors(const PassivePolicy* policy, SupportStatusText* text) {
    text->Append(u"\nProcessor Participant");
    for (uint32_t index = 0; index < kMaxParticipants; ++index) {
        const PassiveParticipant* record = policy->participants[index];
        // OtherSources makes the opposite type test, so a source appears in one of the two lists
        // and not in both.
        if (record == nullptr || record->isSource == 0 || record->participantType != kParticipantTypeProcessor) {
            continue;
        }
        text->Append(u"\nindex:  %d\nPassiveCtrl CurrentValue", Int(index));
        // Each control is looked up separately, and a missing domain record drops only its own
        // lines. A processor with just a package domain prints the Power line alone.
        if (const PassiveDomain* package = PassiveDomainRecord(record, record->packageDomain)) {
            text->Append(u"\n Power          %d", Int(PackageLimit(package)));
        }
        if (const PassiveDomain* cpu = PassiveDomainRecord(record, record->processorDomain)) {
            text->Append(u"\n CPU Perf       %d", Int(cpu->currentPerformanceIndex));
            text->Append(u"\n CPU LPO        %d    Mode:%d", Int(cpu->activeLogicalProcessors), Int(cpu->offliningMode));
        }
        if (const PassiveDomain* graphics = PassiveDomainRecord(record, record->graphicsDomain)) {
            text->Append(u"\n GFX Perf       %d\n", Int(graphics->currentPerformanceIndex));
        }
    }
}

void OtherSources(const PassivePolicy* policy, SupportStatusText* text) {
    text->Append(u"\nSource participants\nIndex    PerfCtrlValue");
    for (uint32_t index = 0; index < kMaxParticipants; ++index) {
        const PassiveParticipant* record = policy->participants[index];
        if (record == nullptr || record->isSource == 0 || record->participantType == kParticipantTypeProcessor) {
            continue;
        }
        // The first domain record present stands for the whole source, and the break keeps it to
        // one row. A source without domain records gets no row.
        for (const PassiveDomain* domain : record->domains) {
            if (domain != nullptr) {
                text->Append(u"\n   %2d      %d\n", Int(index), Int(domain->currentPerformanceIndex));
                break;
            }
        }
    }
}

void Targets(const PassivePolicy* policy, SupportStatusText* text) {
    text->Append(u"\nTarget Participants\nIndex Aux0/1   PSV  NTT");
    for (uint32_t index = 0; index < kMaxParticipants; ++index) {
        const PassiveParticipant* record = policy->participants[index];
        // The target flag is independent of isSource, so a participant with both roles is listed
        // here as well as among the sources.
        if (record == nullptr || record->isTarget == 0) {
            continue;
        }
        // Whole degrees keep their sign below 0 °C.
        text->Append(u"\n   %2d %3d %3d %3d %3d", Int(index), SupportWholeCelsius(record->aux0),
                     SupportWholeCelsius(record->aux1), SupportWholeCelsius(record->psv),
                     SupportWholeCelsius(record->ntt));
    }
}

uint32_t OrZero(uint32_t value) { return value == kNone ? 0 : value; }

void Table(const PassivePolicy* policy, SupportStatusText* text) {
    // Without a bound table or its sorted view the whole piece is left out, heading included.
    const TrtTable* view = policy->trt != nullptr ? policy->trt->sortedView : nullptr;
    if (view == nullptr) {
        return;
    }
    // The revision changes only the heading; the rows below use the same fields and format for 0
    // and 1. Another revision prints nothing.
    if (policy->trtRevision == 0) {
        text->Append(u"\n\nThermal Relationship Table\n S  T Influence SamplingPeriod");
    } else if (policy->trtRevision == 1) {
        text->Append(u"\n\nThermal Relationship Table\n S  T Priority SamplingPeriod");
    } else {
        return;
    }
    const TrtEntry* entries = TrtTableEntries(view);
    for (uint32_t i = 0; i < view->count && !text->Failed(); ++i) {
        const TrtEntry& entry = entries[i];
        // A row needs a participant index on both sides; kNone on either one means there is no
        // index to print.
        if (entry.sourceParticipant == kNone || entry.targetParticipant == kNone) {
            continue;
        }
        // Both values are kept in tenths and split by division and remainder: 255 prints as 25.5
        // and 50 as 5.0. The missing-value marker has to become 0 first, or it would be split into
        // digits like a real number.
        const uint32_t influence = OrZero(entry.influence);
        const uint32_t period = OrZero(entry.samplingPeriod);
        text->Append(u"\n%2d %2d %3d.%01d        %3d.%01d", Int(entry.sourceParticipant), Int(entry.targetParticipant),
                     Int(influence / 10), Int(influence % 10), Int(period / 10), Int(period % 10));
    }
}

}  // namespace

// Returns nothing because a failed append is remembered by the text object, whose status the
// caller reads afterwards.
void PassiveStatusText(const PassivePolicy* policy, SupportStatusText* text) {
    Settings(policy, text);
    Processors(policy, text);
    OtherSources(policy, text);
    Targets(policy, text);
    Table(policy, text);
}
