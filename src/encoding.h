#pragma once

#include <string>
#include <string_view>

namespace freeport {

// Redirected input, told by a byte-order mark at its very start: UTF-8 or
// UTF-16LE with one (editors, PowerShell 5.1's `>`), the system's code page
// without.
class InputDecoder {
public:
    enum class Encoding { Undecided, Legacy, Utf8, Utf16le };

    // The next bytes, ready to be cut into lines: UTF-8, or left as they are
    // for Legacy. What cannot be decided or converted yet is held back.
    std::string decode(std::string_view bytes);
    // At end of input: whatever was held back.
    std::string finish();

    Encoding encoding() const { return encoding_; }

private:
    // What is held, converted where it can be; `last` at end of input.
    std::string takeHeld(bool last);
    std::string fromUtf16(bool last);

    Encoding encoding_ = Encoding::Undecided;
    std::string held_;
};

// A chunk reader for readLine() that passes what read() gives through
// `decoder`; read() returns an empty chunk at end of input.
template <class Read>
auto decoding(InputDecoder& decoder, Read read) {
    return [&decoder, read]() mutable {
        for (;;) {
            std::string bytes = read();
            if (bytes.empty()) {
                return decoder.finish();
            }
            if (std::string text = decoder.decode(bytes); !text.empty()) {
                return text;
            }
        }
    };
}

}  // namespace freeport
