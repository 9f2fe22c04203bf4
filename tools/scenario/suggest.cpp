#include "tools/scenario/suggest.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace plyra::tools {

namespace {

// The work a suggestion may take, whatever the scenario holds: a word longer than kMaxWord gets
// none (long words are no slips), a candidate whose length is further from the word's than a slip
// allows is not compared (the distance is at least the difference), and only the first
// kMaxCandidates candidates are looked at. Every comparison is then of at most kMaxWord by
// kMaxCandidate letters, in three rows on the stack.
constexpr size_t kMaxWord = 64;
constexpr size_t kMaxAllowed = kMaxWord / 3;
constexpr size_t kMaxCandidate = kMaxWord + kMaxAllowed;
constexpr size_t kMaxCandidates = 1024;

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Optimal string alignment distance, for b of at most kMaxCandidate letters.
size_t Distance(std::string_view a, std::string_view b) {
    // Rows i - 2, i - 1 and i of the distance matrix.
    std::array<std::array<size_t, kMaxCandidate + 1>, 3> rows{};
    auto row = [&rows](size_t i) -> std::array<size_t, kMaxCandidate + 1>& { return rows[i % 3]; };
    for (size_t j = 0; j <= b.size(); ++j) {
        row(0)[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        auto& d = row(i);
        const auto& up = row(i - 1);
        d[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
            d[j] = std::min({up[j] + 1, d[j - 1] + 1, up[j - 1] + cost});
            if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) && Lower(a[i - 2]) == Lower(b[j - 1])) {
                d[j] = std::min(d[j], row(i - 2)[j - 2] + 1);
            }
        }
    }
    return row(a.size())[b.size()];
}

}  // namespace

std::string Nearest(std::string_view word, const std::vector<std::string_view>& candidates) {
    if (word.empty() || word.size() > kMaxWord) {
        return {};
    }
    const size_t allowed = std::max<size_t>(1, word.size() / 3);
    std::string_view best;
    size_t bestDistance = allowed + 1;
    const size_t looked = std::min(candidates.size(), kMaxCandidates);
    for (size_t k = 0; k < looked; ++k) {
        const std::string_view candidate = candidates[k];
        const size_t apart = candidate.size() > word.size() ? candidate.size() - word.size() : word.size() - candidate.size();
        if (apart > allowed) {
            continue;  // too far apart to be a slip, however alike
        }
        const size_t distance = Distance(word, candidate);
        if (distance < bestDistance && candidate != word) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return bestDistance <= allowed ? std::string(best) : std::string();
}

std::string DidYouMean(std::string_view word, const std::vector<std::string_view>& candidates) {
    const std::string nearest = Nearest(word, candidates);
    return nearest.empty() ? std::string() : " (did you mean \"" + nearest + "\"?)";
}

}  // namespace plyra::tools
