/*
 * Checks a recorded trace against expectations, each a partial JSON object. LoadExpectations turns
 * the text into an exit status and two lists, and CheckTrace walks the trace once for the ordered
 * list and again for each absent entry, with Matches deciding every comparison. CheckTrace doesn't
 * stop at the first problem: it gathers messages, so one run shows all the failed expectations.
 * The order of the expected lines matters, because each search starts after the previous match.
 */
#include "tools/check/check.h"

#include "tools/scenario/json_text.h"

namespace plyra::tools {

namespace {

// A line or an expectation as text for a message; bytes that are not UTF-8 are replaced.
std::string Text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// A key left out of the document keeps its default: exit status 0, or an empty list that checks
// nothing.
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
                // No key list is given here, unlike at the root, because the keys of an expected
                // line are the trace's own field names.
                line.expectObject();
                (std::string_view(key) == "lines" ? expectations.lines : expectations.absent).push_back(line.json());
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

std::vector<std::string> CheckTrace(const Expectations& expectations, int exitCode, const std::vector<Json>& lines) {
    std::vector<std::string> failures;
    if (exitCode != expectations.exit) {
        failures.push_back("exit status " + std::to_string(exitCode) + ", expected " +
                           std::to_string(expectations.exit));
    }
    size_t next = 0;
    for (size_t e = 0; e < expectations.lines.size(); ++e) {
        Json expected = expectations.lines[e];
        const bool adjacent = expected.contains("$next") && expected["$next"] == true;
        // The marker is an instruction to this loop and not a trace field, so it has to go before
        // matching, or Matches would look for it in the trace line. The copy made above keeps the
        // caller's expectations unchanged.
        expected.erase("$next");
        size_t found = next;
        // The earliest match wins and is never reconsidered. For an adjacent expectation the loop
        // stops at once, so only lines[next] is tested. The first expectation has no predecessor,
        // so "$next" on it has no effect and the whole trace is searched.
        while (found < lines.size() && !Matches(expected, lines[found]) && !(adjacent && e > 0)) {
            ++found;
        }
        if (found < lines.size() && !Matches(expected, lines[found])) {
            found = lines.size();  // "$next": only the line right after the previous match counts
        }
        if (found == lines.size()) {
            std::string where = next == 0 ? "in the trace" : "after trace line " + std::to_string(next);
            if (adjacent && e > 0) {
                where = "as trace line " + std::to_string(next + 1) + " (right after the previous match)";
            }
            failures.push_back("expected line " + std::to_string(e + 1) + " not found " + where + ": " +
                               Text(expected));
            // Later expectations are still looked for after the last match.
            continue;
        }
        next = found + 1;
    }
    // Absent entries are tested against the whole trace, including lines already matched above.
    // Each one reports only its first offending line.
    for (const Json& expected : expectations.absent) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (Matches(expected, lines[i])) {
                failures.push_back("trace line " + std::to_string(i + 1) + " matches an absent line " +
                                   Text(expected) + ": " + Text(lines[i]));
                break;
            }
        }
    }
    return failures;
}

}  // namespace plyra::tools
