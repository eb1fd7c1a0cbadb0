#include "core/business/BusinessStore.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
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
    return receipt::writes(receipt);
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
// `settled` lists the finished receipts, read only when a displaced copy is
// not one the unfinished receipts keep (which is rare: a writer was killed).
std::vector<std::string> clearAbandonedWrites(const LocalStore& store, const std::vector<Record>& receipts,
    const std::string& inbox, const std::string& decisions, std::set<std::string> folders,
    const std::function<std::vector<Record>()>& settled)
{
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
    bool all = false;
    const auto kept = [&](const Bytes& bytes) {
        const std::string digest = sha256(bytes);
        if (digests.count(digest) == 0 && !all) {
            all = true;
            try {
                for (const auto& receipt : settled()) {
                    for (const auto& entry : writesOf(receipt)) {
                        digests.insert(string(entry, "BeforeHash"));
                        digests.insert(string(entry, "AfterHash"));
                    }
                }
            } catch (const std::exception&) {
                // Unreadable: the copy is kept under a visible name.
            }
        }
        return digests.count(digest) > 0;
    };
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
    Bytes current = m_store.readSingleName(relative, kCustomerFileLimit);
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
    const std::string operation = string(receipt, "Operation");
    if (operation == "split" || operation == "unsplit") {
        write(std::string(kVolumeReceipts) + id + ".json", receipt);
        return;
    }
    const std::string active = m_inbox + "receipts/" + id + ".json";
    // A settled receipt that changes again (its archive is undone) comes back
    // to the active folder first, so it never lives in two places.
    if (!m_store.exists(active)) {
        if (auto archived = archivedRecord("receipts", id)) {
            m_store.rename(*archived, active, false);
        }
    }
    write(active, receipt);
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
            writeEntry(receipt, entry, change->second);
            faultPoint("transaction.written");
        }
        const std::string operation = string(receipt, "Operation");
        receipt["Status"] = operation == "undo" || operation == "unsplit" ? "undone" : "applied";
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
        current = m_store.readSingleName(relative, kCustomerFileLimit);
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
            file.current = m_store.readSingleName(relative, kCustomerFileLimit);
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

std::string BusinessStore::restore(Record receipt, Record note, const std::vector<std::string>& keptAside) const
{
    const bool undo = string(receipt, "Operation") == "undo";
    // An undo is judged against the blocks of the archive it undoes.
    Record archive;
    const std::string parent = string(receipt, "ParentReceiptId");
    if (undo && !parent.empty()) {
        try {
            validID(parent);
            const std::string active = m_inbox + "receipts/" + parent + ".json";
            auto settled = m_store.exists(active) ? std::nullopt : archivedRecord("receipts", parent);
            archive = read(settled ? *settled : active, kReceiptReadLimit);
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
    return string(updated, "Status");
}

namespace {

// Recovery needs only the receipts that are not finished: `prepared`,
// `needs_recovery`, and a finished one whose note has not recorded it yet.
// Reading every receipt and its note (which carries a copy of its last
// receipt, each holding the whole previous text of its files) made every
// archive and undo slower with history. So once a receipt is finished and its
// note records it, the store notes both files' identities (inode, size,
// modification and change times) in a small ledger beside the receipts, and
// recovery skips a receipt while neither file has changed since. A status
// read that stops at `Status` would still open every receipt, and still need
// the note of every finished one. The ledger adds no member to any record, so
// older versions read receipts and notes as before; receipts they write, and
// any receipt or note changed since (an edit, a restored backup), are simply
// not in the ledger with the same identity and get the full treatment.
constexpr const char* kLedger = "settled-receipts.txt";
constexpr std::uint64_t kLedgerLimit = 4194304;
constexpr std::uint64_t kRecordLimit = 25165824;

template <class Attributes>
std::string identity(const Attributes& file)
{
    return std::to_string(file.inode) + ":" + std::to_string(file.size) + ":" + std::to_string(file.modifiedNanos) + ":"
        + std::to_string(file.changedNanos);
}

struct LedgerEntry {
    std::string note;
    std::string receiptIdentity;
    std::string noteIdentity;
    std::string folders; // "." and the customer folders the receipt writes, hexadecimal, comma-separated
};

std::string hex(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::string unhex(std::string_view text)
{
    std::string out;
    auto value = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<char>(value(text[i]) << 4 | value(text[i + 1])));
    }
    return out;
}

// The folders of a receipt's customer files, where its writers stage files.
std::string foldersField(const Record& receipt)
{
    std::set<std::string> folders;
    for (const auto& entry : writesOf(receipt)) {
        std::string relative = shownPath(string(entry, "Relative"));
        std::size_t slash = relative.rfind('/');
        folders.insert(slash == std::string::npos ? std::string() : relative.substr(0, slash));
    }
    std::string field = ".";
    for (const auto& folder : folders) {
        field += (field.size() > 1 ? "," : "") + (folder.empty() ? std::string("-") : hex(folder));
    }
    return field;
}

// Whole lines of four fields only: a torn last line or anything odd counts
// as not settled.
std::map<std::string, LedgerEntry> parseLedger(const std::string& text, std::size_t& lines)
{
    std::map<std::string, LedgerEntry> ledger;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
        ++lines;
        std::vector<std::string> fields;
        std::size_t from = start;
        for (std::size_t space = text.find(' ', from); space != std::string::npos && space < end;
             from = space + 1, space = text.find(' ', from)) {
            fields.push_back(text.substr(from, space - from));
        }
        fields.push_back(text.substr(from, end - from));
        if (fields.size() != 5 || fields[0].empty() || fields[1].empty() || fields[2].empty() || fields[3].empty()
            || fields[4].empty() || fields[4][0] != '.'
            || fields[4].find_first_not_of(".,-0123456789abcdef") != std::string::npos) {
            continue;
        }
        ledger[fields[0]] = LedgerEntry {fields[1], fields[2], fields[3], fields[4]};
    }
    return ledger;
}

bool endsWithJson(const std::string& name)
{
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

} // namespace

std::string BusinessStore::ledgerLine(const std::string& receiptId, const Record& receipt) const
{
    const std::string noteId = string(receipt, "NoteId");
    validID(receiptId);
    validID(noteId);
    auto file = m_store.attributes(m_inbox + "receipts/" + receiptId + ".json");
    auto owner = m_store.attributes(m_inbox + "notes/" + noteId + ".json");
    if (!file || !owner || noteId.find_first_of(" \n") != std::string::npos) {
        return std::string();
    }
    return receiptId + " " + noteId + " " + identity(*file) + " " + identity(*owner) + " " + foldersField(receipt)
        + "\n";
}

Record BusinessStore::ledgerKey(const Record& receipt)
{
    Json writes = Json::array();
    for (const auto& entry : writesOf(receipt)) {
        writes.push_back(Json {{"Relative", string(entry, "Relative")}});
    }
    return Record {{"Id", string(receipt, "Id")}, {"NoteId", string(receipt, "NoteId")}, {"Writes", std::move(writes)}};
}

void BusinessStore::recordSettled(std::initializer_list<std::reference_wrapper<const Record>> receipts) const
{
    // Best effort: a line that is not written only means a full look next time.
    try {
        std::string lines;
        for (const Record& receipt : receipts) {
            lines += ledgerLine(string(receipt, "Id"), receipt);
        }
        if (!lines.empty()) {
            m_store.append(m_inbox + kLedger, lines);
        }
    } catch (const std::exception&) {
    }
}

namespace {

// The receipt files of the active folder, refused above the listing limit.
std::vector<FileEntry> receiptFiles(const LocalStore& store, const std::string& folder)
{
    store.path(folder, false);
    std::vector<FileEntry> listed;
    if (auto entries = store.list(folder, true)) {
        for (auto& entry : *entries) {
            if (endsWithJson(entry.name)) {
                listed.push_back(std::move(entry));
            }
        }
    }
    if (listed.size() > BusinessStore::kListLimit) {
        throw NativeError(messages::kTooManyRecords);
    }
    return listed;
}

// Note identifier -> the note file's identity now.
std::map<std::string, std::string> noteIdentities(const LocalStore& store, const std::string& folder)
{
    std::map<std::string, std::string> identities;
    if (auto entries = store.list(folder, true)) {
        for (const auto& entry : *entries) {
            if (endsWithJson(entry.name)) {
                identities[entry.name.substr(0, entry.name.size() - 5)] = identity(entry);
            }
        }
    }
    return identities;
}

// None yet, or unreadable: every receipt gets a full look.
std::map<std::string, LedgerEntry> readLedger(const LocalStore& store, const std::string& file, std::size_t& lines)
{
    lines = 0;
    try {
        return parseLedger(store.read(file, kLedgerLimit), lines);
    } catch (const std::exception&) {
        lines = 0;
        return {};
    }
}

// The receipts recovery reads, and the folders of the ones it skips.
struct Unsettled {
    std::vector<Record> receipts;
    std::vector<std::string> ids;         // the file name of each, without `.json`
    std::set<std::string> settledFolders; // where writers of finished receipts wrote
};

// Every receipt except a finished one whose note records it, as the ledger
// knows them both and neither file changed since.
Unsettled unsettledReceipts(const BusinessStore& store, const std::string& folder, const std::vector<FileEntry>& listed,
    const std::map<std::string, LedgerEntry>& ledger, const std::map<std::string, std::string>& notes)
{
    Unsettled result;
    for (const auto& entry : listed) {
        const std::string id = entry.name.substr(0, entry.name.size() - 5);
        validID(id);
        auto known = ledger.find(id);
        if (known != ledger.end() && known->second.receiptIdentity == identity(entry)) {
            auto owner = notes.find(known->second.note);
            if (owner != notes.end() && owner->second == known->second.noteIdentity) {
                const std::string& field = known->second.folders;
                for (std::size_t at = 1; at <= field.size();) {
                    std::size_t comma = std::min(field.find(',', at), field.size());
                    if (field.size() > 1) {
                        std::string_view piece = std::string_view(field).substr(at, comma - at);
                        result.settledFolders.insert(piece == "-" ? std::string() : unhex(piece));
                    }
                    at = comma + 1;
                }
                continue;
            }
        }
        result.receipts.push_back(store.read(folder + "/" + entry.name, kRecordLimit));
        result.ids.push_back(id);
    }
    return result;
}

// Appends the lines of the receipts just finished, or, once the ledger holds
// much history, rewrites it with the last line of each receipt still there.
// Best effort throughout: the ledger only ever saves work.
void saveLedger(const LocalStore& store, const std::string& file, std::map<std::string, LedgerEntry> ledger,
    std::size_t ledgerLines, const std::vector<FileEntry>& listed, const std::string& settledLines)
{
    try {
        if (ledgerLines > 2 * listed.size() + 64) {
            std::size_t added = 0;
            for (auto& [id, entry] : parseLedger(settledLines, added)) {
                ledger[id] = std::move(entry);
            }
            std::string compact;
            for (const auto& entry : listed) {
                auto known = ledger.find(entry.name.substr(0, entry.name.size() - 5));
                if (known != ledger.end()) {
                    compact += known->first + " " + known->second.note + " " + known->second.receiptIdentity + " "
                        + known->second.noteIdentity + " " + known->second.folders + "\n";
                }
            }
            store.write(file, compact, false);
        } else if (!settledLines.empty()) {
            store.append(file, settledLines);
        }
    } catch (const std::exception&) {
    }
}

} // namespace

std::string BusinessStore::settleReceipt(const Record& receipt, std::vector<std::string>& aside) const
{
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
        return restore(receipt, std::move(owner), named);
    }
    if (status == "applied") {
        // The archive finished but the note was not updated before an interruption.
        if (proposalIdOf(owner) == string(receipt, "ProposalId") && receiptIdOf(owner) != string(receipt, "Id")) {
            owner["Receipt"] = receipt;
            owner["Status"] = "applied";
            saveNote(owner);
        }
    } else if (status == "undone") {
        auto archive = owner.find("Receipt");
        // Only an undo the note has not recorded yet is completed: its archive
        // receipt still says `applied`. Completing a recorded one again would
        // throw away whatever happened to the note since (a new proposal).
        if (archive != owner.end() && archive->is_object() && !string(receipt, "ParentReceiptId").empty()
            && string(*archive, "Id") == string(receipt, "ParentReceiptId")
            && string(*archive, "Status") == "applied") {
            (*archive)["Status"] = "undone";
            Record parent = *archive;
            writeReceipt(parent);
            owner["Status"] = "undone";
            saveNote(owner);
        }
    }
    return status;
}

void BusinessStore::recoverUnlocked() const
{
    recoverVolumesUnlocked();
    const std::string folder = m_inbox + "receipts";
    const std::vector<FileEntry> listed = receiptFiles(m_store, folder);
    const std::map<std::string, std::string> notes = noteIdentities(m_store, m_inbox + "notes");
    std::size_t ledgerLines = 0;
    std::map<std::string, LedgerEntry> ledger = readLedger(m_store, m_inbox + kLedger, ledgerLines);
    Unsettled open = unsettledReceipts(*this, folder, listed, ledger, notes);

    std::vector<std::string> aside = clearAbandonedWrites(m_store, open.receipts, m_inbox, m_decisions,
        std::move(open.settledFolders), [&] { return records(folder, kListLimit); });
    std::vector<std::size_t> finished;
    for (std::size_t i = 0; i < open.receipts.size(); ++i) {
        const std::string status = settleReceipt(open.receipts[i], aside);
        if (status != "prepared" && status != "needs_recovery") {
            finished.push_back(i);
        }
    }
    // Taken once every receipt was handled: a later one may have saved the
    // note of an earlier one.
    std::string settledLines;
    for (std::size_t i : finished) {
        try {
            settledLines += ledgerLine(open.ids[i], open.receipts[i]);
        } catch (const std::exception&) {
            // Looked at in full again next time.
        }
    }
    saveLedger(m_store, m_inbox + kLedger, std::move(ledger), ledgerLines, listed, settledLines);
}

void BusinessStore::recover() const
{
    locked(m_inbox, [&] { recoverUnlocked(); });
}

} // namespace corvantile
