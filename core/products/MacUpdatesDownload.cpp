// The network half of application updates: fetching the signed manifest and
// the package. Kept apart from verification so that the update installer, and
// with it the bridge, does not pull in the HTTPS client.
#include "core/products/MacUpdates.h"
#include <array>
#include <limits>
#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"
#include "core/products/Delivery.h"
#include "core/products/ProductsMessages.h"
#include "core/online/Transport.h"

namespace corvantile {

// The stored manifest, read only up to 524288 bytes, raises the minimum sequence, so an older
// manifest than the last accepted one is refused.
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
    // A stored Sequence that is not an integer leaves the minimum unchanged.
    std::int64_t minimum = sequence;
    if (previous && previous->contains("Sequence")) {
        minimum = std::max(minimum, integralValue((*previous)["Sequence"]).value_or(minimum));
    }

    MacRelease release = verify(reply.body, std::nullopt, nowSeconds(), minimum);
    // At an unchanged sequence the new signed object must equal the stored one exactly.
    if (previous && previous->contains("Sequence") && integralValue((*previous)["Sequence"]) == release.sequence) {
        require(m_verifier.signedObject(reply.body) == *previous, messages::kUpdateSequenceChanged);
    }
    // Written only after every check above has passed.
    m_store.write(kManifestFile, reply.body);
    return { std::move(release), reply.body };
}

std::filesystem::path MacUpdates::prepare(const MacRelease& release, std::string_view manifest) const
{
    // The manifest is checked again at the current time, since it may have expired since check.
    const MacRelease current = verify(manifest, std::nullopt, nowSeconds(), sequence);
    require(current.sha == release.sha, messages::kUpdateManifestChanged);

    // Stored under its digest, so one name holds exactly one package content.
    const std::string name = "updates/packages/" + release.sha + ".zip";
    try {
        // A negative size becomes a read limit of zero.
        const Bytes stored = m_store.read(name, static_cast<std::uint64_t>(std::max<std::int64_t>(release.bytes, 0)));
        if (static_cast<std::int64_t>(stored.size()) == release.bytes && sha256(stored) == release.sha) {
            return m_store.path(name);
        }
    } catch (const std::exception&) {
        // Missing or unreadable: download it.
    }

    // The download is capped at the announced size.
    const FetchReply reply = Transport(m_options).fetch(release.url, release.bytes);
    require(reply.status == 200 && static_cast<std::int64_t>(reply.body.size()) == release.bytes
            && sha256(reply.body) == release.sha,
        messages::kUpdatePackageIntegrity);
    // A differing file already under this name is renamed aside before the verified bytes are
    // written in its place.
    setAsideChanged(m_store, name, reply.body);
    return m_store.preserve(name, reply.body);
}

} // namespace corvantile
