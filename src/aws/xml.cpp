#include "aws/xml.hpp"

namespace lurk::aws {
namespace {

std::string decode_entities(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out.push_back(s[i]);
            continue;
        }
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
        else if (ent.size() > 1 && ent[0] == '#') {
            unsigned long cp = 0;
            try {
                cp = ent[1] == 'x' ? std::stoul(std::string(ent.substr(2)), nullptr, 16)
                                   : std::stoul(std::string(ent.substr(1)), nullptr, 10);
            } catch (...) {
                out.append(s.substr(i, semi - i + 1));
                i = semi;
                continue;
            }
            if (cp < 0x80) {
                out.push_back(static_cast<char>(cp));
            } else if (cp < 0x800) {
                out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else if (cp < 0x10000) {
                out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else {
                out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
        } else {
            out.append(s.substr(i, semi - i + 1));
        }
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
        if (after < doc.size() && (doc[after] == '>' || doc[after] == ' ' || doc[after] == '/')) {
            std::size_t gt = doc.find('>', after);
            if (gt == std::string_view::npos) return std::nullopt;
            if (doc[gt - 1] == '/') return std::string();
            const std::string close = "</" + std::string(tag) + ">";
            std::size_t end = doc.find(close, gt + 1);
            if (end == std::string_view::npos) return std::nullopt;
            return decode_entities(doc.substr(gt + 1, end - gt - 1));
        }
        pos = after;
    }
    return std::nullopt;
}

}  // namespace lurk::aws
