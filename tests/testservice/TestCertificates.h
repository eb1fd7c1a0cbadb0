#pragma once

#include <string>

namespace corvantile::testing {

// A certificate and its private key, both PEM.
struct PemIdentity {
    std::string certificate;
    std::string key;
};

// A throw-away certificate authority made in memory at test time (P-256 keys,
// SHA-256 signatures). Nothing is read from or written to disk here; callers put
// the PEM text where they need it.
class TestCA {
public:
    // A new CA with its own key, valid from a day ago for ten days.
    explicit TestCA(const std::string& commonName = "Corvantile Test CA");

    const std::string& certificate() const { return m_ca.certificate; }

    // A server certificate for `host` (subject CN and DNS subjectAltName) signed by
    // this CA. `expired` makes one whose validity ended yesterday.
    PemIdentity issue(const std::string& host, bool expired = false) const;

private:
    PemIdentity m_ca;
};

// A self-signed server certificate for `host`, trusted by no bundle.
PemIdentity selfSignedIdentity(const std::string& host);

} // namespace corvantile::testing
