/*
 * Pulls the text of one element out of an XML document by plain string search and decodes its
 * references. xml_text finds the first opening tag of the name and cuts the text up to the next
 * close tag. It passes that text to decode_entities, which handles the five named entities itself
 * and numeric references through character_reference.
 */
#include "aws/xml.hpp"

#include <charconv>
#include <optional>

#include "codec/utf8.hpp"

namespace lurk::aws {
namespace {

// "#65" or "#x41" (the text between '&' and ';'): the character it names, if it names one XML
// allows. Anything else stays in the text as written.
std::optional<char32_t> character_reference(std::string_view ent) {
    // A reference needs '#' and at least one more character; "#x" alone leaves empty digits and is
    // refused below.
    if (ent.size() < 2 || ent[0] != '#') return std::nullopt;
    // Only a lower-case 'x' marks hex, so "#X41" fails to parse and stays in the text as written.
    const bool hex = ent[1] == 'x';
    const std::string_view digits = ent.substr(hex ? 2 : 1);
    std::uint32_t cp = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    // Zero and code points that fail codec::is_scalar_value are refused, so "#0" stays literal.
    if (cp == 0 || !codec::is_scalar_value(cp)) return std::nullopt;
    return cp;
}

std::string decode_entities(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out.push_back(s[i]);
            continue;
        }
        // The nearest ';' ends the reference wherever it lies, so "a & b; c" takes " b" as an
        // unknown name and copies "& b;" unchanged.
        std::size_t semi = s.find(';', i);
        if (semi == std::string_view::npos) {
            out.push_back('&');
            continue;
        }
        std::string_view ent = s.substr(i + 1, semi - i - 1);
        if (ent == "amp") out.push_back('&');
        else if (ent == "lt") out.push_back('<');
        else if (ent == "gt") out.push_back('>');
        else if (ent == "quot") out.push_back('"');
        else if (ent == "apos") out.push_back('\'');
        else if (const auto cp = character_reference(ent)) codec::append_utf8(out, *cp);
        else out.append(s.substr(i, semi - i + 1));
        // Output is never scanned again, so "&amp;lt;" yields "&lt;" and not "<".
        i = semi;
    }
    return out;
}

}  // namespace

std::optional<std::string> xml_text(std::string_view doc, std::string_view tag) {
    const std::string open = "<" + std::string(tag);
    std::size_t pos = 0;
    while ((pos = doc.find(open, pos)) != std::string_view::npos) {
        std::size_t after = pos + open.size();
        // Only a following '>', space or '/' counts, so a search for Key does not match <KeyId>.
        if (after < doc.size() && (doc[after] == '>' || doc[after] == ' ' || doc[after] == '/')) {
            std::size_t gt = doc.find('>', after);
            if (gt == std::string_view::npos) return std::nullopt;
            // A self-closing <tag/> gives empty text.
            if (doc[gt - 1] == '/') return std::string();
            const std::string close = "</" + std::string(tag) + ">";
            // The text runs to the first close tag after the opening one, with any child markup
            // left inside it.
            std::size_t end = doc.find(close, gt + 1);
            if (end == std::string_view::npos) return std::nullopt;
            return decode_entities(doc.substr(gt + 1, end - gt - 1));
        }
        pos = after;
    }
    return std::nullopt;
}

}  // namespace lurk::aws
