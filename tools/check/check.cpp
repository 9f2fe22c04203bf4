#include "tools/check/check.h"

#include <cstdint>
#include <unordered_map>

#include "tools/scenario/json_text.h"

namespace plyra::tools {

namespace {

// A line or an expectation as text for a message; bytes that are not UTF-8 are replaced.
std::string Text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// -1 stands for 0xFFFFFFFF, the "none" of temperatures, limits and selections, as it does in
// scenarios: a whole number -1 anywhere in an expected line is 4294967295. A trace's own -1 (a
// WMI temperature field a tenth below 0 °C) is expected as -1.0.
void NoneForMinusOne(Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() == -1) {
        value = uint64_t{0xFFFFFFFF};
    } else if (value.is_structured()) {
        for (Json& element : value) {
            NoneForMinusOne(element);
        }
    }
}

}  // namespace

Expectations LoadExpectations(std::string_view text) {
    const Json document = ParseJsonText(text);
    Node root(document, "$");
    root.expectObject({"exit", "lines", "absent"});
    Expectations expectations;
    if (auto v = root.get("exit")) {
        expectations.exit = static_cast<int>(v->u8());
    }
    for (const char* key : {"lines", "absent"}) {
        if (auto list = root.get(key)) {
            for (const Node& line : list->elements()) {
                line.expectObject();
                Json expected = line.json();
                NoneForMinusOne(expected);
                (std::string_view(key) == "lines" ? expectations.lines : expectations.absent).push_back(std::move(expected));
            }
        }
    }
    return expectations;
}

Expectations LoadExpectationsFile(const std::string& file) { return LoadExpectations(ReadJsonFile(file)); }

// The test is one-sided: keys found only in actual are ignored, so {"kind": "call"} matches a call
// line whatever else it holds, and {} matches any object. Swapping the arguments changes the
// result.
bool Matches(const Json& expected, const Json& actual) {
    if (expected.is_object()) {
        if (!actual.is_object()) {
            return false;
        }
        for (const auto& [key, value] : expected.items()) {
            auto found = actual.find(key);
            if (found == actual.end() || !Matches(value, *found)) {
                return false;
            }
        }
        return true;
    }
    if (expected.is_array()) {
        // Arrays get no such leniency in length: [1] doesn't match [1, 2]. Objects inside an array
        // still match by their listed keys only.
        if (!actual.is_array() || actual.size() != expected.size()) {
            return false;
        }
        for (size_t i = 0; i < expected.size(); ++i) {
            if (!Matches(expected[i], actual[i])) {
                return false;
            }
        }
        return true;
    }
    return expected == actual;
}

// The absent lines, indexed: each by the one of its top-level members (a string or a whole number)
// that the fewest absent lines share, so that a trace line is compared only with the absent lines
// indexed by one of its own members, and with those that have no such member.
struct TraceCheck::Absent {
    std::vector<Json> patterns;
    std::unordered_map<std::string, std::vector<size_t>> byMember;
    // The absent lines indexed by a whole number, by its key: a line whose member of that key is a
    // fraction may equal it (5.0 is 5).
    std::unordered_map<std::string, std::vector<size_t>> byNumberKey;
    std::vector<size_t> unindexed;
    std::vector<size_t> foundAt;  // the position of the first line it matched, plus 1; 0 for none
    std::vector<std::string> foundLine;

    // The index's name of a member, for a string or a whole number; empty for another value.
    // Whole numbers go by their 64-bit pattern, as the JSON library compares a signed and an
    // unsigned number.
    static std::string Member(const std::string& key, const Json& value) {
        if (value.is_string()) {
            return key + '\0' + 's' + value.get_ref<const std::string&>();
        }
        if (value.is_number_integer()) {
            return key + '\0' + 'i' + std::to_string(value.get<int64_t>());
        }
        return {};
    }

    explicit Absent(std::vector<Json> absent) : patterns(std::move(absent)) {
        foundAt.assign(patterns.size(), 0);
        foundLine.resize(patterns.size());
        std::unordered_map<std::string, size_t> shared;
        for (const Json& pattern : patterns) {
            for (const auto& [key, value] : pattern.items()) {
                if (std::string member = Member(key, value); !member.empty()) {
                    ++shared[member];
                }
            }
        }
        for (size_t p = 0; p < patterns.size(); ++p) {
            std::string best;
            size_t fewest = SIZE_MAX;
            std::string bestKey;
            bool number = false;
            for (const auto& [key, value] : patterns[p].items()) {
                std::string member = Member(key, value);
                if (!member.empty() && shared[member] < fewest) {
                    fewest = shared[member];
                    best = std::move(member);
                    bestKey = key;
                    number = value.is_number_integer();
                }
            }
            if (best.empty()) {
                unindexed.push_back(p);
                continue;
            }
            byMember[best].push_back(p);
            if (number) {
                byNumberKey[bestKey].push_back(p);
            }
        }
    }

    void compare(const std::vector<size_t>& candidates, size_t position, const Json& line) {
        for (const size_t p : candidates) {
            if (foundAt[p] == 0 && Matches(patterns[p], line)) {
                foundAt[p] = position + 1;
                foundLine[p] = Text(line);
            }
        }
    }

    void line(size_t position, const Json& line) {
        if (line.is_object()) {
            for (const auto& [key, value] : line.items()) {
                if (value.is_number_float()) {
                    if (auto found = byNumberKey.find(key); found != byNumberKey.end()) {
                        compare(found->second, position, line);
                    }
                } else if (std::string member = Member(key, value); !member.empty()) {
                    if (auto found = byMember.find(member); found != byMember.end()) {
                        compare(found->second, position, line);
                    }
                }
            }
        }
        compare(unindexed, position, line);
    }
};

TraceCheck::TraceCheck(const Expectations& expectations)
    : exit_(expectations.exit), absent_(std::make_unique<Absent>(expectations.absent)) {
    for (size_t e = 0; e < expectations.lines.size(); ++e) {
        Json expected = expectations.lines[e];
        adjacent_.push_back(e > 0 && expected.contains("$next") && expected["$next"] == true);
        expected.erase("$next");
        expected_.push_back(std::move(expected));
    }
}

TraceCheck::~TraceCheck() = default;

bool TraceCheck::ordered(size_t position, const Json& line) {
    while (current_ < expected_.size()) {
        if (adjacent_[current_]) {
            // "$next": only the line right after the previous match counts; when it does not match,
            // the next expectation is looked for from that same line.
            if (position == next_ && Matches(expected_[current_], line)) {
                next_ = position + 1;
                ++current_;
                return current_ < expected_.size();
            }
            failures_.push_back("expected line " + std::to_string(current_ + 1) + " not found as trace line " +
                                std::to_string(next_ + 1) + " (right after the previous match): " +
                                Text(expected_[current_]));
            noteDifference(next_, current_);
            ++current_;
            continue;
        }
        if (Matches(expected_[current_], line)) {
            next_ = position + 1;
            ++current_;
        }
        return current_ < expected_.size();
    }
    return false;
}

void TraceCheck::line(const Json& line) {
    ordered(lines_, line);
    absent_->line(lines_, line);
    ++lines_;
}

std::vector<std::string> TraceCheck::finish(int exitCode, const Again& again) {
    // The expected line looked for at the end of the trace is not in it; the next one is looked
    // for from the line after the previous match, again.
    while (current_ < expected_.size()) {
        noteDifference(next_, current_);
        if (adjacent_[current_]) {
            failures_.push_back("expected line " + std::to_string(current_ + 1) + " not found as trace line " +
                                std::to_string(next_ + 1) + " (right after the previous match): " +
                                Text(expected_[current_]));
        } else {
            failures_.push_back("expected line " + std::to_string(current_ + 1) + " not found " +
                                (next_ == 0 ? std::string("in the trace") : "after trace line " + std::to_string(next_)) +
                                ": " + Text(expected_[current_]));
        }
        ++current_;
        if (current_ < expected_.size() && next_ < lines_) {
            size_t position = next_;
            again(next_, [&](const Json& line) { return ordered(position++, line); });
        }
    }
    std::vector<std::string> failures;
    if (exitCode != exit_) {
        failures.push_back("exit status " + std::to_string(exitCode) + ", expected " + std::to_string(exit_));
        noteDifference(lines_, std::nullopt);
    }
    failures.insert(failures.end(), failures_.begin(), failures_.end());
    for (size_t p = 0; p < absent_->patterns.size(); ++p) {
        if (absent_->foundAt[p] != 0) {
            failures.push_back("trace line " + std::to_string(absent_->foundAt[p]) + " matches an absent line " +
                               Text(absent_->patterns[p]) + ": " + absent_->foundLine[p]);
            noteDifference(absent_->foundAt[p] - 1, std::nullopt);
        }
    }
    return failures;
}

void TraceCheck::noteDifference(size_t traceLine, std::optional<size_t> expectedLine) {
    if (!first_ || traceLine < first_->traceLine) {
        first_ = Difference{traceLine, expectedLine};
    }
}

std::vector<std::string> CheckTrace(const Expectations& expectations, int exitCode, const std::vector<Json>& lines) {
    TraceCheck check(expectations);
    for (const Json& line : lines) {
        check.line(line);
    }
    return check.finish(exitCode, [&](size_t from, const std::function<bool(const Json&)>& visit) {
        for (size_t i = from; i < lines.size() && visit(lines[i]); ++i) {
        }
    });
}

}  // namespace plyra::tools
