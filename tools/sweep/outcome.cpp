/*
 * Folds a run's trace into one outcome, one line at a time. line() sorts each line by its "kind":
 * samples go through sample(), findings are counted, and the summary and the error are held until
 * outcome() is asked for. sample() builds two tallies, the time spent at each temperature and the
 * deepest throttling by domain. outcome() then joins the summary's participants with the sampled
 * times by id, and changes nothing. Lines must come in trace order, because a sample's duration is
 * known only when the next sample arrives.
 */
#include "tools/sweep/outcome.h"

#include <cmath>

namespace plyra::tools::sweep {

namespace {

// "No value" in a trip point: the 32-bit all-ones the firmware uses, or 0.
bool TripPointSet(const Json& value) {
    // The type test comes first, because reading a number from another type throws. Values above
    // 32 bits are turned down too, so the cast to uint32_t in outcome() loses nothing.
    return value.is_number_unsigned() && value.get<uint64_t>() != 0 && value.get<uint64_t>() < 0xFFFFFFFFull;
}

// A value that is no unsigned number leaves the kept one as it was. Zero is a real value here and
// becomes the lowest.
void KeepLowest(std::optional<uint64_t>& kept, const Json& value) {
    if (value.is_number_unsigned() && (!kept || value.get<uint64_t>() < *kept)) {
        kept = value.get<uint64_t>();
    }
}

}  // namespace

void OutcomeAccumulator::line(const Json& line) {
    if (!line.is_object()) {
        return;
    }
    const auto kind = line.find("kind");
    if (kind == line.end() || !kind->is_string()) {
        return;
    }
    const std::string& name = kind->get_ref<const std::string&>();
    const auto t = line.find("t");
    const uint64_t time = t != line.end() && t->is_number_unsigned() ? t->get<uint64_t>() : 0;
    if (name == "sample") {
        sample(line, time);
    } else if (name == "finding") {
        const auto what = line.find("finding");
        // A finding without a name in text still counts, under the key "finding".
        ++findings_[what != line.end() && what->is_string() ? what->get<std::string>() : "finding"];
    } else if (name == "summary") {
        // A later summary replaces an earlier one, whereas the first error line is the one kept.
        summary_ = line;
    } else if (name == "error" && !error_) {
        const auto message = line.find("message");
        error_ = message != line.end() && message->is_string() ? message->get<std::string>() : "error";
    }
}

// Settles the time of the previous sample before reading this one. With 3000 shown at t=1000 and
// the next sample at t=1500, 500 ms go to timeAt[3000]. The first sample, or a time that does not
// advance, adds nothing.
void OutcomeAccumulator::sample(const Json& line, uint64_t t) {
    const uint64_t elapsed = lastSampleTime_ && t > *lastSampleTime_ ? t - *lastSampleTime_ : 0;
    lastSampleTime_ = t;
    // The time since the last sample goes to the temperatures it showed.
    for (auto& [id, participant] : participants_) {
        if (participant.lastTemperature && elapsed != 0) {
            participant.timeAt[*participant.lastTemperature] += elapsed;
        }
        // Without the reset, a participant missing from this sample would go on gathering time at
        // its old temperature.
        participant.lastTemperature.reset();
    }
    const auto domains = line.find("domains");
    if (domains == line.end() || !domains->is_array()) {
        return;
    }
    for (const Json& domain : *domains) {
        if (!domain.is_object() || !domain.contains("participant") || !domain["participant"].is_string()) {
            continue;
        }
        const std::string id = domain["participant"].get<std::string>();
        const auto temperature = domain.find("temperature");
        if (temperature != domain.end() && temperature->is_number_unsigned() &&
            temperature->get<uint64_t>() <= 0xFFFFFFFFull) {
            auto [entry, added] = participants_.try_emplace(id);
            if (added) {
                participantOrder_.push_back(id);
            }
            const auto value = static_cast<uint32_t>(temperature->get<uint64_t>());
            // A participant may show several domains in one sample. The hottest stands for it, so
            // the elapsed time is counted once and not once per domain.
            if (!entry->second.lastTemperature || value > *entry->second.lastTemperature) {
                entry->second.lastTemperature = value;
            }
        }
        const bool throttles = domain.contains("performance_index") || domain.contains("mhz") ||
                               domain.contains("logical_processors") || domain.contains("power_limits");
        if (!throttles) {
            continue;
        }
        // A domain without a number counts as 0, so participant "cpu" alone gives the key "cpu/0".
        const std::string key =
            id + "/" + (domain.contains("domain") && domain["domain"].is_number_unsigned()
                            ? std::to_string(domain["domain"].get<uint64_t>())
                            : std::string("0"));
        // The entry is made before the values are checked, so a domain whose throttling fields
        // have the wrong type still appears in the outcome, as an empty object.
        auto [entry, added] = deepest_.try_emplace(key);
        if (added) {
            deepestOrder_.push_back(key);
        }
        Deepest& deepest = entry->second;
        // A higher index is deeper throttling, hence the test for greater here and KeepLowest for
        // the rest.
        if (domain.contains("performance_index") && domain["performance_index"].is_number_unsigned() &&
            (!deepest.performanceIndex || domain["performance_index"].get<uint64_t>() > *deepest.performanceIndex)) {
            deepest.performanceIndex = domain["performance_index"].get<uint64_t>();
        }
        if (domain.contains("mhz")) {
            KeepLowest(deepest.mhz, domain["mhz"]);
        }
        if (domain.contains("logical_processors")) {
            KeepLowest(deepest.logicalProcessors, domain["logical_processors"]);
        }
        if (domain.contains("power_limits") && domain["power_limits"].is_array()) {
            for (const Json& limit : domain["power_limits"]) {
                // Each limit is a pair of index and value, and index 0 alone counts: [[0, 15000],
                // [1, 9000]] keeps 15000.
                if (limit.is_array() && limit.size() == 2 && limit[0] == 0) {
                    KeepLowest(deepest.powerLimit, limit[1]);
                }
            }
        }
    }
}

// The summary decides which participants are listed. One seen in samples alone is left out, and
// with no summary the object is empty, while findings and deepest are still filled.
Json OutcomeAccumulator::outcome() const {
    Json outcome = Json::object();
    Json participants = Json::object();
    const Json* listed = nullptr;
    if (summary_.is_object() && summary_.contains("participants") && summary_["participants"].is_array()) {
        listed = &summary_["participants"];
    }
    if (listed != nullptr) {
        for (const Json& entry : *listed) {
            if (!entry.is_object() || !entry.contains("participant") || !entry["participant"].is_string()) {
                continue;
            }
            const std::string id = entry["participant"].get<std::string>();
            // The peak is null when the summary gives no "highest", so the key is there for each
            // participant.
            Json participant{{"peak", entry.contains("highest") ? entry["highest"] : Json()}};
            Json above = Json::object();
            const auto found = participants_.find(id);
            // Sums from the first temperature not below the trip point. With {3000: 500, 3100:
            // 200}, a trip at 3000 gives 700 ms and one at 3050 gives 200. A participant without
            // samples gives 0.
            auto timeAtOrAbove = [&](uint64_t trip) {
                uint64_t ms = 0;
                if (found != participants_.end()) {
                    for (auto at = found->second.timeAt.lower_bound(static_cast<uint32_t>(trip));
                         at != found->second.timeAt.end(); ++at) {
                        ms += at->second;
                    }
                }
                return ms;
            };
            if (entry.contains("trip_points") && entry["trip_points"].is_object()) {
                for (const auto& [name, value] : entry["trip_points"].items()) {
                    if (value.is_array()) {
                        for (size_t i = 0; i < value.size(); ++i) {
                            if (TripPointSet(value[i])) {
                                // The position is joined to the name and unset entries are skipped
                                // without renumbering: "_AC" with [3300, 0, 3100] gives _AC0 and
                                // _AC2.
                                above[name + std::to_string(i)] = timeAtOrAbove(value[i].get<uint64_t>());
                            }
                        }
                    } else if (TripPointSet(value)) {
                        above[name] = timeAtOrAbove(value.get<uint64_t>());
                    }
                }
            }
            participant["above"] = above;
            participants[id] = participant;
        }
    }
    outcome["participants"] = participants;
    Json findings = Json::object();
    for (const auto& [kind, count] : findings_) {
        findings[kind] = count;
    }
    outcome["findings"] = findings;
    Json events = Json::object();
    if (summary_.is_object() && summary_.contains("events") && summary_["events"].is_array()) {
        for (const Json& event : summary_["events"]) {
            if (event.is_object() && event.contains("name") && event["name"].is_string()) {
                events[event["name"].get<std::string>()] = event.contains("count") ? event["count"] : Json(0);
            }
        }
    }
    outcome["events"] = events;
    Json deepest = Json::object();
    // sample() adds a key to the map and to this list together, so at() finds each one.
    for (const std::string& key : deepestOrder_) {
        const Deepest& d = deepest_.at(key);
        Json entry = Json::object();
        if (d.performanceIndex) {
            entry["performance_index"] = *d.performanceIndex;
        }
        if (d.mhz) {
            entry["mhz"] = *d.mhz;
        }
        if (d.logicalProcessors) {
            entry["logical_processors"] = *d.logicalProcessors;
        }
        if (d.powerLimit) {
            entry["power_limit"] = *d.powerLimit;
        }
        deepest[key] = entry;
    }
    outcome["deepest"] = deepest;
    if (summary_.is_object()) {
        for (const char* key : {"energy", "work_asked", "work_delivered"}) {
            if (summary_.contains(key)) {
                outcome[key] = summary_[key];
            }
        }
        if (summary_.contains("work_asked") && summary_["work_asked"].is_number_unsigned() &&
            summary_.contains("work_delivered") && summary_["work_delivered"].is_number_unsigned()) {
            const auto asked = summary_["work_asked"].get<uint64_t>();
            const auto delivered = summary_["work_delivered"].get<uint64_t>();
            // Scaling by 10000 around the rounding keeps four places: 2 of 3 gives 6666.67, then
            // 6667, then 0.6667. No work asked counts as all delivered, which also avoids dividing
            // by zero.
            outcome["delivered"] =
                asked == 0 ? 1.0 : std::round(static_cast<double>(delivered) / static_cast<double>(asked) * 10000) / 10000;
        }
    }
    if (error_) {
        outcome["error"] = *error_;
    }
    return outcome;
}

}  // namespace plyra::tools::sweep
