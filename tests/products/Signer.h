#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/foundation/Records.h"
#include "tests/support/TempDir.h"

namespace corvantile::testing {

// An RSA key pair made with the openssl command line, which also signs: the
// signatures the tests check come from a signer independent of the code under
// test.
class Signer {
public:
    Signer()
    {
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + file("key.pem"));
        run("openssl rsa -in " + file("key.pem")
            + " -noout -modulus | sed 's/^Modulus=//' | xxd -r -p | openssl base64 -A -out " + file("modulus.b64"));
        m_modulus = readFile(m_folder / "modulus.b64");
    }

    // The key file: <Modulus> and <Exponent> in Base64, as the maker publishes it.
    std::string keyXML() const
    {
        return "<RSAKeyValue><Modulus>" + m_modulus + "</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>";
    }
    const std::string& modulusBase64() const { return m_modulus; }

    std::string base64(const std::string& bytes) const
    {
        writeFile(m_folder / "in.bin", bytes);
        run("openssl base64 -A -in " + file("in.bin") + " -out " + file("out.b64"));
        return readFile(m_folder / "out.b64");
    }

    // RSASSA-PKCS1-v1_5 with SHA-256 over the bytes.
    std::string signature(const std::string& bytes) const
    {
        writeFile(m_folder / "message.bin", bytes);
        run("openssl dgst -sha256 -sign " + file("key.pem") + " -out " + file("signature.bin") + " "
            + file("message.bin"));
        return readFile(m_folder / "signature.bin");
    }

    // {"Payload": Base64(payload), "Signature": Base64(signature over payload)}.
    std::string envelope(const std::string& payload) const
    {
        return Json { { "Payload", base64(payload) }, { "Signature", base64(signature(payload)) } }.dump();
    }
    std::string envelope(const Json& document) const { return envelope(document.dump()); }

private:
    std::string file(const std::string& name) const { return "'" + (m_folder / name).string() + "'"; }

    static void run(const std::string& command)
    {
        if (std::system((command + " 2>/dev/null").c_str()) != 0) {
            throw std::runtime_error("command failed: " + command);
        }
    }

    TempDir m_folder;
    std::string m_modulus;
};

// One signer per test program: key generation is the slow part.
inline const Signer& sharedSigner()
{
    static const Signer signer;
    return signer;
}

} // namespace corvantile::testing
