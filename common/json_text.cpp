/*
 * Builds the quoted string in one pass, copying whole UTF-8 sequences and escaping single bytes
 * where needed.
 */
#include "common/json_text.h"

#include "common/program_exit.h"

namespace varnhold {

std::string jsonString(const std::string& text) {
    static const char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t sequence = c >= 0x80 ? utf8SequenceLength(text, i) : 0;
        if (sequence != 0) {
            out.append(text, i, sequence);
            i += sequence;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + '"';
}

}  // namespace varnhold
