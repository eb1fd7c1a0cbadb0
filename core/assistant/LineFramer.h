#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvantile {

// Splits the bridge's standard input into messages: one message per line, ended
// by a line feed only (a carriage return before it stays part of the line).
// Holds the bytes that do not form a complete line yet.
class LineFramer {
public:
    static constexpr std::size_t kReadChunk = 4096;
    // The longest line accepted (without its line feed), and the most bytes that
    // may wait without a line feed.
    static constexpr std::size_t kLargestMessage = 524288;

    // Appends `chunk` and hands every complete line to `onLine`, in order. Raises
    // NativeError "请求过大" for an over-long line or too many waiting bytes; the
    // lines before it have already been handed on.
    template <class OnLine>
    void feed(std::string_view chunk, OnLine&& onLine)
    {
        m_buffer.append(chunk);
        std::size_t start = 0;
        for (;;) {
            std::size_t end = m_buffer.find('\n', m_scanned);
            if (end == std::string::npos) {
                break;
            }
            if (end - start > kLargestMessage) {
                tooLarge();
            }
            std::string_view line(m_buffer.data() + start, end - start);
            start = end + 1;
            m_scanned = start;
            onLine(line);
        }
        m_buffer.erase(0, start);
        m_scanned = m_buffer.size();
        if (m_buffer.size() > kLargestMessage) {
            tooLarge();
        }
    }

    // Bytes waiting without a line feed.
    std::size_t waiting() const noexcept { return m_buffer.size(); }

private:
    [[noreturn]] static void tooLarge();

    std::string m_buffer;
    std::size_t m_scanned = 0; // everything before this offset holds no line feed
};

} // namespace corvantile
