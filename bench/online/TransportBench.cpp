#include <benchmark/benchmark.h>

#include "core/online/ServiceURL.h"
#include "core/online/Transport.h"
#include "tests/testservice/TestService.h"

namespace corvantile {
namespace {

using testing::ServiceReply;
using testing::TestService;

// One request of the given body size against the local HTTPS service: TLS
// handshake, header checks and the streamed limit included, as every fetch
// opens its own connection.
void BM_FetchOverLoopback(benchmark::State& state)
{
    TestService service;
    const auto size = state.range(0);
    service.answer("GET", "/body", ServiceReply::sized(size, state.range(1) != 0));
    const Transport transport(service.transportOptions());
    const std::string url = serviceURL() + "/body";
    for (auto _ : state) {
        benchmark::DoNotOptimize(transport.fetch(url, kDocumentReplyLimit));
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_FetchOverLoopback)->Args({0, 0})->Args({8192, 0})->Args({262144, 0})->Args({262144, 1})->UseRealTime();

void BM_TrustedServiceURL(benchmark::State& state)
{
    const std::string url = serviceURL() + "/api/public-download?file=Corvantile-0.2.0-preview.2-x64.zip";
    for (auto _ : state) {
        benchmark::DoNotOptimize(trustedServiceURL(url));
    }
}
BENCHMARK(BM_TrustedServiceURL);

} // namespace
} // namespace corvantile
BENCHMARK_MAIN();
