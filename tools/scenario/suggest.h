// "Did you mean": the known name nearest to a misspelt one, for error messages.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace plyra::tools {

// The candidate nearest to word by edit distance (insertions, deletions, substitutions and swaps
// of neighbours, ignoring case), if it is near enough to be a slip: at most a third of the word's
// letters, and at least one. Empty when none is. The work is bounded whatever the scenario
// holds: a word of more than 64 letters gets no suggestion, and only the first 1024 candidates
// are looked at (those too long or too short to be a slip are not compared).
std::string Nearest(std::string_view word, const std::vector<std::string_view>& candidates);

// " (did you mean \"temperature\"?)", or empty when no candidate is near.
std::string DidYouMean(std::string_view word, const std::vector<std::string_view>& candidates);

}  // namespace plyra::tools
