#pragma once

#include <chrono>
#include <string>

namespace corvantile {

// ISO 8601 in UTC with milliseconds at fixed width (YYYY-MM-DDTHH:MM:SS.mmmZ), so
// string order is time order.
std::string stamp();
std::string stamp(std::chrono::system_clock::time_point when);

} // namespace corvantile
