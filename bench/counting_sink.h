// A stream buffer that counts what it is given and keeps nothing: the benchmarks write their
// traces to it, so that the disk stays out of their figures.
#pragma once

#include <cstddef>
#include <streambuf>

namespace plyra::bench {

class CountingBuffer : public std::streambuf {
public:
    size_t bytes = 0;

protected:
    std::streamsize xsputn(const char*, std::streamsize count) override {
        bytes += static_cast<size_t>(count);
        return count;
    }
    int_type overflow(int_type c) override {
        ++bytes;
        return traits_type::not_eof(c) ? c : traits_type::to_int_type('\0');
    }
};

}  // namespace plyra::bench
