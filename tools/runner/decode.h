// Decoding for the trace: participant calls and their arguments, the two WMI data blocks by their
// WMI field names, statuses by name.
#pragma once

#include <cstdint>
#include <vector>

#include "os/ntdef.h"
#include "sim/call_record.h"
#include "tools/runner/trace_fields.h"
#include "tools/scenario/node.h"

namespace plyra::tools {

// The status name where it is known, else "0x" and eight hexadecimal digits.
std::string StatusJson(NTSTATUS status);
// "0x222040": a control code or notify value as written in scenarios.
std::string HexNumber(uint32_t value);

// Whether a call of this routine appears in the trace: the routines that change something and
// GetSpecificInfo always, every other routine only when reads are traced.
bool TracedByDefault(sim::Routine routine);
// The call's "args": thresholds and power as "entries", control values as "value", core as
// "active" and "mode", specific info as "name" with "value" (one) or "values" (more): written as
// the value of the member whose key was just given.
void WriteCallArguments(TraceFields& fields, const sim::CallRecord& record);

// Vexlo_PLYRA_Policy: PolicyName, PolicyStatus. Vexlo_PLYRA_Participant: Index, Temperature,
// Aux0, Aux1, ParticipantName, ParticipantStatus. Reads stay inside the returned bytes; a block
// too short for a field ends the decoding with "truncated": true.
Json DecodePolicyBlock(const std::vector<unsigned char>& data);
Json DecodeParticipantBlock(const std::vector<unsigned char>& data);

}  // namespace plyra::tools
