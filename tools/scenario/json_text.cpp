#include "tools/scenario/json_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
// parser's own errors arrive through parse_error. The frames of the stack are kept and reused, so
// that reading many small objects does not allocate their buffers again and again.
class DocumentBuilder : public nlohmann::json_sax<Json> {
public:
    DocumentBuilder(std::string_view text, const StreamedArray* streamed) : text_(text), streamed_(streamed) {}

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
        Frame& frame = top();
        if (frame.hasKey(key)) {
            throw ScenarioError(path(depth_ - 1) + "." + key, "duplicate key \"" + key + "\" (a key may appear once in an object)");
        }
        frame.key = std::move(key);
        return true;
    }

    bool end_object() override {
        Frame& frame = top();
        Json object(Json::object_t(std::make_move_iterator(frame.members.begin()),
                                   std::make_move_iterator(frame.members.end())));
        close();
        return place(std::move(object));
    }

    bool start_array(std::size_t) override {
        // The streamed array: a member of the top-level object with the streamed key.
        const bool streamed = streamed_ != nullptr && depth_ == 1 && !frames_[0].array && frames_[0].key == streamed_->key;
        if (streamed && streamed_->begin) {
            streamed_->begin(frames_[0].members);
        }
        open(true);
        top().streamed = streamed;
        return true;
    }

    bool end_array() override {
        Json array(std::move(top().elements));
        close();
        return place(std::move(array));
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
        bool streamed = false;  // elements go to the StreamedArray, not into the document
        size_t count = 0;       // elements read so far
        Json::array_t elements;
        std::vector<std::pair<std::string, Json>> members;
        std::unordered_set<std::string> keys;  // of a large object, for the duplicate check
        std::string key;  // of the member being read

        bool hasKey(const std::string& name) {
            // Objects are small: their keys are looked up in place, a large one's in a set.
            constexpr size_t kScanned = 16;
            if (members.size() < kScanned) {
                for (const auto& member : members) {
                    if (member.first == name) {
                        return true;
                    }
                }
                return false;
            }
            if (keys.empty()) {
                for (const auto& member : members) {
                    keys.insert(member.first);
                }
            }
            return !keys.insert(name).second;
        }
    };

    Frame& top() { return frames_[depth_ - 1]; }

    // The path of the value being read: "$", then ".key" or "[index]" per enclosing container (the
    // outermost `levels` of them; all by default).
    std::string path(size_t levels = SIZE_MAX) const {
        std::string path = "$";
        for (size_t i = 0; i < depth_ && i < levels; ++i) {
            const Frame& frame = frames_[i];
            path += frame.array ? "[" + std::to_string(frame.count) + "]" : "." + frame.key;
        }
        return path;
    }

    void open(bool array) {
        if (depth_ + 1 > kMaxJsonDepth) {
            throw ScenarioError(path(), "nested deeper than " + std::to_string(kMaxJsonDepth) +
                                            " levels of arrays and objects");
        }
        if (depth_ == frames_.size()) {
            frames_.emplace_back();
        }
        Frame& frame = frames_[depth_++];
        frame.array = array;
        frame.streamed = false;
        frame.count = 0;
    }

    // The frame is left empty for the next container at its depth, its buffers kept.
    void close() {
        Frame& frame = top();
        frame.elements.clear();
        frame.members.clear();
        frame.keys.clear();
        --depth_;
    }

    bool place(Json value) {
        if (depth_ == 0) {
            result_ = std::move(value);
            return true;
        }
        Frame& frame = top();
        if (frame.array) {
            if (frame.streamed) {
                streamed_->element(std::move(value), frame.count);
            } else {
                frame.elements.push_back(std::move(value));
            }
            ++frame.count;
        } else {
            frame.members.emplace_back(frame.key, std::move(value));
        }
        return true;
    }

    std::string_view text_;
    const StreamedArray* streamed_;
    std::vector<Frame> frames_;  // frames_[0 .. depth_) are open
    size_t depth_ = 0;
    Json result_;
};

}  // namespace

Json ParseJsonBytes(JsonBytes& bytes, const StreamedArray* streamed) {
    DocumentBuilder builder({}, streamed);
    JsonReader reader(bytes, builder);
    try {
        reader.read();
    } catch (const Json::exception&) {
        throw JsonReaderGaveUp{};  // the library's reading tells what it is
    }
    return builder.take();
}

Json ParseJsonText(std::string_view text, const StreamedArray* streamed) {
    try {
        JsonTextBytes bytes(text);
        return ParseJsonBytes(bytes, streamed);
    } catch (const JsonReaderGaveUp&) {
        // The library reads it from the start, and says in its own words what is wrong.
        if (streamed != nullptr && streamed->restart) {
            streamed->restart();
        }
    }
    DocumentBuilder builder(text, streamed);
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

JsonFileBytes::~JsonFileBytes() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool JsonFileBytes::open(const std::string& file) {
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        return false;
    }
    struct stat info {};
    if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<uint64_t>(info.st_size) > kMaxJsonFileBytes) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    buffer_.resize(64 * 1024);
    return true;
}

bool JsonFileBytes::next(const char** begin, const char** end) {
    // A whole piece (short only at the end of the file).
    size_t got = 0;
    while (got < buffer_.size()) {
        const ssize_t n = ::pread(fd_, buffer_.data() + got, buffer_.size() - got, static_cast<off_t>(read_ + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw JsonReaderGaveUp{};  // ReadJsonFile tells why it cannot be read
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    read_ += got;
    if (read_ > kMaxJsonFileBytes) {
        throw JsonReaderGaveUp{};  // it grew: ReadJsonFile refuses it
    }
    if (got == 0) {
        return false;
    }
    *begin = buffer_.data();
    *end = buffer_.data() + got;
    return true;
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
