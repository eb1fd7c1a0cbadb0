#include "core/online/Keychain.h"

#include "core/foundation/NativeError.h"
#include "core/online/OnlineMessages.h"
#include "core/online/SecretItem.h"

namespace corvantile::Keychain {

namespace {

const SecretItem& item()
{
    static const SecretItem session(kService, kAccount);
    return session;
}

} // namespace

std::optional<Bytes> read()
{
    std::optional<Bytes> data;
    try {
        data = item().read();
    } catch (const SecretStoreError&) {
        throw NativeError(messages::kKeychainUnavailable);
    }
    require(!data || data->size() <= kReadLimit, messages::kKeychainFormat);
    return data;
}

void save(const Bytes& data)
{
    // The store has no separate update and add; whether an item is there decides
    // which failure the user is told about.
    bool exists = false;
    try {
        exists = item().read().has_value();
    } catch (const SecretStoreError&) {
        throw NativeError(messages::kKeychainUpdateFailed);
    }
    try {
        item().store(data);
    } catch (const SecretStoreError&) {
        throw NativeError(exists ? messages::kKeychainUpdateFailed : messages::kKeychainAddFailed);
    }
}

void remove()
{
    try {
        item().remove();
    } catch (const SecretStoreError&) {
        throw NativeError(messages::kKeychainRemoveFailed);
    }
}

} // namespace corvantile::Keychain
