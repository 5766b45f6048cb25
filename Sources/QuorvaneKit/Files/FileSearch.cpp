/*
 * Turns a typed query into folded words, tests and ranks names against them, and builds the answer
 * with its notes. Queries and names both pass through fold, so the comparisons are plain byte
 * searches. The functions that take words expect them already folded, as words() returns them. The
 * note texts are built from the limits in the header, so changing a limit changes its text.
 */
#include "QuorvaneKit/Files/FileSearch.hpp"

#include "Platform/Text.hpp"
#include "Platform/TextNames.hpp"

namespace quorvane::FileSearch {

namespace {

// Drops the fraction, so 5.0 reads "5"; std::to_string on the double would give "5.000000".
std::string whole(double seconds) {
    return std::to_string(static_cast<long long>(seconds));
}

} // namespace

const std::string& shortNote() {
    static const std::string note = "Type at least " + std::to_string(shortest) + " letters of the name.";
    return note;
}
const std::string& noLettersNote() {
    static const std::string note = "Type some letters or digits of the name.";
    return note;
}
const std::string& replacedNote() {
    static const std::string note = "A newer search took the place of this one.";
    return note;
}
const std::string& cutNote() {
    static const std::string note =
        "Showing the first " + std::to_string(most) + ". Type more of the name to find fewer.";
    return note;
}
const std::string& lateNote() {
    static const std::string note = "Showing what was found in " + whole(patience) + " seconds.";
    return note;
}

std::string fold(std::string_view text) {
    return platform::Text::foldedForSearch(text);
}

std::optional<std::vector<std::string>> words(std::string_view query) {
    // Cut to the longest allowed query before folding, so the limit counts characters as typed.
    const std::string folded = fold(platform::Text::prefixCharacters(query, longest));
    std::vector<std::string> out;
    std::vector<char32_t> part;
    bool longEnough = false;
    const auto flush = [&] {
        if (part.empty()) return;
        const std::string word = platform::Text::fromScalars(part);
        // One long word is enough, and short ones beside it are kept: "ab c" gives both words, "a
        // b" gives nothing.
        if (platform::Text::characterCount(word) >= shortest) longEnough = true;
        out.push_back(word);
        part.clear();
    };
    for (const char32_t c : platform::Text::scalars(folded)) {
        if (platform::Text::isWhiteSpace(c))
            flush();
        else
            part.push_back(c);
    }
    // The last word has no white space after it to end it.
    flush();
    if (!longEnough) return std::nullopt;
    return out;
}

std::optional<std::vector<std::string>> ask(std::string_view query, Capabilities hostCapabilities) {
    if (!hostCapabilities.contains(Capabilities::fileSearch)) return std::nullopt;
    return words(query);
}

// Can be empty for a query that words() accepts: "--" is two characters long but holds no letter
// or digit. "foo-bar" gives "foo" and "bar".
std::vector<std::string> pieces(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    // Clears the run even when it is dropped as empty or repeated, so the next one starts fresh.
    const auto keep = [&](std::string& run) {
        if (!run.empty() && std::find(out.begin(), out.end(), run) == out.end()) out.push_back(run);
        run.clear();
    };
    for (const std::string& word : words) {
        std::string run;
        for (const std::string_view character : platform::Text::characters(word)) {
            const auto scalars = platform::Text::scalars(character);
            const bool nameCharacter =
                !scalars.empty() && platform::Text::isLetterOrDigit(scalars.front()) &&
                std::all_of(scalars.begin(), scalars.end(), platform::Text::isNameScalar);
            if (nameCharacter)
                run += character;
            else
                keep(run);
        }
        keep(run);
    }
    return out;
}

bool matches(std::string_view name, const std::vector<std::string>& words) {
    const std::string folded = fold(name);
    // True for an empty word list.
    return std::all_of(words.begin(), words.end(),
                       [&](const std::string& w) { return folded.find(w) != std::string::npos; });
}

int rank(std::string_view name, const std::vector<std::string>& words) {
    const std::string folded = fold(name);
    std::string joined;
    for (const std::string& w : words)
        joined += (joined.empty() ? "" : " ") + w;
    // For the words "annual" and "report", "Annual report.pdf" ranks 0, "annual-report" ranks 1
    // and "my annual report" ranks 2. Lower is better.
    if (folded.rfind(joined, 0) == 0) return 0;
    if (!words.empty() && folded.rfind(words.front(), 0) == 0) return 1;
    return 2;
}

int compareNames(std::string_view a, std::string_view b) {
    return platform::Text::compareForSorting(a, b);
}

std::vector<Hit> ordered(std::vector<Hit> hits, const std::vector<std::string>& words) {
    // The template settles its last ties by input order, so sorting by path first keeps the result
    // from depending on the order in which hits with different paths were found.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.path < b.path; });
    return ordered(
        hits, words, [](const Hit& h) -> const std::string& { return h.name; },
        [](const Hit& h) { return h.modified; });
}

FileListing listing(std::uint32_t id, std::vector<FileEntry> entries, bool cut, bool late) {
    FileListing out;
    out.id = id;
    out.entries = std::move(entries);
    std::string note;
    if (cut) note = cutNote();
    // Both notes can apply; the space is added only when the first one is there.
    if (late) note += (note.empty() ? "" : " ") + lateNote();
    if (!note.empty()) out.note = note;
    return out;
}

FileListing noted(std::uint32_t id, std::string note) {
    FileListing out;
    out.id = id;
    out.note = std::move(note);
    return out;
}

} // namespace quorvane::FileSearch
