#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/LocalStore.h"
#include "core/foundation/Records.h"
#include "core/online/Transport.h"
#include "core/products/VerifiedCatalog.h"

namespace corvantile {

// The verified description of one downloadable application release.
struct MacRelease {
    std::string version;
    std::string arch;
    std::string sha;
    std::string filename;
    std::string url;
    std::int64_t sequence = 0;
    std::int64_t bytes = 0;
    std::vector<std::string> notes;

    bool operator==(const MacRelease&) const = default;
};

// The version of this build.
std::string macVersion();

// Version order of the update path: major, minor, patch, then the preview
// number, a release without preview counting above every preview. Versions
// that do not match the release version form are never newer.
bool newerMacVersion(std::string_view a, std::string_view than);

// How long install waits. The defaults are the product's; only tests shorten
// them, the bridge never passes anything else.
struct InstallTiming {
    std::chrono::milliseconds pause { 500 };
    int exitRounds = 120; // waiting for the old application to end
    int confirmRounds = 60; // waiting for the new application to confirm
};

// Checks for, downloads and installs signed application updates. The
// application holds one; the installer makes its own.
class MacUpdates {
public:
    // The release sequence of this build; a manifest must carry at least this
    // number, an installable one more.
    static const std::int64_t sequence;
    static constexpr const char* kManifestFile = "updates/mac-manifest.json";

    // Raises the key errors of VerifiedCatalog. `options` only ever come from
    // tests; each download uses a fresh Transport made with them.
    MacUpdates(LocalStore store, std::string_view publicKey, TransportOptions options = {});

    const LocalStore& store() const noexcept { return m_store; }
    const std::string& arch() const noexcept { return m_arch; }

    // Verifies a release manifest envelope for an architecture (none: this
    // build's) at a time with a minimum sequence.
    MacRelease verify(std::string_view data, const std::optional<std::string>& architecture, std::int64_t at,
        std::int64_t minimum) const;

    // Fetches the current manifest and stores it once it passed every check.
    std::pair<MacRelease, Bytes> check() const;

    // Delivers the verified package (the stored one when it is intact).
    std::filesystem::path prepare(const MacRelease& release, std::string_view manifest) const;

    // Writes an update plan for the bridge and returns its location.
    std::filesystem::path plan(const MacRelease& release, const std::filesystem::path& package,
        std::string_view manifest, const std::filesystem::path& target, std::int32_t pid) const;

    // Installs the update described by a plan file (the bridge's update mode).
    // Raises on failure after restoring the previous application when the
    // replacement had begun.
    static void install(const std::filesystem::path& plan);
    static void install(const std::filesystem::path& plan, const InstallTiming& timing);

private:
    LocalStore m_store;
    VerifiedCatalog m_verifier;
    std::string m_arch;
    TransportOptions m_options;
};

// The new application's side of the hand-over: marks the plan "confirmed" when
// it is awaiting the start of exactly this version at exactly this bundle.
// Every failure is ignored (the bridge then rolls back); returns whether the
// plan was confirmed.
bool confirmUpdate(
    const std::filesystem::path& plan, std::string_view ownVersion, const std::filesystem::path& ownBundle) noexcept;
// The same for the running program: this build's version and the bundle it
// was started from. The caller confirms only once its main window exists.
bool confirmUpdate(const std::filesystem::path& plan) noexcept;

// At start: finishes the plans an installer left in "replacing" or
// "awaiting-start" for the bundle at `ownBundle` and then stopped working on
// (killed after it exchanged the bundles, say). A plan for `ownVersion` is
// confirmed, as --confirm-update would; any other is marked "rolled-back" with
// "新应用未确认启动，已保留上一版本". Plans for which `stillWorked(plan file)` is
// true are left alone. Every failure is ignored; returns the plans finished.
int finishInterruptedUpdates(const LocalStore& store, std::string_view ownVersion,
    const std::filesystem::path& ownBundle,
    const std::function<bool(const std::filesystem::path&)>& stillWorked) noexcept;

// The current time in whole seconds since 1970.
std::int64_t nowSeconds();

} // namespace corvantile
