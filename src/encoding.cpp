#include "encoding.h"

namespace freeport {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16leBom = "\xFF\xFE";
constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isPrefixOf(std::string_view part, std::string_view whole) {
    return part.size() < whole.size() && whole.starts_with(part);
}

}  // namespace

std::string InputDecoder::decode(std::string_view bytes) {
    held_.append(bytes);
    if (encoding_ == Encoding::Undecided) {
        if (held_.starts_with(kUtf8Bom)) {
            encoding_ = Encoding::Utf8;
            held_.erase(0, kUtf8Bom.size());
        } else if (held_.starts_with(kUtf16leBom)) {
            encoding_ = Encoding::Utf16le;
            held_.erase(0, kUtf16leBom.size());
        } else if (isPrefixOf(held_, kUtf8Bom) || isPrefixOf(held_, kUtf16leBom)) {
            return {};
        } else {
            encoding_ = Encoding::Legacy;
        }
    }
    return takeHeld(false);
}

std::string InputDecoder::finish() {
    if (encoding_ == Encoding::Undecided) {
        encoding_ = Encoding::Legacy;
    }
    return takeHeld(true);
}

std::string InputDecoder::takeHeld(bool last) {
    if (encoding_ == Encoding::Utf16le) {
        return fromUtf16(last);
    }
    std::string out = std::move(held_);
    held_.clear();
    return out;
}

// Converts the whole code units held; an odd byte or a high surrogate at the
// end waits for the rest, unless this is the last of the input.
std::string InputDecoder::fromUtf16(bool last) {
    std::string out;
    std::size_t i = 0;
    auto unit = [this](std::size_t at) {
        return static_cast<char16_t>(static_cast<unsigned char>(held_[at]) |
                                     static_cast<unsigned char>(held_[at + 1]) << 8);
    };
    while (i + 2 <= held_.size()) {
        char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 4 > held_.size()) {
                if (!last) {
                    break;
                }
                appendUtf8(out, kReplacement);
                i += 2;
                continue;
            }
            char16_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
                i += 4;
                continue;
            }
            appendUtf8(out, kReplacement);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, u);
        }
        i += 2;
    }
    held_.erase(0, i);
    if (last && !held_.empty()) {
        appendUtf8(out, kReplacement);
        held_.clear();
    }
    return out;
}

}  // namespace freeport
