# The two set-up commands of the README are `make run` and `make test`; both
# install missing Debian packages first (scripts/install-deps).

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= 2
WERROR     ?= $(if $(CI),ON,OFF)
GENERATOR  := -G Ninja
FUZZ_SECONDS ?= 60

.PHONY: check-layers all deps build build-asan run run-bridge test test-plain test-asan bench fuzz format bundle install clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTILE_WERROR=$(WERROR)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCORVANTILE_SANITIZE=ON -DCORVANTILE_BENCH=OFF -DCORVANTILE_WERROR=$(WERROR)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The desktop program on the demo workspace (the screen test under Xvfb when
# there is no display).
run: build
	@scripts/run-desktop $(BUILD)

# The bridge alone, serving the demo workspace to an MCP client on stdio.
run-bridge: build
	@scripts/run-demo $(BUILD)

test-plain: build
	@scripts/run-tests $(BUILD)

test-asan: build-asan
	@scripts/run-tests $(ASAN_BUILD)

# All tests, once in the release-like build and once under ASan and UBSan, then
# the bridge's fuzzer for a minute.
test: check-layers test-plain test-asan
	@scripts/run-fuzz 60

bench: build
	@scripts/run-bench $(BUILD)

# The bridge's libFuzzer target under ASan and UBSan for FUZZ_SECONDS (make fuzz FUZZ_SECONDS=600).
fuzz: deps
	@scripts/run-fuzz $(FUZZ_SECONDS)

format:
	find core bridge app tests bench scripts -name '*.h' -o -name '*.cpp' | xargs clang-format -i

# A self-contained Corvantile.app with its seal, from a build without test hooks.
bundle: deps
	cmake -S . -B build-release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DCORVANTILE_FAULT_POINTS=OFF -DCORVANTILE_TESTS=OFF -DCORVANTILE_BENCH=OFF
	cmake --build build-release -j $(JOBS)
	cmake --install build-release --prefix build-release/install

# The bundle under ~/.local, with a desktop entry and icons.
install: bundle
	@scripts/install-user build-release

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz build-release

check-layers:
	@scripts/check-layers
