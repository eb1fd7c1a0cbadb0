#include "core/business/BusinessStore.h"

#include <algorithm>
#include <exception>
#include <set>

#include "core/business/BusinessMessages.h"
#include "core/business/ReceiptCodec.h"
#include "core/foundation/Digest.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/Messages.h"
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

// A customer file's relative path as the user reads it.
std::string shownPath(std::string relative)
{
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return relative;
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
// Returns the relative names (with `/`) of displaced saves it kept aside.
std::vector<std::string> clearAbandonedWrites(const LocalStore& store, const std::vector<Record>& receipts,
    const std::string& inbox, const std::string& decisions)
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
    std::vector<std::string> aside;
    for (const auto& folder : folders) {
        try {
            store.clearAbandoned(folder, kept, &aside);
        } catch (const std::exception&) {
            // A folder name refused or unreadable: nothing of ours to clear there.
        }
    }
    return aside;
}

// The file a kept-aside copy belongs to: `甲/05-状态卡.conflict-1a2b3c4d.md` -> `甲/05-状态卡.md`.
std::string ownerOfConflict(const std::string& kept)
{
    std::size_t at = kept.rfind(".conflict-");
    if (at == std::string::npos || kept.size() < at + 18) {
        return std::string();
    }
    return kept.substr(0, at) + kept.substr(at + 18);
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

namespace {

// The archive's markers still in a file: decoded text, or the raw bytes when
// they no longer decode (the markers are ASCII and still found there).
bool holdsMarkers(std::string_view bytes, const std::string& block)
{
    std::string seen;
    try {
        seen = BusinessStore::text(bytes);
    } catch (const std::exception&) {
        seen = bytes;
    }
    for (const auto& marker : receipt::markers(block)) {
        if (seen.find(marker) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

BusinessStore::Settled BusinessStore::settle(const Json& entry) const
{
    const std::string relative = string(entry, "Relative");
    const std::string before = string(entry, "BeforeHash");
    Settled result;
    auto fail = [&](std::string error) {
        result.fine = false;
        result.error = std::move(error);
        return result;
    };
    Bytes current;
    try {
        current = m_store.read(relative, kCustomerFileLimit);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    const std::string digest = sha256(current);
    if (digest == before) {
        return result;
    }
    if (digest == string(entry, "AfterHash")) {
        auto previous = receipt::decode(string(entry, "Before"));
        if (!previous || sha256(*previous) != before) {
            return fail("");
        }
        try {
            replace(relative, digest, *previous);
        } catch (const std::exception& error) {
            return fail(error.what());
        }
        return result;
    }

    // The file was edited since. Whatever the user wrote stays; only the
    // archive's own blocks, exactly as written, are the recovery's to judge.
    const std::string block = string(entry, "Block");
    if (!holdsMarkers(current, block)) {
        return result; // none of the archive is in the file
    }
    try {
        std::optional<std::string> kept = withoutBlock(current, block);
        if (!kept) {
            result.blockEdited = true;
            return fail("");
        }
        replace(relative, digest, *kept);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    return result;
}

std::vector<BusinessStore::Settled> BusinessStore::settleUndo(
    const Record& receipt, const Json& archiveWrites, bool& finished) const
{
    // Where each file stands: the archive whole in it (exactly as before the
    // undo, or with the user's lines around it), the archive gone from it
    // (exactly as the undo wrote it, or edited since), or neither.
    enum class State { archived, undone, blockEdited, failed };
    struct File {
        State state = State::failed;
        bool exact = false;
        Bytes current;
        std::string digest;
        std::string block;
        std::string error;
    };
    const Json& writes = writesOf(receipt);
    std::vector<File> files;
    bool undoneByEdit = false;
    for (const auto& entry : writes) {
        File file;
        const std::string relative = string(entry, "Relative");
        for (const auto& candidate : archiveWrites) {
            if (string(candidate, "Relative") == relative) {
                file.block = string(candidate, "Block");
                break;
            }
        }
        try {
            file.current = m_store.read(relative, kCustomerFileLimit);
            file.digest = sha256(file.current);
            if (file.digest == string(entry, "BeforeHash")) {
                file.state = State::archived;
                file.exact = true;
            } else if (file.digest == string(entry, "AfterHash")) {
                file.state = State::undone;
                file.exact = true;
            } else if (file.block.empty()) {
                file.state = State::failed; // no archive to compare with: only exact states count
            } else if (withoutBlock(file.current, file.block)) {
                file.state = State::archived;
            } else if (!holdsMarkers(file.current, file.block)) {
                file.state = State::undone;
                undoneByEdit = true;
            } else {
                file.state = State::blockEdited;
            }
        } catch (const std::exception& error) {
            file.state = State::failed;
            file.error = error.what();
        }
        files.push_back(std::move(file));
    }

    // Rolling back would have to put the archive back into a file the user
    // has edited since the undo took it out; then the undo is finished
    // instead, on every file.
    finished = undoneByEdit;
    std::vector<Settled> result;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Json& entry = writes[i];
        const File& file = files[i];
        const std::string relative = string(entry, "Relative");
        Settled settled;
        try {
            switch (file.state) {
            case State::failed:
                settled.fine = false;
                settled.error = file.error;
                break;
            case State::blockEdited:
                settled.fine = false;
                settled.blockEdited = true;
                break;
            case State::archived:
                if (finished) {
                    // Just the archive's block comes out; the user's lines stay.
                    std::optional<std::string> without = withoutBlock(file.current, file.block);
                    if (!without) {
                        settled.fine = false;
                    } else {
                        replace(relative, file.digest, *without);
                    }
                }
                break;
            case State::undone:
                if (!finished && file.exact) {
                    auto previous = receipt::decode(string(entry, "Before"));
                    if (!previous || sha256(*previous) != string(entry, "BeforeHash")) {
                        settled.fine = false;
                    } else {
                        replace(relative, file.digest, *previous);
                    }
                }
                break;
            }
        } catch (const std::exception& error) {
            settled.fine = false;
            settled.error = error.what();
        }
        result.push_back(std::move(settled));
    }
    return result;
}

void BusinessStore::restore(Record receipt, Record note, const std::vector<std::string>& keptAside) const
{
    const bool undo = string(receipt, "Operation") == "undo";
    // An undo is judged against the blocks of the archive it undoes.
    Record archive;
    const std::string parent = string(receipt, "ParentReceiptId");
    if (undo && !parent.empty()) {
        try {
            validID(parent);
            archive = read(m_inbox + "receipts/" + parent + ".json", kReceiptReadLimit);
        } catch (const std::exception&) {
            archive = Record(); // no archive to compare with: only exact states count
        }
    }

    bool finished = false;
    std::vector<Settled> files;
    if (undo) {
        files = settleUndo(receipt, archive.is_object() ? writesOf(archive) : Json::array(), finished);
    } else {
        for (const auto& entry : writesOf(receipt)) {
            // Every entry is visited, even after one that cannot be restored.
            files.push_back(settle(entry));
        }
    }

    bool restored = true;
    std::string edited;
    std::string inUse;
    const Json& writes = writesOf(receipt);
    for (std::size_t i = 0; i < files.size(); ++i) {
        restored = restored && files[i].fine;
        if (files[i].blockEdited) {
            edited += (edited.empty() ? "" : "、") + shownPath(string(writes[i], "Relative"));
        }
        if (files[i].error == messages::kFileInUse) {
            inUse = files[i].error;
        }
    }

    // Rewritten only when something changed: a receipt still waiting for the
    // user must not move its note to the top of the list on every run.
    Record updated = receipt;
    if (restored) {
        updated["Status"] = finished ? "undone" : "rolled_back";
        updated["Error"] = finished ? messages::kUndoFinished : messages::kRecovered;
    } else {
        updated["Status"] = "needs_recovery";
        updated["Error"] = !edited.empty() ? messages::kBlockEditedBefore + edited + messages::kBlockEditedAfter
            : !inUse.empty()               ? inUse
                                           : std::string(messages::kPartlyRecovered);
    }
    if (!keptAside.empty()) {
        std::string names;
        for (const auto& name : keptAside) {
            names += (names.empty() ? "" : "、") + name;
        }
        updated["Error"] = string(updated, "Error") + messages::kSaveKeptAside + names;
    }
    if (updated != receipt) {
        writeReceipt(updated);
        faultPoint("recovery.receipt");
    }

    Record changed = note;
    if (finished && restored) {
        // The undo went through after all: the archive is undone like any other.
        auto carried = changed.find("Receipt");
        if (archive.is_object() && string(archive, "Status") != "undone") {
            archive["Status"] = "undone";
            writeReceipt(archive);
        }
        if (carried != changed.end() && carried->is_object() && string(*carried, "Id") == parent) {
            changed["Receipt"] = archive;
            changed["Status"] = "undone";
        }
        changed["LastError"] = string(updated, "Error");
    } else {
        changed["Status"] = undo && restored ? "applied" : "failed";
        changed["LastError"] = string(updated, "Error");
        if (!undo) {
            changed["Receipt"] = updated;
        }
    }
    if (changed != note) {
        saveNote(changed);
    }
}

void BusinessStore::recoverUnlocked() const
{
    std::vector<Record> receipts = records(m_inbox + "receipts", kListLimit);
    std::vector<std::string> aside = clearAbandonedWrites(m_store, receipts, m_inbox, m_decisions);
    for (auto& receipt : receipts) {
        Record owner = note(string(receipt, "NoteId"));
        const std::string status = string(receipt, "Status");
        if (status == "prepared" || status == "needs_recovery") {
            // A save displaced by a writer killed mid-exchange is named in the
            // note of the transaction that was writing that file.
            std::vector<std::string> named;
            for (const auto& entry : writesOf(receipt)) {
                const std::string relative = shownPath(string(entry, "Relative"));
                for (auto kept = aside.begin(); kept != aside.end();) {
                    if (ownerOfConflict(*kept) == relative) {
                        named.push_back(*kept);
                        kept = aside.erase(kept);
                    } else {
                        ++kept;
                    }
                }
            }
            restore(std::move(receipt), std::move(owner), named);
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
