/*
 * Checks signed release manifests and orders release versions. verify takes the signed object from
 * the verifier and checks it in four groups, each with its own message: identity and minimum
 * sequence, the time window, version and notes, then the package entry for one architecture. The
 * download filename and URL are derived from version and architecture, and the entry must repeat
 * them exactly.
 */
#include "core/products/MacUpdates.h"

#include <array>
#include <limits>

#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"
#include "core/products/ProductsMessages.h"

namespace corvantile {

namespace {

// Three numbers of one to six digits, optionally followed by -preview. and a fourth; the digit
// limit keeps every stoll below overflow.
constexpr std::string_view kVersionPattern = "^[0-9]{1,6}\\.[0-9]{1,6}\\.[0-9]{1,6}(?:-preview\\.[0-9]{1,6})?\\z";

std::optional<std::array<std::int64_t, 4>> versionNumbers(std::string_view version)
{
    if (!matches(version, kVersionPattern)) {
        return std::nullopt;
    }
    std::array<std::int64_t, 4> numbers {};
    // A release without preview gets the largest value in the fourth place, so "2.3.1" gives
    // {2,3,1,max} and ranks above "2.3.1-preview.4", which gives {2,3,1,4}.
    numbers[3] = std::numeric_limits<std::int64_t>::max();
    std::string_view release = version;
    if (auto preview = version.find("-preview."); preview != std::string_view::npos) {
        // Nine is the length of "-preview.", so the substring is the preview number alone.
        numbers[3] = std::stoll(std::string(version.substr(preview + 9)));
        release = version.substr(0, preview);
    }
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        // The last number has no dot after it; find then yields npos and min clamps to the end.
        const auto end = std::min(release.find('.', start), release.size());
        numbers[static_cast<std::size_t>(i)] = std::stoll(std::string(release.substr(start, end - start)));
        start = end + 1;
    }
    return numbers;
}

} // namespace

const std::int64_t MacUpdates::sequence = build::kReleaseSequence;

std::string macVersion()
{
    return build::kMacVersion;
}

std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool newerMacVersion(std::string_view a, std::string_view than)
{
    auto left = versionNumbers(a);
    auto right = versionNumbers(than);
    if (!left || !right) {
        return false;
    }
    // std::array compares element by element, so major decides first and preview last.
    return *left > *right;
}

MacUpdates::MacUpdates(LocalStore store, std::string_view publicKey, TransportOptions options)
    : m_store(std::move(store))
    , m_verifier(publicKey)
    , m_arch(build::kArchitecture)
    , m_options(std::move(options))
{
}

MacRelease MacUpdates::verify(
    std::string_view data, const std::optional<std::string>& architecture, std::int64_t at, std::int64_t minimum) const
{
    const Record manifest = m_verifier.signedObject(data);
    const std::string arch = architecture.value_or(m_arch);

    const std::int64_t releaseSequence = integer(manifest, "Sequence");
    require(integer(manifest, "Schema") == 1 && string(manifest, "Product") == "CorvantileMac"
            && string(manifest, "Channel") == "stable" && releaseSequence >= minimum,
        messages::kUpdateIdentity);

    const std::int64_t published = integer(manifest, "PublishedAt");
    const std::int64_t expires = integer(manifest, "ExpiresAt");
    std::int64_t latest = 0;
    std::int64_t longest = 0;
    // A sum that overflows counts as passing. Example: at 1000 gives latest 87400, so PublishedAt
    // 87400 passes and 87401 fails.
    const bool notFuture = __builtin_add_overflow(at, 86400, &latest) || latest >= published;
    // ExpiresAt may lie at most 7776000 seconds after PublishedAt; again an overflowing sum
    // passes.
    const bool notTooLong = __builtin_add_overflow(published, 7776000, &longest) || expires <= longest;
    require(published < expires && at < expires && notFuture && notTooLong, messages::kUpdateExpired);

    const std::string version = string(manifest, "Version");
    const std::vector<std::string> notes = strings(manifest, "Notes");
    // At most 12 note lines, each at most 500 UTF-16 units.
    bool notesValid = notes.size() <= 12;
    for (const std::string& line : notes) {
        notesValid = notesValid && utf16Length(line) <= 500;
    }
    require(matches(version, kVersionPattern) && notesValid, messages::kUpdateVersionNotes);

    const Json* entry = nullptr;
    // The manifest must list exactly two package objects; the first whose Arch equals the wanted
    // architecture is used.
    if (manifest.contains("Packages") && manifest["Packages"].is_array() && manifest["Packages"].size() == 2
        && manifest["Packages"][0].is_object() && manifest["Packages"][1].is_object()) {
        for (const Json& candidate : manifest["Packages"]) {
            if (string(candidate, "Arch") == arch) {
                entry = &candidate;
                break;
            }
        }
    }
    require(entry != nullptr, messages::kUpdateNoPackage);

    MacRelease release;
    release.version = version;
    release.arch = arch;
    // Built rather than read: version 1.2.0 for arch a gives "Corvantile-Mac-1.2.0-a.zip".
    release.filename = "Corvantile-Mac-" + version + "-" + arch + ".zip";
    release.url = std::string(build::kServiceURL) + "/api/public-download?file=" + release.filename;
    release.sha = string(*entry, "Sha256");
    release.bytes = integer(*entry, "Bytes");
    release.sequence = releaseSequence;
    release.notes = notes;
    // The size must lie between 1024 and 67108864 bytes, and the digest must be 64 lowercase hex
    // digits.
    require(string(*entry, "Filename") == release.filename && string(*entry, "Url") == release.url
            && matches(release.sha, "^[0-9a-f]{64}\\z") && release.bytes >= 1024 && release.bytes <= 67108864,
        messages::kUpdatePackageInfo);
    return release;
}

} // namespace corvantile
