// A position in a scenario document: a JSON value with its path ("$.participants[0].type"), and
// the readers that turn it into the Machine's values. Every reader throws ScenarioError naming
// the path when the value is not what the key wants.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/ntdef.h"

namespace plyra::tools {

using Json = nlohmann::ordered_json;

// A scenario that cannot run: the path of the offending key or value and what is wrong with it.
// Text of a scenario's own repeated in a refusal (an unknown key, a path through it) is shown up to
// `limit` bytes, cut at a character's start, with the count of the bytes left out: a scenario of
// megabytes must not make an error line of megabytes.
std::string BoundedText(std::string text, size_t limit);
inline constexpr size_t kErrorPathBytes = 256;
inline constexpr size_t kErrorMessageBytes = 1024;

class ScenarioError : public std::runtime_error {
public:
    ScenarioError(std::string path, const std::string& message)
        : ScenarioError(Bounded{BoundedText(std::move(path), kErrorPathBytes), BoundedText(message, kErrorMessageBytes)}) {}
    const std::string& path() const { return path_; }
    const std::string& message() const { return message_; }

private:
    struct Bounded {
        std::string path;
        std::string message;
    };
    explicit ScenarioError(Bounded bounded)
        : std::runtime_error(bounded.path + ": " + bounded.message), path_(std::move(bounded.path)),
          message_(std::move(bounded.message)) {}

    std::string path_;
    std::string message_;
};

// A node's path is put together only when it is asked for (a refusal): a node holds the path of
// the node it started from and the keys and indexes below it, the keys as the document holds
// them, so that making a node allocates nothing.
class Node {
public:
    Node(const Json& value, std::string path) : value_(&value), root_(std::move(path)) {}

    const Json& json() const { return *value_; }
    std::string path() const;
    [[noreturn]] void fail(const std::string& message) const;

    bool isObject() const { return value_->is_object(); }
    bool isArray() const { return value_->is_array(); }
    bool isString() const { return value_->is_string(); }
    bool isNull() const { return value_->is_null(); }
    bool isInteger() const { return value_->is_number_integer(); }

    // An object whose keys are all among the allowed ones.
    void expectObject(std::initializer_list<std::string_view> allowed) const;
    void expectObject() const;  // any keys
    void expectArray() const;
    // An array of exactly n elements.
    void expectArray(size_t n) const;

    Node operator[](std::string_view key) const;  // the key must be present
    std::optional<Node> get(std::string_view key) const;
    Node operator[](size_t index) const;
    size_t size() const;
    // The object's members in document order.
    std::vector<std::pair<std::string, Node>> members() const;
    std::vector<Node> elements() const;
    // The elements of an array of at most `most` of them.
    std::vector<Node> elements(size_t most) const;

    // A JSON integer or a "0x..." string. Negative integers stand for their 32-bit two's
    // complement; anything outside -2^31 .. 2^32-1 is refused.
    uint32_t u32() const;
    uint16_t u16() const;
    uint8_t u8() const;
    // For domain handles: 0 .. 2^64-1 (no negatives).
    uint64_t u64() const;
    bool boolean() const;
    std::string string() const;
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", any case.
    GUID guid() const;
    // A status name ("STATUS_UNSUCCESSFUL") or "0x...".
    NTSTATUS status() const;
    // Hexadecimal text, an even number of digits (spaces allowed between bytes).
    std::vector<uint8_t> hex() const;
    // A list of at most `most` integers, or a single integer as a list of one.
    std::vector<uint32_t> u32List(size_t most) const;

private:
    // The member key (a key of the document) or, for an element, its index.
    struct Segment {
        std::string_view key;
        size_t index;
    };
    static constexpr size_t kNoIndex = SIZE_MAX;
    static constexpr size_t kSegments = 6;
    Node child(const Json& value, std::string_view key, size_t index) const;

    const Json* value_;
    std::string root_;  // the path segments_ start from
    Segment segments_[kSegments];
    size_t count_ = 0;
};

// Text helpers shared by the loader and the runner.
std::optional<GUID> ParseGuid(std::string_view text);
std::string GuidText(const GUID& guid);  // upper case, with braces
std::optional<std::vector<uint8_t>> ParseHex(std::string_view text);
std::string HexText(const uint8_t* bytes, size_t size);  // lower case, no separators
std::string Utf8(const std::u16string& text);
std::u16string Utf16(std::string_view text);
// "2026-01-01T00:00:00Z" as system time (100 ns units since 1601).
std::optional<LONGLONG> ParseUtcTime(std::string_view text);

}  // namespace plyra::tools
