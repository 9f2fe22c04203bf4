#include "tools/scenario/json_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <unordered_set>
#include <utility>
#include <vector>

namespace plyra::tools {

namespace {

// Builds the document from the parser's events, with its own stack: it knows the path of every
// value as it is read, so each refusal can name it. Refusals are thrown as ScenarioError; the
// parser's own errors arrive through parse_error.
class DocumentBuilder : public nlohmann::json_sax<Json> {
public:
    explicit DocumentBuilder(std::string_view text) : text_(text) {}

    Json take() { return std::move(result_); }

    bool null() override { return place(Json(nullptr)); }
    bool boolean(bool value) override { return place(Json(value)); }
    bool number_integer(number_integer_t value) override { return place(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return place(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return place(Json(value)); }
    bool string(string_t& value) override { return place(Json(std::move(value))); }
    bool binary(binary_t& value) override { return place(Json::binary(std::move(value))); }

    bool start_object(std::size_t) override {
        open(false);
        return true;
    }

    bool key(string_t& key) override {
        Frame& frame = frames_.back();
        if (!frame.keys.insert(key).second) {
            throw ScenarioError(path(frames_.size() - 1) + "." + key, "duplicate key \"" + key + "\" (a key may appear once in an object)");
        }
        frame.key = std::move(key);
        return true;
    }

    bool end_object() override {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        Json object(Json::object_t(std::make_move_iterator(frame.members.begin()),
                                   std::make_move_iterator(frame.members.end())));
        return place(std::move(object));
    }

    bool start_array(std::size_t) override {
        open(true);
        return true;
    }

    bool end_array() override {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        return place(Json(std::move(frame.elements)));
    }

    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) override {
        if (error.id == 406) {
            // A number the library cannot hold (1e400): it names the value, not the syntax.
            throw ScenarioError(path(), "number " + token + " is out of range");
        }
        std::string what = error.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the reason.
        const auto colon = what.find(": ");
        throw ScenarioError("$", "not valid JSON at " + LineAndColumn(text_, position == 0 ? 0 : position - 1) +
                                     (colon == std::string::npos ? "" : ": " + what.substr(colon + 2)));
    }

private:
    struct Frame {
        bool array = false;
        Json::array_t elements;
        std::vector<std::pair<std::string, Json>> members;
        std::unordered_set<std::string> keys;
        std::string key;  // of the member being read
    };

    // The path of the value being read: "$", then ".key" or "[index]" per enclosing container (the
    // outermost `levels` of them; all by default).
    std::string path(size_t levels = SIZE_MAX) const {
        std::string path = "$";
        for (size_t i = 0; i < frames_.size() && i < levels; ++i) {
            const Frame& frame = frames_[i];
            path += frame.array ? "[" + std::to_string(frame.elements.size()) + "]" : "." + frame.key;
        }
        return path;
    }

    void open(bool array) {
        if (frames_.size() + 1 > kMaxJsonDepth) {
            throw ScenarioError(path(), "nested deeper than " + std::to_string(kMaxJsonDepth) +
                                            " levels of arrays and objects");
        }
        frames_.emplace_back();
        frames_.back().array = array;
    }

    bool place(Json value) {
        if (frames_.empty()) {
            result_ = std::move(value);
        } else if (frames_.back().array) {
            frames_.back().elements.push_back(std::move(value));
        } else {
            frames_.back().members.emplace_back(frames_.back().key, std::move(value));
        }
        return true;
    }

    std::string_view text_;
    std::vector<Frame> frames_;
    Json result_;
};

}  // namespace

Json ParseJsonText(std::string_view text) {
    DocumentBuilder builder(text);
    try {
        Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, true);
    } catch (const ScenarioError&) {
        throw;
    } catch (const Json::exception& error) {
        // Anything else the library raises is still an error of the text, never an abort.
        throw ScenarioError("$", std::string("not valid JSON: ") + error.what());
    }
    return builder.take();
}

std::string ReadJsonFile(const std::string& file) {
    const bool standardInput = file == "-";
    if (!standardInput) {
        struct stat info {};
        if (stat(file.c_str(), &info) != 0) {
            throw ScenarioError("$", "cannot read \"" + file + "\": " + std::strerror(errno));
        }
        if (S_ISDIR(info.st_mode)) {
            throw ScenarioError("$", "\"" + file + "\" is a directory");
        }
    }
    std::ifstream opened;
    if (!standardInput) {
        opened.open(file, std::ios::binary);
        if (!opened) {
            throw ScenarioError("$", "cannot read \"" + file + "\": " + std::strerror(errno));
        }
    }
    std::istream& in = standardInput ? std::cin : opened;
    // Read at most one byte past the limit, so that an endless input (a device, a pipe that never
    // closes its end aside) is refused instead of filling memory.
    std::string text;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxJsonFileBytes) {
            throw ScenarioError("$", std::string(standardInput ? "standard input" : "\"" + file + "\"") +
                                         " holds more than " + std::to_string(kMaxJsonFileBytes >> 20) +
                                         " MiB (the largest scenario or expectations file)");
        }
    }
    if (in.bad()) {
        throw ScenarioError("$", "cannot read \"" + file + "\"");
    }
    return text;
}

std::string LineAndColumn(std::string_view text, size_t byte) {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace plyra::tools
