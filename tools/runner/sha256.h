// SHA-256 (FIPS 180-4), for the digest of a scenario file that a trace's first line carries: fed
// in pieces of any size, so that a file is hashed without being held whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plyra::tools {

class Sha256 {
public:
    Sha256();
    void add(std::string_view bytes);
    // The digest of every byte added, in lowercase hexadecimal (64 digits). Ends the hashing: no
    // byte may be added after it.
    std::string hex();

private:
    void block(const unsigned char* bytes);

    std::array<uint32_t, 8> state_;
    std::array<unsigned char, 64> pending_{};
    size_t pendingBytes_ = 0;
    uint64_t length_ = 0;  // bytes added (the message's length in bits is 8 times it, modulo 2^64)
};

// The digest of bytes, in lowercase hexadecimal.
std::string Sha256Hex(std::string_view bytes);

}  // namespace plyra::tools
