// The floor the bridge is measured against: the least a native stdio server can
// do. It answers every line holding "initialize" with its first argument and
// every other line with its second, each followed by a line feed.

#include <cstring>
#include <string>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        return 2;
    }
    std::string initialize = std::string(argv[1]) + "\n";
    std::string tools = std::string(argv[2]) + "\n";
    std::string buffer;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n <= 0) {
            return 0;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
            std::size_t found = buffer.find("initialize");
            const std::string& reply = found < end ? initialize : tools;
            if (::write(1, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
                return 1;
            }
            buffer.erase(0, end + 1);
        }
    }
}
