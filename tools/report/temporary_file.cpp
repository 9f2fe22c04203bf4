/*
 * Creates a temporary file through mkstemp and unlinks it while its descriptor is still open, so
 * the data lives as long as the FILE. One stream serves both directions: write() appends, rewind()
 * turns to reading, and the next write() turns back to the end. The first failure is kept in
 * failed_ and error_, and later writes then do nothing.
 */
#include "tools/report/temporary_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace plyra::tools {

TemporaryFile::TemporaryFile() {
    const char* folder = std::getenv("TMPDIR");
    std::string path = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    const std::string shown = path;
    path += "/plyra-XXXXXX";
    const int descriptor = ::mkstemp(path.data());
    if (descriptor < 0) {
        throw std::runtime_error("cannot create a temporary file in " + shown + ": " + std::strerror(errno));
    }
    ::unlink(path.c_str());
    file_ = ::fdopen(descriptor, "w+b");
    if (file_ == nullptr) {
        // close() may change errno, so the reason fdopen failed is saved first.
        const int error = errno;
        ::close(descriptor);
        throw std::runtime_error("cannot create a temporary file in " + shown + ": " + std::strerror(error));
    }
}

TemporaryFile::~TemporaryFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void TemporaryFile::write(const void* data, size_t size) {
    if (failed_ || size == 0) {
        return;
    }
    // C streams need a positioning call between reading and writing, and the seek also puts new
    // bytes after the old ones.
    if (reading_) {
        reading_ = false;
        if (std::fseek(file_, 0, SEEK_END) != 0) {
            error_ = errno;
            failed_ = true;
            return;
        }
    }
    if (std::fwrite(data, 1, size, file_) != size) {
        error_ = errno;
        failed_ = true;
        return;
    }
    size_ += size;
}

std::string TemporaryFile::why() const { return error_ != 0 ? std::strerror(error_) : "write failed"; }

void TemporaryFile::rewind() {
    // Buffered bytes may reach the disk only here, so a full disk can first show at this flush.
    if (std::fflush(file_) != 0 && !failed_) {
        error_ = errno;
        failed_ = true;
    }
    std::rewind(file_);
    reading_ = true;
}

bool TemporaryFile::read(void* data, size_t size) { return std::fread(data, 1, size, file_) == size; }

bool TemporaryFile::readLine(std::string& line) {
    line.clear();
    char buffer[1 << 12];
    while (std::fgets(buffer, sizeof buffer, file_) != nullptr) {
        const size_t length = std::strlen(buffer);
        if (length > 0 && buffer[length - 1] == '\n') {
            line.append(buffer, length - 1);
            return true;
        }
        // A piece without a newline is part of a longer line, and the loop goes on collecting.
        line.append(buffer, length);
    }
    return !line.empty();
}

bool TemporaryFile::copyTo(std::ostream& out) {
    rewind();
    char buffer[1 << 16];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
        out.write(buffer, static_cast<std::streamsize>(got));
    }
    return static_cast<bool>(out);
}

}  // namespace plyra::tools
