/*
 * Turns a scenario's bytes, given whole or streamed from a file, into one digest text, and writes
 * the trace line that carries it.
 */
#include "tools/runner/trace_format.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tools/runner/sha256.h"
#include "tools/scenario/node.h"

namespace plyra::tools {

std::string ScenarioDigest(std::string_view bytes) { return "sha256:" + Sha256Hex(bytes); }

std::string ScenarioFileDigest(const std::string& file) {
    // Zeroed so that a stale error is not reported; if opening sets none, EIO stands in.
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw ScenarioError("$", "cannot read \"" + file + "\": " + std::strerror(errno != 0 ? errno : EIO));
    }
    Sha256 hash;
    std::string piece(1 << 16, '\0');
    // The last, short read fails but still counts: 70000 bytes come as 65536, then 4464.
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        hash.add(std::string_view(piece.data(), static_cast<size_t>(in.gcount())));
    }
    if (in.bad()) {
        throw ScenarioError("$", "cannot read \"" + file + "\" to the end");
    }
    return "sha256:" + hash.hex();
}

void StartTrace(Trace& trace, const std::string& scenarioDigest) {
    TraceFields fields;
    fields.key("version").value(kTraceFormat).key("scenario").value(scenarioDigest).key("plyra").value(PLYRA_VERSION);
    trace.add("format", fields);
}

}  // namespace plyra::tools
