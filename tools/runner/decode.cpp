/*
 * Turns simulated participant calls and WMI replies into trace fields. Call arguments are written
 * straight into the TraceFields the caller has open, while WMI blocks become Json objects that the
 * runner merges into its own line. The block decoders share a cursor that moves only after a
 * successful read, so names have to be listed in the order the fields lie in the block, and a
 * failed read keeps what was found before it.
 */
#include "tools/runner/decode.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "os/ntstatus.h"

namespace plyra::tools {

namespace {

// A WMI data block read front to back, never past its end.
class BlockReader {
public:
    explicit BlockReader(const std::vector<unsigned char>& data) : data_(data) {}

    std::optional<int32_t> i32() {
        // The first test keeps the subtraction from wrapping. A refused read leaves at_ where it
        // was.
        if (at_ > data_.size() || data_.size() - at_ < 4) {
            return std::nullopt;
        }
        int32_t value = 0;
        std::memcpy(&value, data_.data() + at_, 4);
        at_ += 4;
        return value;
    }
    // A WMI string: a u16 byte count, then that many bytes of UTF-16.
    std::optional<std::string> text() {
        if (data_.size() < at_ + 2) {
            return std::nullopt;
        }
        uint16_t bytes = 0;
        std::memcpy(&bytes, data_.data() + at_, 2);
        if (data_.size() - at_ - 2 < bytes) {
            return std::nullopt;
        }
        // An odd count loses its last byte in the text but is still skipped in full: a count of 5
        // gives two code units and moves at_ by 7.
        std::u16string text(bytes / 2, u'\0');
        std::memcpy(text.data(), data_.data() + at_ + 2, text.size() * 2);
        at_ += 2 + size_t{bytes};
        return Utf8(text);
    }

private:
    // Borrowed, not copied: the block must outlive the reader.
    const std::vector<unsigned char>& data_;
    size_t at_ = 0;
};

}  // namespace

std::string StatusJson(NTSTATUS status) { return os::statusText(status); }

std::string HexNumber(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

bool TracedByDefault(sim::Routine routine) {
    using sim::Routine;
    switch (routine) {
        case Routine::DriverPassThrough:
        case Routine::SetTemperatureThresholds:
        case Routine::SetPowerControl:
        case Routine::SetPerformanceControl:
        case Routine::SetActiveControl:
        case Routine::SetCoreControl:
        case Routine::SetConfigTdpControl:
        case Routine::SetSpecificInfo:
        case Routine::GetSpecificInfo:
            return true;
        // A routine not listed above stays out of the trace unless reads are traced, though the
        // runner still counts it for the summary.
        default:
            return false;
    }
}

void WriteCallArguments(TraceFields& fields, const sim::CallRecord& record) {
    const auto numbers = [&fields](const std::vector<uint32_t>& values) {
        fields.beginArray();
        for (const uint32_t value : values) {
            fields.value(value);
        }
        fields.endArray();
    };
    // Opened and closed for every kind, so a call without arguments still gives the caller's key a
    // value, {}.
    fields.beginObject();
    switch (record.args) {
        case sim::CallArgs::None:
            break;
        case sim::CallArgs::Thresholds:
        case sim::CallArgs::Power:
            fields.key("entries").beginArray();
            for (const auto& entry : record.entries) {
                numbers(entry);
            }
            fields.endArray();
            break;
        case sim::CallArgs::Value:
            fields.key("value").value(record.value);
            break;
        case sim::CallArgs::Core:
            fields.key("active").value(record.active).key("mode").value(record.mode);
            break;
        case sim::CallArgs::SpecificInfo:
            fields.key("name").value(record.name);
            // One value is written bare and an empty list writes no member at all; Arguments in
            // the narration relies on these shapes.
            if (record.values.size() == 1) {
                fields.key("value").value(record.values[0]);
            } else if (!record.values.empty()) {
                fields.key("values");
                numbers(record.values);
            }
            break;
    }
    fields.endObject();
}

Json DecodePolicyBlock(const std::vector<unsigned char>& data) {
    Json fields = Json::object();
    BlockReader reader(data);
    for (const char* name : {"PolicyName", "PolicyStatus"}) {
        auto text = reader.text();
        if (!text) {
            fields["truncated"] = true;
            break;
        }
        fields[name] = *text;
    }
    return fields;
}

Json DecodeParticipantBlock(const std::vector<unsigned char>& data) {
    Json fields = Json::object();
    BlockReader reader(data);
    for (const char* name : {"Index", "Temperature", "Aux0", "Aux1"}) {
        auto value = reader.i32();
        if (!value) {
            fields["truncated"] = true;
            // Going on to the strings would misread the rest: of 14 bytes, two remain after Aux0,
            // and text() would take them for a length.
            return fields;
        }
        fields[name] = *value;
    }
    for (const char* name : {"ParticipantName", "ParticipantStatus"}) {
        auto text = reader.text();
        if (!text) {
            fields["truncated"] = true;
            break;
        }
        fields[name] = *text;
    }
    return fields;
}

}  // namespace plyra::tools
