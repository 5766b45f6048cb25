/*
 * Measures, cuts, converts, compares and classifies UTF-8 text with ICU. Whole-string operations
 * mostly pass through UTF-16 by way of `fromUtf8()` and `toUtf8()`, while `characters()` and
 * `eachScalar()` work on the original bytes. A "character" here is what ICU's root-locale break
 * rules keep together, which may be several code points; the predicates take single scalars. Where
 * ICU reports a failure, the functions fall back to a simpler result instead of passing the error
 * on. The one piece of shared state is the collator in `compareForSorting()`, used under a mutex.
 */
#include "Platform/Text.hpp"
#include "Platform/TextNames.hpp"

#include <memory>
#include <mutex>
#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace quorvane::platform::Text {

namespace {

// Malformed bytes become U+FFFD here, so a round trip through `toUtf8()` preserves only valid text
// exactly.
icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Hands each scalar of UTF-8 text to `each` (a malformed sequence as a negative value) while it says true;
// false when it stopped early.
template <class Each> bool eachScalar(std::string_view text, Each each) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // Moves `i` past at least one byte even when the sequence is malformed, so the loop always
        // ends.
        U8_NEXT(s, i, length, c);
        if (!each(c)) return false;
    }
    return true;
}

} // namespace

std::string utf8(char32_t c) {
    // Zero, surrogates and values above the Unicode range are replaced by U+FFFD, so the branches
    // below see only encodable values.
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    std::string out;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // For example, U+20AC becomes E2 82 AC: the top four bits, then two groups of six.
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
    return out;
}

bool isValidUtf8(std::string_view text) {
    return eachScalar(text, [](UChar32 c) { return c >= 0; });
}

std::size_t characterCount(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without break rules the byte count stands in, which equals the character count only for
    // simple text such as plain ASCII letters.
    if (U_FAILURE(status)) return text.size();
    icu::UnicodeString u = fromUtf8(text);
    it->setText(u);
    std::size_t count = 0;
    // Each step ends one character, so "e" followed by a combining acute counts once; empty text
    // is done at once and gives 0.
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next())
        ++count;
    return count;
}

// The views point into the caller's memory, so that text must outlive them. Joined in order, they
// give back the whole input.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    // A UTF-8 UText gives break positions as byte offsets into the original text.
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status)) it->setText(utext, status);
    if (U_FAILURE(status)) {
        // Without break rules, code points are the safest cut.
        utext_close(utext);
        std::size_t start = 0;
        for (std::size_t i = 1; i <= text.size(); ++i) {
            // Bytes of the form 10xxxxxx continue a code point, so a cut falls only before other
            // bytes or at the end: C3 A9 stays one piece.
            if (i == text.size() || (static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) {
                out.push_back(text.substr(start, i - start));
                start = i;
            }
        }
        return out;
    }
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    // The iterator reads through `utext`, so it is closed only after the last step; the views do
    // not depend on it.
    utext_close(utext);
    return out;
}

std::string prefixCharacters(std::string_view text, std::size_t count) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::UnicodeString u = fromUtf8(text);
    // This fallback counts UTF-16 units instead of characters.
    if (U_FAILURE(status)) return toUtf8(u.tempSubString(0, static_cast<int32_t>(count)));
    it->setText(u);
    // Holds the last boundary reached. A count of 0 leaves it at 0 and gives an empty string; a
    // count beyond the text leaves it at the end and gives all of it.
    int32_t end = 0;
    for (std::size_t n = 0; n < count; ++n) {
        int32_t p = it->next();
        if (p == icu::BreakIterator::DONE) break;
        end = p;
    }
    return toUtf8(u.tempSubString(0, end));
}

// Full case folding is meant for comparing, not display: "Straße" and "STRASSE" both become
// "strasse".
std::string folded(std::string_view text) {
    return toUtf8(fromUtf8(text).foldCase());
}

// The root locale keeps the result independent of the user's language: "I" becomes "i" even under
// a Turkish locale.
std::string lowercased(std::string_view text) {
    return toUtf8(fromUtf8(text).toLower(icu::Locale::getRoot()));
}

// The result can be longer than the input, as "ß" becomes "SS".
std::string uppercased(std::string_view text) {
    return toUtf8(fromUtf8(text).toUpper(icu::Locale::getRoot()));
}

// Composes equivalent spellings into one, so "e" plus U+0301 becomes U+00E9 and can be compared
// byte for byte.
std::string normalized(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString out = nfc->normalize(fromUtf8(text), status);
    return U_FAILURE(status) ? std::string(text) : toUtf8(out);
}

std::string foldedForSearch(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // ICU calls do nothing once `status` holds a failure, so one check covers both instances. The
    // fallback still ignores case but keeps accents.
    if (U_FAILURE(status)) return folded(text);
    // Compatibility decomposition maps full- and half-width forms to their ordinary ones and splits marks
    // off their letters, so dropping the non-spacing marks removes accents.
    icu::UnicodeString decomposed = nfkd->normalize(fromUtf8(text), status);
    if (U_FAILURE(status)) return folded(text);
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
        // A code point outside the basic plane takes two UTF-16 units, so a fixed step of one
        // would visit half of it again.
        i += U16_LENGTH(c);
    }
    // Recomposing joins what decomposition split but the mark filter kept, such as Hangul
    // syllables. In all, "CAFÉ" becomes "cafe".
    icu::UnicodeString out = nfc->normalize(bare.foldCase(), status);
    return U_FAILURE(status) ? folded(text) : toUtf8(out);
}

int compareForSorting(std::string_view a, std::string_view b) {
    static std::mutex mutex;
    // Built once, at the first call, so a later change of the default locale does not alter the
    // order.
    static std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The POSIX locale sorts capitals first; people expect the root order there.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getName()).find("POSIX") != std::string_view::npos)
            locale = icu::Locale::getRoot();
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
        // Secondary strength ignores case but not accents: "File" and "file" compare as 0, so a
        // zero result does not mean equal bytes.
        c->setStrength(icu::Collator::SECONDARY);
        // Digit runs compare by value, which puts "file2" before "file10".
        c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return c;
    }();
    std::lock_guard lock(mutex);
    if (!collator) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    UErrorCode status = U_ZERO_ERROR;
    auto r = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                   icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    return r == UCOL_LESS ? -1 : (r == UCOL_EQUAL ? 0 : 1);
}

// Tab and newline are controls in Unicode, so they come back as `control` and not as a separator.
Category category(char32_t scalar) {
    switch (u_charType(static_cast<UChar32>(scalar))) {
    case U_CONTROL_CHAR:
        return Category::control;
    case U_FORMAT_CHAR:
        return Category::format;
    case U_LINE_SEPARATOR:
        return Category::lineSeparator;
    case U_PARAGRAPH_SEPARATOR:
        return Category::paragraphSeparator;
    case U_SPACE_SEPARATOR:
        return Category::spaceSeparator;
    default:
        return Category::other;
    }
}

bool isNameScalar(char32_t scalar) {
    const auto c = static_cast<UChar32>(scalar);
    // Join controls are invisible but occur inside words of some scripts, so they belong to a
    // name.
    if (u_isUAlphabetic(c) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER ||
           type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// Narrower than `isNameScalar()`: combining marks and numerals such as U+2167 are not accepted.
bool isLetterOrDigit(char32_t scalar) {
    return u_isalpha(static_cast<UChar32>(scalar)) || u_isdigit(static_cast<UChar32>(scalar));
}

bool isLetterOrMark(char32_t scalar) {
    // The macro turns the category into a single bit, so one test covers all letter and mark
    // categories.
    return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

bool isUppercaseLetter(char32_t scalar) {
    // Titlecase letters such as U+01C5 have a category of their own and give false.
    return u_charType(static_cast<UChar32>(scalar)) == U_UPPERCASE_LETTER;
}

bool isWhiteSpace(char32_t scalar) {
    // Covers tab and newline too, which `category()` reports as controls.
    return u_isUWhiteSpace(static_cast<UChar32>(scalar));
}

std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    eachScalar(text, [&out](UChar32 c) {
        // A malformed sequence leaves a U+FFFD in its place instead of vanishing.
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
        return true;
    });
    return out;
}

std::string fromScalars(const std::vector<char32_t>& scalars) {
    std::string out;
    for (char32_t c : scalars) {
        uint8_t buf[4];
        int32_t n = 0;
        // Reset for each scalar, because the macro sets it only on failure.
        UBool error = false;
        U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
        // Surrogates and out-of-range values are dropped, whereas `utf8()` replaces them; a zero
        // is kept as a NUL byte.
        if (error) continue;
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    return out;
}

} // namespace quorvane::platform::Text
