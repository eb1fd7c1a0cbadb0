/*
 * Formats a time point as a UTC ISO 8601 stamp by splitting its milliseconds into whole seconds
 * for gmtime_r and a three-digit fraction.
 */
#include "core/foundation/Stamp.h"

#include <cstdio>
#include <ctime>

namespace corvantile {

std::string stamp(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(millis / 1000);
    auto fraction = static_cast<int>(millis % 1000);
    // Before the epoch the remainder is negative: -1 ms gives seconds 0 and fraction -1, corrected
    // here to second -1 and fraction 999.
    if (fraction < 0) {
        fraction += 1000;
        seconds -= 1;
    }
    std::tm tm {};
    gmtime_r(&seconds, &tm);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    return buffer;
}

std::string stamp()
{
    return stamp(std::chrono::system_clock::now());
}

} // namespace corvantile
