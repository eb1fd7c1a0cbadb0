#pragma once

#include <string_view>

// Named step boundaries inside multi-step file operations. Test builds
// (CORVANTILE_FAULT_POINTS) let a test helper process stop itself at a chosen
// step to prove crash safety; release builds compile every call away.
namespace corvantile {

#ifdef CORVANTILE_FAULT_POINTS
using FaultHook = void (*)(std::string_view step);
void setFaultHook(FaultHook hook) noexcept;
void faultPoint(std::string_view step);
#else
inline void faultPoint(std::string_view) {}
#endif

} // namespace corvantile
