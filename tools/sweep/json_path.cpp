/*
 * Parses the text of a path into steps and walks a JSON document along them. ParseJsonPath looks
 * at the text alone, decides whether each step is a key, a position or an id, and throws
 * std::invalid_argument when the text is malformed. Resolve takes those steps and a document, and
 * reports a step that does not fit through a message and a null result instead of throwing.
 */
#include "tools/sweep/json_path.h"

#include <stdexcept>

#include "tools/scenario/suggest.h"

namespace plyra::tools::sweep {

namespace {

// Arrays longer than this, positions written with more digits than this: no scenario has them.
constexpr size_t kMaxPositionDigits = 9;

// `at` counts from 0 and the message from 1. It may equal the text's length, which points just
// past the end, where something is missing.
[[noreturn]] void Refuse(std::string_view text, size_t at, const std::string& why) {
    throw std::invalid_argument("\"" + std::string(text) + "\": " + why + " at character " + std::to_string(at + 1));
}

// No sign is accepted, so "-1" is not a position and is taken as an id.
bool AllDigits(std::string_view word) {
    if (word.empty()) {
        return false;
    }
    for (char c : word) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

// For example, $.a[2][x]["b.c"] gives the key a, the position 2, the id x and the key b.c.
JsonPath ParseJsonPath(std::string_view text) {
    JsonPath path{std::string(text), {}};
    size_t at = 0;
    // The leading "$" is optional, but the first step still needs its "." or "[": "a.b" is refused
    // at character 1.
    if (!text.empty() && text[0] == '$') {
        at = 1;
    }
    if (at == text.size()) {
        Refuse(text, at, "the path names no value");
    }
    while (at < text.size()) {
        const char c = text[at];
        if (c == '.') {
            const size_t start = at + 1;
            size_t end = start;
            // A plain key ends at the next "." or "[", so a key that contains either has to be
            // written in quotes.
            while (end < text.size() && text[end] != '.' && text[end] != '[') {
                ++end;
            }
            if (end == start) {
                Refuse(text, start, "a key is missing");
            }
            path.steps.emplace_back(PathKey{std::string(text.substr(start, end - start))});
            at = end;
        } else if (c == '[') {
            const size_t start = at + 1;
            // Quotes always make a key, even of digits: ["0"] is the key 0, while [0] is a
            // position.
            if (start < text.size() && text[start] == '"') {
                std::string key;
                size_t i = start + 1;
                for (; i < text.size() && text[i] != '"'; ++i) {
                    if (text[i] == '\\' && i + 1 < text.size()) {
                        ++i;
                    }
                    key.push_back(text[i]);
                }
                // The length is tested first, so neither character is read past the end, also when
                // the loop ran out without finding a quote.
                if (i + 1 >= text.size() || text[i] != '"' || text[i + 1] != ']') {
                    Refuse(text, start, "a quoted key needs its closing \"]");
                }
                path.steps.emplace_back(PathKey{key});
                at = i + 2;
                continue;
            }
            const size_t end = text.find(']', start);
            if (end == std::string_view::npos) {
                Refuse(text, at, "\"[\" needs its \"]\"");
            }
            const std::string_view word = text.substr(start, end - start);
            if (word.empty()) {
                Refuse(text, start, "an empty []");
            }
            // Digits alone always mean a position, so an element whose id is all digits cannot be
            // reached by that id.
            if (AllDigits(word)) {
                // Nine digits are at most 999999999, which fits an unsigned long of any size, so
                // stoul cannot overflow. Leading zeros count as digits too.
                if (word.size() > kMaxPositionDigits) {
                    Refuse(text, start, "a position past any array");
                }
                path.steps.emplace_back(PathIndex{std::stoul(std::string(word))});
            } else {
                path.steps.emplace_back(PathId{std::string(word)});
            }
            at = end + 1;
        } else {
            Refuse(text, at, "a step starts with \".\" or \"[\"");
        }
    }
    return path;
}

// Returns a pointer into the document, not a copy, so writing through it changes the document.
// `problem` must not be null; it is written only on failure.
Json* Resolve(Json& document, const JsonPath& path, std::string* problem) {
    Json* node = &document;
    // The path walked so far, so a message names the place where the walk stopped, such as
    // "$.a[2]".
    std::string at = "$";
    for (const PathStep& step : path.steps) {
        if (const auto* key = std::get_if<PathKey>(&step)) {
            if (!node->is_object()) {
                *problem = at + " is no object, so it has no key \"" + key->name + "\"";
                return nullptr;
            }
            // find is used because operator[] would add a missing key to the document.
            auto found = node->find(key->name);
            if (found == node->end()) {
                std::vector<std::string> names;
                for (const auto& item : node->items()) {
                    names.push_back(item.key());
                }
                // The candidates are views into names, so they are taken only once names is
                // complete: growing it could move the strings.
                const std::vector<std::string_view> candidates(names.begin(), names.end());
                *problem = at + " has no key \"" + key->name + "\"" + DidYouMean(key->name, candidates);
                return nullptr;
            }
            at += "." + key->name;
            node = &*found;
        } else if (const auto* index = std::get_if<PathIndex>(&step)) {
            if (!node->is_array()) {
                *problem = at + " is no array, so it has no position " + std::to_string(index->position);
                return nullptr;
            }
            // Must come before the element is taken: operator[] on a non-const array would grow it
            // with nulls up to the position.
            if (index->position >= node->size()) {
                *problem = at + " has " + std::to_string(node->size()) + " elements, so no position " +
                           std::to_string(index->position);
                return nullptr;
            }
            at += "[" + std::to_string(index->position) + "]";
            node = &(*node)[index->position];
        } else {
            const auto& id = std::get<PathId>(step);
            if (!node->is_array()) {
                *problem = at + " is no array, so it has no element with the id \"" + id.id + "\"";
                return nullptr;
            }
            Json* match = nullptr;
            std::vector<std::string> ids;
            for (Json& element : *node) {
                // Elements without a string id are passed over. contains comes before ["id"],
                // which would otherwise insert the key.
                if (element.is_object() && element.contains("id") && element["id"].is_string()) {
                    const std::string& value = element["id"].get_ref<const std::string&>();
                    if (value == id.id) {
                        // The first element with the id wins.
                        match = &element;
                        break;
                    }
                    ids.push_back(value);
                }
            }
            if (match == nullptr) {
                const std::vector<std::string_view> candidates(ids.begin(), ids.end());
                *problem = at + " has no element with the id \"" + id.id + "\"" + DidYouMean(id.id, candidates);
                return nullptr;
            }
            at += "[" + id.id + "]";
            node = match;
        }
    }
    return node;
}

}  // namespace plyra::tools::sweep
