/*
 * Splits a stream into lines, parses each as JSON and checks the types of its keys before handing
 * it out. next() drives the rest: readLine() cuts a line out of a growing buffer, Blank() and
 * TooDeep() sort it out before the parser sees it, and CheckTraceLine() judges the parsed object.
 * Errors leave as TraceError with the line's number. The buffer, the place in it and the line
 * counts carry over from one call to the next, so a reader goes through its stream once, forwards.
 */
#include "tools/report/trace_reader.h"

#include <cstdint>
#include <cstring>

#include "tools/runner/trace_format.h"
#include "tools/scenario/json_text.h"

namespace plyra::tools {

namespace {

// Bytes asked of the stream at a time: 64 KiB. A longer line takes several reads.
constexpr size_t kPiece = 1 << 16;

// The carriage return counts as blank, so an empty line with a Windows line end is skipped too. An
// empty string is blank as well, since nothing is found in it.
bool Blank(const std::string& text) { return text.find_first_not_of(" \t\r") == std::string::npos; }

// Whether arrays and objects nest deeper than kMaxJsonDepth anywhere in the text (brackets inside
// strings do not count). The JSON library reads any depth, but copying, comparing or writing out a
// document recurses once per level.
bool TooDeep(const std::string& text) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // The character after a backslash is skipped, so an escaped quote does not end the
                // string and an escaped backslash does not escape what follows it.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth is unsigned: without the guard above, a stray closing bracket would wrap
            // it round to a huge number. Such text passes here and is left for the parser to
            // refuse.
            --depth;
        }
    }
    return false;
}

std::string Quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

[[noreturn]] void Wrong(size_t number, const std::string& key, const Json& value, const std::string& wanted) {
    throw TraceError(number, key + " is " + TypeText(value) + ", not " + wanted);
}

// The parser stores a whole number without a minus sign as unsigned, so -1 and 1.0 both fail this
// test while 0 and 1 pass.
bool IsCount(const Json& value) { return value.is_number_unsigned(); }

// A missing key passes, a null does not. The key is looked up as it is, while shown is its full
// place in the line for the message.
void ExpectString(const Json& object, std::string_view key, const std::string& shown, size_t number) {
    if (auto found = object.find(key); found != object.end() && !found->is_string()) {
        Wrong(number, shown, *found, "a string");
    }
}

void ExpectWhole(const Json& object, std::string_view key, const std::string& shown, size_t number) {
    // Signed and unsigned whole numbers both pass, so -5 is accepted here, unlike with IsCount.
    // 1.0 is stored as a floating-point number and is refused.
    if (auto found = object.find(key); found != object.end() && !found->is_number_integer()) {
        Wrong(number, shown, *found, "a whole number");
    }
}

void ExpectWholeNumbers(const Json& values, const std::string& shown, size_t number) {
    if (!values.is_array()) {
        Wrong(number, shown, values, "an array");
    }
    for (size_t i = 0; i < values.size(); ++i) {
        if (!values[i].is_number_integer()) {
            Wrong(number, shown + "[" + std::to_string(i) + "]", values[i], "a whole number");
        }
    }
}

// An array of objects, each checked by check with its place ("\"participants\"[2]").
template <typename Check>
void ExpectObjects(const Json& values, const std::string& shown, size_t number, Check check) {
    if (!values.is_array()) {
        Wrong(number, shown, values, "an array");
    }
    for (size_t i = 0; i < values.size(); ++i) {
        // Places count from 0, so the third entry of "participants" is shown as "participants"[2],
        // and check extends that with the key it looks at.
        const std::string at = shown + "[" + std::to_string(i) + "]";
        if (!values[i].is_object()) {
            Wrong(number, at, values[i], "an object");
        }
        check(values[i], at);
    }
}

}  // namespace

std::string TypeText(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    // dump() gives the number as JSON text, so a message can show the offending value itself.
    default: return value.dump();  // a number: itself
    }
}

// Stops at the first fault, throwing from wherever it is found. The order matters: the line must
// be an object before keys are looked up, and "kind" must be known to be a string before its text
// decides which further checks apply. Keys not mentioned here pass unchecked.
void CheckTraceLine(const Json& line, size_t number) {
    if (!line.is_object()) {
        // A message that starts with a space follows the line number directly, while one that
        // starts with a key gets a colon from TraceError.
        throw TraceError(number, " is " + TypeText(line) + ", not an object");
    }
    const auto t = line.find("t");
    if (t == line.end()) {
        throw TraceError(number, " has no \"t\"");
    }
    if (!IsCount(*t)) {
        Wrong(number, "\"t\"", *t, "a whole number of milliseconds");
    }
    const auto kind = line.find("kind");
    if (kind == line.end()) {
        throw TraceError(number, " has no \"kind\"");
    }
    for (const char* key : {"kind", "participant", "event", "status", "name", "routine", "message", "step", "state",
                            "finding", "text"}) {
        ExpectString(line, key, Quoted(key), number);
    }
    const auto args = line.find("args");
    if (args != line.end() && !args->is_object()) {
        Wrong(number, "\"args\"", *args, "an object");
    }
    // The upper bound makes the position fit in 32 bits, so 4294967295 passes and 4294967296 is
    // refused.
    if (auto domain = line.find("domain");
        domain != line.end() && !domain->is_null() && !(IsCount(*domain) && domain->get<uint64_t>() <= UINT32_MAX)) {
        Wrong(number, "\"domain\"", *domain, "a domain's position or null");
    }
    // get_ref throws the library's own type error on anything but a string. The loop above has
    // already ruled that out, as "kind" is in its list.
    const std::string& kindText = kind->get_ref<const std::string&>();
    if (kindText == "format") {
        const auto version = line.find("version");
        if (version == line.end()) {
            throw TraceError(number, " is a format line without \"version\"");
        }
        if (!IsCount(*version)) {
            Wrong(number, "\"version\"", *version, "a format's number");
        }
        // The comparison is made in 64 bits, so a very large version cannot be narrowed into one
        // that looks readable.
        if (version->get<uint64_t>() > kTraceFormat) {
            throw TraceError(number, "the trace is of format " + version->dump() + ", and this build of plyra reads " +
                                         "formats up to " + std::to_string(kTraceFormat) +
                                         ": a newer plyra wrote it (plyra --version tells this one's)");
        }
        for (const char* key : {"scenario", "plyra"}) {
            ExpectString(line, key, Quoted(key), number);
        }
    }
    // The members of "args" are checked on call lines alone; on other kinds it need only be an
    // object.
    if (args != line.end() && kindText == "call") {
        ExpectString(*args, "name", "\"args\".\"name\"", number);
        for (const char* key : {"value", "active", "mode"}) {
            ExpectWhole(*args, key, "\"args\"." + Quoted(key), number);
        }
        if (auto values = args->find("values"); values != args->end()) {
            ExpectWholeNumbers(*values, "\"args\".\"values\"", number);
        }
        if (auto entries = args->find("entries"); entries != args->end()) {
            if (!entries->is_array()) {
                Wrong(number, "\"args\".\"entries\"", *entries, "an array");
            }
            for (size_t i = 0; i < entries->size(); ++i) {
                // Each entry is itself an array of whole numbers, and a fault in it is shown with
                // both indexes, such as "args"."entries"[1][3].
                ExpectWholeNumbers((*entries)[i], "\"args\".\"entries\"[" + std::to_string(i) + "]", number);
            }
        }
    }
    if (auto cause = line.find("cause"); cause != line.end()) {
        if (!cause->is_object()) {
            Wrong(number, "\"cause\"", *cause, "an object");
        }
        // Unlike "event" and "step" below, "item" may be null as well as a string.
        if (auto item = cause->find("item"); item != cause->end() && !item->is_null() && !item->is_string()) {
            Wrong(number, "\"cause\".\"item\"", *item, "a string or null");
        }
        ExpectString(*cause, "event", "\"cause\".\"event\"", number);
        ExpectString(*cause, "step", "\"cause\".\"step\"", number);
        if (auto policy = cause->find("policy"); policy != cause->end()) {
            if (!policy->is_object()) {
                Wrong(number, "\"cause\".\"policy\"", *policy, "an object");
            }
            ExpectString(*policy, "name", "\"cause\".\"policy\".\"name\"", number);
            ExpectString(*policy, "entry", "\"cause\".\"policy\".\"entry\"", number);
        }
    }
    if (kindText == "loaded") {
        if (auto policies = line.find("policies"); policies != line.end()) {
            ExpectObjects(*policies, "\"policies\"", number, [&](const Json& policy, const std::string& at) {
                ExpectString(policy, "name", at + ".\"name\"", number);
            });
        }
    }
    if (kindText == "summary") {
        if (auto participants = line.find("participants"); participants != line.end()) {
            ExpectObjects(*participants, "\"participants\"", number, [&](const Json& entry, const std::string& at) {
                ExpectString(entry, "participant", at + ".\"participant\"", number);
                if (auto highest = entry.find("highest");
                    highest != entry.end() && !highest->is_null() && !highest->is_number_integer()) {
                    Wrong(number, at + ".\"highest\"", *highest, "a whole number or null");
                }
                if (auto trips = entry.find("trip_points"); trips != entry.end()) {
                    if (!trips->is_object()) {
                        Wrong(number, at + ".\"trip_points\"", *trips, "an object");
                    }
                    // The names of trip points are not checked, only their values: {"_PSV": 3632}
                    // and {"_AC": [3582, 3532]} both pass, while a string or a fraction does not.
                    for (const auto& [name, value] : trips->items()) {
                        const std::string where = at + ".\"trip_points\"." + Quoted(name);
                        if (value.is_array()) {
                            ExpectWholeNumbers(value, where, number);
                        } else if (!value.is_number_integer()) {
                            Wrong(number, where, value, "a whole number or an array of them");
                        }
                    }
                }
            });
        }
        if (auto findings = line.find("findings"); findings != line.end()) {
            ExpectObjects(*findings, "\"findings\"", number, [&](const Json& finding, const std::string& at) {
                // Inside a finding "t" may be missing, though on the line itself it must be there.
                if (auto time = finding.find("t"); time != finding.end() && !IsCount(*time)) {
                    Wrong(number, at + ".\"t\"", *time, "a whole number of milliseconds");
                }
                for (const char* key : {"finding", "participant", "text"}) {
                    ExpectString(finding, key, at + "." + Quoted(key), number);
                }
            });
        }
    }
}

// Gives the next line without its newline. ended tells whether a newline closed it, which next()
// needs to tell a broken line from one that was cut short. Returns false once the stream is used
// up and nothing is left in the buffer.
bool TraceReader::readLine(std::string& text, bool& ended) {
    // scanned marks where the search for a newline resumes. Bytes already searched are not
    // searched again when a long line arrives in many pieces.
    for (size_t scanned = at_;;) {
        if (const void* found = std::memchr(buffer_.data() + scanned, '\n', buffer_.size() - scanned)) {
            const size_t newline = static_cast<size_t>(static_cast<const char*>(found) - buffer_.data());
            // The whole line may arrive in one piece with its newline, so the length is checked
            // here as well as below.
            if (newline - at_ > kMaxTraceLineBytes) {
                // next() counts a line after it has been read, so the line in hand is number_ + 1.
                // The shift by 20 turns bytes into MiB: 16 << 20 becomes 16.
                throw TraceError(number_ + 1, " is longer than " + std::to_string(kMaxTraceLineBytes >> 20) + " MiB");
            }
            text.assign(buffer_, at_, newline - at_);
            at_ = newline + 1;
            ended = true;
            return true;
        }
        // Without this check, a stream that has no newline would be gathered in memory up to its
        // end.
        if (buffer_.size() - at_ > kMaxTraceLineBytes) {
            throw TraceError(number_ + 1, " is longer than " + std::to_string(kMaxTraceLineBytes >> 20) + " MiB");
        }
        if (end_) {
            if (at_ == buffer_.size()) {
                return false;
            }
            text.assign(buffer_, at_);
            at_ = buffer_.size();
            ended = false;
            return true;
        }
        // The bytes of the line begun stay; those before it are dropped (once per line).
        buffer_.erase(0, at_);
        at_ = 0;
        // Taken after the erase, because that moved the kept bytes to the front. The new bytes go
        // in right behind them.
        scanned = buffer_.size();
        buffer_.resize(scanned + kPiece);
        in_.read(buffer_.data() + scanned, static_cast<std::streamsize>(kPiece));
        const size_t got = static_cast<size_t>(in_.gcount());
        // The last read usually brings less than it asked for, and the unused tail must go, or its
        // zero bytes would count as part of the line.
        buffer_.resize(scanned + got);
        // Reading past the end sets the stream's fail and end bits, which is normal here; bad()
        // reports a real read error.
        if (in_.bad()) {
            throw TraceError(number_ + 1, " cannot be read");
        }
        // A short read does not end the trace. The loop reads once more, gets nothing, and then
        // treats what is left in the buffer as the last line.
        end_ = got == 0;
    }
}

bool TraceReader::next(Json& line) {
    std::string text;
    bool ended = false;
    while (readLine(text, ended)) {
        // Blank lines are counted before they are skipped, so the number matches the line's place
        // in the file.
        ++number_;
        if (Blank(text)) {
            continue;
        }
        // The depth is judged from the text, before a document exists that would have to be walked
        // level by level.
        if (TooDeep(text)) {
            throw TraceError(number_, " nests arrays and objects deeper than " + std::to_string(kMaxJsonDepth));
        }
        try {
            line = Json::parse(text);
        } catch (const Json::exception&) {
            // Not JSON, or a number too large to hold. A last line without its newline was cut
            // short: the trace ends before it.
            if (!ended) {
                // The number is kept for cutShort() and the trace ends as if the line were not
                // there. A last line without a newline that does parse goes on to the checks like
                // the others.
                cutShort_ = number_;
                return false;
            }
            throw TraceError(number_, " is not JSON");
        }
        CheckTraceLine(line, number_);
        // The format line starts a trace: one later on is a second trace run on into the first.
        if (line["kind"] == "format" && lines_ != 0) {
            throw TraceError(number_, " is a format line, which only the first line of a trace is (two traces "
                                      "joined in one file?)");
        }
        // Counts lines handed out, not lines read: a format line after two blank ones still finds
        // 0 here and is accepted as the first.
        ++lines_;
        return true;
    }
    return false;
}

}  // namespace plyra::tools
