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

constexpr std::string_view kVersionPattern = "^[0-9]{1,6}\\.[0-9]{1,6}\\.[0-9]{1,6}(?:-preview\\.[0-9]{1,6})?\\z";

std::optional<std::array<std::int64_t, 4>> versionNumbers(std::string_view version)
{
    if (!matches(version, kVersionPattern)) {
        return std::nullopt;
    }
    std::array<std::int64_t, 4> numbers {};
    numbers[3] = std::numeric_limits<std::int64_t>::max();
    std::string_view release = version;
    if (auto preview = version.find("-preview."); preview != std::string_view::npos) {
        numbers[3] = std::stoll(std::string(version.substr(preview + 9)));
        release = version.substr(0, preview);
    }
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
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
    const bool notFuture = __builtin_add_overflow(at, 86400, &latest) || latest >= published;
    const bool notTooLong = __builtin_add_overflow(published, 7776000, &longest) || expires <= longest;
    require(published < expires && at < expires && notFuture && notTooLong, messages::kUpdateExpired);

    const std::string version = string(manifest, "Version");
    const std::vector<std::string> notes = strings(manifest, "Notes");
    bool notesValid = notes.size() <= 12;
    for (const std::string& line : notes) {
        notesValid = notesValid && utf16Length(line) <= 500;
    }
    require(matches(version, kVersionPattern) && notesValid, messages::kUpdateVersionNotes);

    const Json* entry = nullptr;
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
    release.filename = "Corvantile-Mac-" + version + "-" + arch + ".zip";
    release.url = std::string(build::kServiceURL) + "/api/public-download?file=" + release.filename;
    release.sha = string(*entry, "Sha256");
    release.bytes = integer(*entry, "Bytes");
    release.sequence = releaseSequence;
    release.notes = notes;
    require(string(*entry, "Filename") == release.filename && string(*entry, "Url") == release.url
            && matches(release.sha, "^[0-9a-f]{64}\\z") && release.bytes >= 1024 && release.bytes <= 67108864,
        messages::kUpdatePackageInfo);
    return release;
}

std::pair<MacRelease, Bytes> MacUpdates::check() const
{
    const FetchReply reply = Transport(m_options).fetch(
        std::string(build::kServiceURL) + "/desktop/updates/mac-stable.json", kDocumentReplyLimit);
    require(reply.status == 200, messages::kUpdateCheckUnavailable);

    std::optional<Record> previous;
    try {
        previous = m_verifier.signedObject(m_store.read(kManifestFile, 524288));
    } catch (const std::exception&) {
        // No usable stored manifest: nothing to compare with.
    }
    std::int64_t minimum = sequence;
    if (previous && previous->contains("Sequence")) {
        minimum = std::max(minimum, integralValue((*previous)["Sequence"]).value_or(minimum));
    }

    MacRelease release = verify(reply.body, std::nullopt, nowSeconds(), minimum);
    if (previous && previous->contains("Sequence") && integralValue((*previous)["Sequence"]) == release.sequence) {
        require(m_verifier.signedObject(reply.body) == *previous, messages::kUpdateSequenceChanged);
    }
    m_store.write(kManifestFile, reply.body);
    return { std::move(release), reply.body };
}

std::filesystem::path MacUpdates::prepare(const MacRelease& release, std::string_view manifest) const
{
    const MacRelease current = verify(manifest, std::nullopt, nowSeconds(), sequence);
    require(current.sha == release.sha, messages::kUpdateManifestChanged);

    const std::string name = "updates/packages/" + release.sha + ".zip";
    try {
        const Bytes stored = m_store.read(name, static_cast<std::uint64_t>(std::max<std::int64_t>(release.bytes, 0)));
        if (static_cast<std::int64_t>(stored.size()) == release.bytes && sha256(stored) == release.sha) {
            return m_store.path(name);
        }
    } catch (const std::exception&) {
        // Missing or unreadable: download it.
    }

    const FetchReply reply = Transport(m_options).fetch(release.url, release.bytes);
    require(reply.status == 200 && static_cast<std::int64_t>(reply.body.size()) == release.bytes
            && sha256(reply.body) == release.sha,
        messages::kUpdatePackageIntegrity);
    return m_store.preserve(name, reply.body);
}

} // namespace corvantile
