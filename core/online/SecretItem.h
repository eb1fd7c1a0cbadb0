#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "core/foundation/Records.h"

namespace corvantile {

// A failure of the system secret store, with GLib's own wording. `unavailable()`
// is true when no secret service could be reached at all (no session bus, no
// provider, a provider that cannot prompt, a locked collection or a wait that
// had to be cancelled).
class SecretStoreError : public std::runtime_error {
public:
    SecretStoreError(const std::string& text, bool unavailable);
    bool unavailable() const noexcept { return m_unavailable; }

private:
    bool m_unavailable;
};

// One generic-password item of the freedesktop Secret Service, found by its
// "service" and "account" attributes in the default collection. The item stays
// on this machine: nothing here syncs or exports it.
//
// Every call talks to the service synchronously on the calling thread and gives
// up (SecretStoreError, unavailable) after two minutes, so an unlock prompt left
// open on a desktop cannot hang the caller for ever. Failures raise
// SecretStoreError; the callers map them to their own sentences.
class SecretItem {
public:
    SecretItem(std::string service, std::string account);

    // The item's data, or nullopt when there is no such item.
    std::optional<Bytes> read() const;
    // Creates the item or replaces its data.
    void store(const Bytes& data) const;
    // Creates the item only when there is none: raises SecretStoreError (not
    // unavailable) when one already exists, and leaves that one as it is. Adds of
    // this user's processes are serialised by a lock file in $XDG_RUNTIME_DIR
    // (or a per-user file in /tmp), since the secret service itself has no
    // create-if-absent; a failure to take the lock raises too.
    void add(const Bytes& data) const;
    // Deletes the item; true when there was one.
    bool remove() const;

    const std::string& service() const noexcept { return m_service; }
    const std::string& account() const noexcept { return m_account; }

private:
    std::string m_service;
    std::string m_account;
};

} // namespace corvantile
