#pragma once

#include <cstdint>
#include <string>

#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Records.h"
#include "core/products/MacUpdates.h"

// The signed documents the test service hands the desktop program: catalogue
// products, the catalogue and the release manifest (sign with tests/products/Signer.h).
namespace corvantile::testing {

// A catalogue product whose package, `bytes`, is served under its own path.
inline Json catalogueProduct(const std::string& id, const std::string& kind, const std::string& bytes)
{
    const std::string base = build::kServiceURL;
    const std::string filename = id + "-1.0.0.zip";
    return { { "Id", id }, { "Kind", kind }, { "Name", "产品 " + id }, { "Version", "1.0.0" },
        { "Description", "说明" }, { "Status", "可用" }, { "Sha256", sha256(bytes) }, { "Filename", filename },
        { "Bytes", bytes.size() }, { "Url", base + "/desktop/products/packages/" + id + "/" + filename },
        { "GuideUrl", base + "/docs/" + id }, { "Access", "public" } };
}

// A current catalogue (sequence 3) of these products.
inline Json catalogue(const Json& products)
{
    const std::int64_t now = nowSeconds();
    return { { "Schema", 1 }, { "Product", "CorvantileProducts" }, { "Channel", "stable" }, { "Sequence", 3 },
        { "PublishedAt", now - 60 }, { "ExpiresAt", now + 86400 }, { "Products", products } };
}

// A current release manifest of version 0.3.0 whose package for `arch` is `package`.
inline Json releaseManifest(std::int64_t sequence, const std::string& arch, const std::string& package)
{
    const std::string base = build::kServiceURL;
    const std::int64_t now = nowSeconds();
    const std::string filename = "Corvantile-Mac-0.3.0-" + arch + ".zip";
    return { { "Schema", 1 }, { "Product", "CorvantileMac" }, { "Channel", "stable" }, { "Sequence", sequence },
        { "PublishedAt", now - 60 }, { "ExpiresAt", now + 86400 }, { "Version", "0.3.0" },
        { "Notes", Json::array({ "更稳定的归档", "修正提醒" }) },
        { "Packages",
            Json::array({ { { "Arch", arch }, { "Filename", filename },
                              { "Url", base + "/api/public-download?file=" + filename }, { "Sha256", sha256(package) },
                              { "Bytes", package.size() } },
                // Exactly two packages: the other architecture's never matches.
                { { "Arch", "other" }, { "Filename", "Corvantile-Mac-0.3.0-other.zip" },
                    { "Url", base + "/api/public-download?file=Corvantile-Mac-0.3.0-other.zip" },
                    { "Sha256", std::string(64, 'c') }, { "Bytes", 2048 } } }) } };
}

} // namespace corvantile::testing
