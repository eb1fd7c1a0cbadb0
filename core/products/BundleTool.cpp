// corvantile-bundle-tool: build-time helper that makes the reproducible product
// packages with their list, the bundle's information file, and the bundle seal.
//
//   corvantile-bundle-tool products <sources> <list> <payload>
//       zips <sources>/<Id>/ for every product of <list> (the built-in list
//       without sizes and digests) into <payload>/products/<Filename> and writes
//       <payload>/bundled-products.json with each package's Bytes and Sha256
//   corvantile-bundle-tool info <file>      writes the bundle's Info.json
//   corvantile-bundle-tool seal <bundle>    writes <bundle>/Contents/Seal.json
//   corvantile-bundle-tool zip <folder> <zip> [prefix]

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Records.h"
#include "core/products/AppBundle.h"
#include "core/products/BundleSeal.h"
#include "core/products/PackageArchive.h"

namespace {

void writeText(const std::filesystem::path& file, const std::string& text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

void products(
    const std::filesystem::path& sources, const std::filesystem::path& listFile, const std::filesystem::path& payload)
{
    corvantile::Json list = corvantile::parseJson(corvantile::readFileBytes(listFile, 1 << 20));
    std::filesystem::create_directories(payload / "products");
    for (corvantile::Json& product : list.at("Products")) {
        const std::string id = product.at("Id").get<std::string>();
        const std::string filename = product.at("Filename").get<std::string>();
        const std::filesystem::path zip = payload / "products" / filename;
        const std::filesystem::path partial = zip.string() + ".partial";
        corvantile::writePackage(sources / id, partial, "");
        std::filesystem::rename(partial, zip);
        const std::string bytes = corvantile::readFileBytes(zip, 1 << 30);
        product["Bytes"] = bytes.size();
        product["Sha256"] = corvantile::sha256(bytes);
    }
    writeText(payload / "bundled-products.json", corvantile::jsonData(list) + "\n");
}

void info(const std::filesystem::path& file)
{
    const corvantile::Json record = {
        { corvantile::bundle::kIdentifierKey, corvantile::bundle::kIdentifier },
        { corvantile::bundle::kVersionKey, corvantile::build::kMacVersion },
        { "CFBundleExecutable", "Corvantile" },
        { "CFBundleName", "Corvantile" },
    };
    writeText(file, corvantile::jsonData(record) + "\n");
}

int usage()
{
    std::cerr << "usage: corvantile-bundle-tool products <sources> <list> <payload> | info <file> | seal <bundle> | "
                 "zip <folder> <zip> [prefix]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // ZIP entries carry local time as well: fix it so packages are the same
    // wherever they are built.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "products" && argc == 5) {
            products(argv[2], argv[3], argv[4]);
        } else if (command == "info" && argc == 3) {
            info(argv[2]);
        } else if (command == "seal" && argc == 3) {
            corvantile::bundle::seal(argv[2]);
        } else if (command == "zip" && (argc == 4 || argc == 5)) {
            corvantile::writePackage(argv[2], argv[3], argc == 5 ? argv[4] : "");
        } else {
            return usage();
        }
    } catch (const std::exception& error) {
        std::cerr << "corvantile-bundle-tool: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
