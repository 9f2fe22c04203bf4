/*
 * Finds the known name closest to a misspelt one and words it as a hint for an error message.
 * DidYouMean asks Nearest, which scores the candidates with Distance and keeps the lowest score
 * within its limit. An empty string means no suggestion at each stage, so the hint can be appended
 * unconditionally.
 */
#include "tools/scenario/suggest.h"

#include <algorithm>
#include <cctype>

namespace plyra::tools {

namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Optimal string alignment distance.
size_t Distance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b; row and
    // column 0 are pure deletions and insertions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Swapped neighbours cost one edit instead of two substitutions: "ab" against "ba"
            // gives d[0][0] + 1 = 1.
            if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) && Lower(a[i - 2]) == Lower(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::string Nearest(std::string_view word, const std::vector<std::string_view>& candidates) {
    // Long words are no slips: comparing them would only cost time.
    if (word.empty() || word.size() > 64) {
        return {};
    }
    // A 2-letter word may differ by 1 edit, an 11-letter one by 3.
    const size_t allowed = std::max<size_t>(1, word.size() / 3);
    std::string_view best;
    size_t bestDistance = allowed + 1;
    for (std::string_view candidate : candidates) {
        const size_t distance = Distance(word, candidate);
        // The strict comparison keeps the earliest candidate on a tie. The word itself is skipped,
        // but a candidate differing only in case scores 0 and is suggested.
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
