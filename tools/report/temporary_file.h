// A temporary file for what a reader of a trace must keep until the trace has been read to its end
// (the CSV's rows, the page's list of events, the trace that plyra check prints when it fails), so
// that memory does not grow with the trace: it lies in $TMPDIR (or /tmp), has no name once open
// (removed at once, gone when the process ends) and is written and read back through a buffer.
#pragma once

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace plyra::tools {

class TemporaryFile {
public:
    // Throws std::runtime_error ("cannot create a temporary file in /tmp: ...") when it cannot.
    TemporaryFile();
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Appends bytes; a failed write (a full disk) is remembered and told by failed().
    void write(const void* data, size_t size);
    void write(std::string_view text) { write(text.data(), text.size()); }
    // Bytes written so far.
    uint64_t size() const { return size_; }
    // The writes that failed: the file does not hold what was written (and why: "No space left on device").
    bool failed() const { return failed_; }
    std::string why() const;

    // Reads the file from its start: exactly size bytes into data, false at its end (or on an error).
    // Writing after reading starts appends again after what was written.
    void rewind();
    bool read(void* data, size_t size);
    // Reads up to the end of the next line (the newline dropped); false at the end of the file.
    bool readLine(std::string& line);
    // Copies the whole file to out; false when out fails.
    bool copyTo(std::ostream& out);

private:
    std::FILE* file_ = nullptr;
    uint64_t size_ = 0;
    bool failed_ = false;
    bool reading_ = false;
    int error_ = 0;
};

}  // namespace plyra::tools
