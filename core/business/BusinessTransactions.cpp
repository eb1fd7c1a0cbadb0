#include "core/business/BusinessStore.h"

#include <algorithm>
#include <exception>
#include <set>

#include "core/business/BusinessMessages.h"
#include "core/business/ReceiptCodec.h"
#include "core/foundation/Digest.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

constexpr std::uint64_t kCustomerFileLimit = 2097152;
constexpr std::uint64_t kReceiptReadLimit = 25165824;

const Json& writesOf(const Record& receipt)
{
    static const Json kEmpty = Json::array();
    auto writes = receipt.find("Writes");
    if (writes == receipt.end() || !writes->is_array()) {
        return kEmpty;
    }
    for (const auto& entry : *writes) {
        if (!entry.is_object()) {
            return kEmpty;
        }
    }
    return *writes;
}

std::string receiptIdOf(const Record& note)
{
    auto receipt = note.find("Receipt");
    return receipt != note.end() && receipt->is_object() ? string(*receipt, "Id") : std::string();
}

std::string proposalIdOf(const Record& note)
{
    auto proposal = note.find("Proposal");
    return proposal != note.end() && proposal->is_object() ? string(*proposal, "Id") : std::string();
}

} // namespace

namespace {

// Killed writers leave staged copies of customer text behind. Recovery clears
// those of writers that no longer run, but only where this store writes: the
// folders of the customer files its receipts name and its own record folders.
// Best effort: a folder that cannot be cleared never stops a recovery.
void clearAbandonedWrites(const LocalStore& store, const std::vector<Record>& receipts, const std::string& inbox,
    const std::string& decisions)
{
    std::set<std::string> folders;
    for (const std::string& own : {inbox, inbox + "notes/", inbox + "receipts/", decisions, decisions + "tickets/"}) {
        folders.insert(own.substr(0, own.size() - 1));
    }
    // Content a receipt keeps (or rebuilds): a killed writer's displaced copy of it is redundant.
    std::set<std::string> digests;
    for (const auto& receipt : receipts) {
        for (const auto& entry : writesOf(receipt)) {
            std::string relative = string(entry, "Relative");
            std::replace(relative.begin(), relative.end(), '\\', '/');
            std::size_t slash = relative.rfind('/');
            folders.insert(slash == std::string::npos ? std::string() : relative.substr(0, slash));
            digests.insert(string(entry, "BeforeHash"));
            digests.insert(string(entry, "AfterHash"));
        }
    }
    const auto kept = [&](const Bytes& bytes) { return digests.count(sha256(bytes)) > 0; };
    for (const auto& folder : folders) {
        try {
            store.clearAbandoned(folder, kept);
        } catch (const std::exception&) {
            // A folder name refused or unreadable: nothing of ours to clear there.
        }
    }
}

} // namespace

void BusinessStore::replace(std::string_view relative, const std::string& expected, std::string_view data) const
{
    Bytes current = m_store.read(relative, kCustomerFileLimit);
    if (sha256(current) != expected) {
        throw NativeError(messages::kFileChangedElsewhere);
    }
    // An editor may save between this check and the write: the exchange only
    // keeps the new content if what it displaced is still what was checked.
    if (!m_store.exchange(relative, current, data)) {
        throw NativeError(messages::kFileChangedElsewhere);
    }
}

void BusinessStore::writeReceipt(const Record& receipt) const
{
    std::string id = string(receipt, "Id");
    validID(id);
    write(m_inbox + "receipts/" + id + ".json", receipt);
}

Record BusinessStore::transact(Record receipt, const FileMap& changes) const
{
    writeReceipt(receipt);
    faultPoint("transaction.prepared");

    std::exception_ptr failure;
    std::string failureText;
    try {
        for (const auto& entry : writesOf(receipt)) {
            const std::string relative = string(entry, "Relative");
            auto change = changes.find(relative);
            if (change == changes.end()) {
                throw std::logic_error("transaction without new content for " + relative);
            }
            replace(relative, string(entry, "BeforeHash"), change->second);
            faultPoint("transaction.written");
        }
        receipt["Status"] = string(receipt, "Operation") == "undo" ? "undone" : "applied";
        writeReceipt(receipt);
        faultPoint("transaction.recorded");
        return receipt;
    } catch (const std::exception& error) {
        failure = std::current_exception();
        failureText = error.what();
    }

    receipt["Error"] = failureText;
    receipt["Status"] = "needs_recovery";
    writeReceipt(receipt);
    recoverUnlocked();
    std::rethrow_exception(failure);
}

bool BusinessStore::settle(const Record& receipt, const Json& entry, const Json* archived) const
{
    const std::string relative = string(entry, "Relative");
    const std::string before = string(entry, "BeforeHash");
    Bytes current;
    try {
        current = m_store.read(relative, kCustomerFileLimit);
    } catch (const std::exception&) {
        return false;
    }
    const std::string digest = sha256(current);
    if (digest == before) {
        return true;
    }
    if (digest == string(entry, "AfterHash")) {
        auto previous = receipt::decode(string(entry, "Before"));
        if (!previous || sha256(*previous) != before) {
            return false;
        }
        try {
            replace(relative, digest, *previous);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    // The file was edited since. Whatever the user wrote stays; only the
    // archive's own blocks, exactly as written, are the recovery's to judge.
    if (string(receipt, "Operation") == "undo") {
        // An undo that never reached this file left the archive whole in it.
        if (!archived) {
            return false;
        }
        try {
            return withoutBlock(current, string(*archived, "Block")).has_value();
        } catch (const std::exception&) {
            return false;
        }
    }
    const std::string block = string(entry, "Block");
    std::string seen;
    try {
        seen = text(current);
    } catch (const std::exception&) {
        seen = current; // the markers are ASCII: still found in bytes that no longer decode
    }
    bool marked = false;
    for (const auto& marker : receipt::markers(block)) {
        marked = marked || seen.find(marker) != std::string::npos;
    }
    if (!marked) {
        return true; // none of the archive is in the file
    }
    try {
        std::optional<std::string> kept = withoutBlock(current, block);
        if (!kept) {
            return false; // the user edited the block itself
        }
        replace(relative, digest, *kept);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void BusinessStore::restore(Record receipt, Record note) const
{
    // An undo is judged against the blocks of the archive it undoes.
    Json parentWrites = Json::array();
    const std::string parent = string(receipt, "ParentReceiptId");
    if (string(receipt, "Operation") == "undo" && !parent.empty()) {
        try {
            validID(parent);
            parentWrites = writesOf(read(m_inbox + "receipts/" + parent + ".json", kReceiptReadLimit));
        } catch (const std::exception&) {
            parentWrites = Json::array(); // no archive to compare with: only exact states count
        }
    }

    bool restored = true;
    for (const auto& entry : writesOf(receipt)) {
        const Json* archived = nullptr;
        for (const auto& candidate : parentWrites) {
            if (string(candidate, "Relative") == string(entry, "Relative")) {
                archived = &candidate;
                break;
            }
        }
        // Every entry is visited, even after one that cannot be restored.
        restored = settle(receipt, entry, archived) && restored;
    }

    // Rewritten only when something changed: a receipt still waiting for the
    // user must not move its note to the top of the list on every run.
    Record updated = receipt;
    updated["Status"] = restored ? "rolled_back" : "needs_recovery";
    updated["Error"] = restored ? messages::kRecovered : messages::kPartlyRecovered;
    if (updated != receipt) {
        writeReceipt(updated);
        faultPoint("recovery.receipt");
    }

    const bool undo = string(updated, "Operation") == "undo";
    Record changed = note;
    changed["Status"] = undo && restored ? "applied" : "failed";
    changed["LastError"] = string(updated, "Error");
    if (!undo) {
        changed["Receipt"] = updated;
    }
    if (changed != note) {
        saveNote(changed);
    }
}

void BusinessStore::recoverUnlocked() const
{
    std::vector<Record> receipts = records(m_inbox + "receipts", kListLimit);
    clearAbandonedWrites(m_store, receipts, m_inbox, m_decisions);
    for (auto& receipt : receipts) {
        Record owner = note(string(receipt, "NoteId"));
        const std::string status = string(receipt, "Status");
        if (status == "prepared" || status == "needs_recovery") {
            restore(std::move(receipt), std::move(owner));
        } else if (status == "applied") {
            // The archive finished but the note was not updated before an interruption.
            if (proposalIdOf(owner) == string(receipt, "ProposalId") && receiptIdOf(owner) != string(receipt, "Id")) {
                owner["Receipt"] = receipt;
                owner["Status"] = "applied";
                saveNote(owner);
            }
        } else if (status == "undone") {
            auto archive = owner.find("Receipt");
            if (archive == owner.end() || !archive->is_object() || string(receipt, "ParentReceiptId").empty()
                || string(*archive, "Id") != string(receipt, "ParentReceiptId")) {
                continue;
            }
            // Only an undo the note has not recorded yet is completed: its archive
            // receipt still says `applied`. Completing a recorded one again would
            // throw away whatever happened to the note since (a new proposal).
            if (string(*archive, "Status") != "applied") {
                continue;
            }
            (*archive)["Status"] = "undone";
            Record parent = *archive;
            writeReceipt(parent);
            owner["Status"] = "undone";
            saveNote(owner);
        }
    }
}

void BusinessStore::recover() const
{
    locked(m_inbox, [&] { recoverUnlocked(); });
}

} // namespace corvantile
