/*
 * Turns an approved note proposal into Markdown blocks placed at the start of each affected
 * customer's log, state and overview files, and undoes that by removing the exact block again.
 * planned checks that the proposal is current and has no open questions, compares each event's
 * context fingerprint, and pairs every file's old bytes with its new bytes under size limits.
 * apply and undo run under the inbox lock and first run recovery. They then hand the file changes,
 * together with a prepared receipt, to transact, and finally save the note's new status and record
 * the settled receipts. Text taken from the note is escaped for &, < and > before it goes into a
 * block.
 */
#include "core/business/BusinessStore.h"

#include "core/business/BusinessMessages.h"
#include "core/business/ReceiptCodec.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

// Each customer file may be at most 2 MiB (2097152 bytes) once the block is added.
constexpr std::uint64_t kCustomerFileLimit = 2097152;
// Limit on the summed previous sizes of all files touched by one archive: 8 MiB.
constexpr std::uint64_t kArchiveTotalLimit = 8388608;

void replaceAll(std::string& text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    // The search resumes after each replacement, so text inserted by `to` is never searched again.
    // Escaping "&" into "&amp;" therefore does not loop.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

std::string escaped(std::string text)
{
    // "&" is replaced first, so the ampersands introduced by "&lt;" and "&gt;" are not escaped a
    // second time.
    replaceAll(text, "&", "&amp;");
    replaceAll(text, "<", "&lt;");
    replaceAll(text, ">", "&gt;");
    return text;
}

std::string escapedItem(std::string text)
{
    text = escaped(std::move(text));
    // Continuation lines are indented two spaces so they stay inside the Markdown list item.
    replaceAll(text, "\n", "\n  ");
    return text;
}

std::string quoted(std::string text)
{
    text = escaped(std::move(text));
    // Each new line gets "> " so multi-line text stays within one blockquote.
    replaceAll(text, "\n", "\n> ");
    return text;
}

struct ListSection {
    const char* key;
    const char* label;
};

// Sections are written in this order in details(). A section with no items is left out.
constexpr ListSection kSections[] = {
    {"Facts", "事实 / 用户转述"},
    {"Judgments", "个人判断（不等于已证实事实）"},
    {"TeamOpinions", "团队意见"},
    {"OpenQuestions", "待核问题"},
};

// Events of a hand-edited note may be anything; only a list of objects is archived.
const Json* eventsOf(const Record& proposal)
{
    auto events = proposal.find("Events");
    if (events == proposal.end() || !events->is_array()) {
        return nullptr;
    }
    // One non-object event rejects the whole list, and planned then raises the malformed-events
    // error.
    for (const auto& event : *events) {
        if (!event.is_object()) {
            return nullptr;
        }
    }
    return &*events;
}

bool noOpenQuestions(const Record& proposal)
{
    auto questions = proposal.find("Questions");
    // Absent, null or an empty array counts as no open questions. Anything else, even a non-array
    // value, blocks archiving.
    return questions == proposal.end() || questions->is_null() || (questions->is_array() && questions->empty());
}

std::size_t occurrences(const std::string& text, const std::string& block)
{
    std::size_t count = 0;
    // Counts non-overlapping matches by resuming after each one. For example, "abab" in "ababab"
    // counts once.
    for (std::size_t at = text.find(block); at != std::string::npos; at = text.find(block, at + block.size())) {
        ++count;
    }
    return count;
}

} // namespace

std::optional<std::string> BusinessStore::withoutBlock(std::string_view bytes, const std::string& block)
{
    std::string decoded = text(bytes);
    // The block must appear exactly once. With zero matches it was edited away, and with two its
    // removal would be ambiguous, so nullopt is returned. An empty block also gives nullopt.
    if (block.empty() || occurrences(decoded, block) != 1) {
        return std::nullopt;
    }
    // Erases the single match and keeps every byte outside it.
    decoded.erase(decoded.find(block), block.size());
    return decoded;
}

std::string BusinessStore::details(const Record& event)
{
    const std::string eventDate = string(event, "EventDate");
    std::string out = "**" + escaped(string(event, "Summary")) + "**\n";
    // A missing event date is written as a fixed placeholder text.
    out += "来源：" + escaped(string(event, "Source")) + "；事件日期：" + (eventDate.empty() ? "未明确" : eventDate) + "\n";
    out += "项目：" + escaped(string(event, "Project")) + "；联系人：" + escaped(string(event, "Contact")) + "\n";
    for (const auto& section : kSections) {
        std::vector<std::string> items = strings(event, section.key);
        if (items.empty()) {
            continue;
        }
        out += "\n";
        out += section.label;
        out += "：\n";
        // Items are separated by a line feed, and each starts with "- ". escapedItem indents any
        // further lines of an item.
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) {
                out += "\n";
            }
            out += "- " + escapedItem(items[i]);
        }
        out += "\n";
    }
    out += "\n下一步：" + escaped(string(event, "NextAction")) + "；负责人：" + escaped(string(event, "Owner"))
        + "；复核日：" + string(event, "DueDate") + "\n";
    out += "本次补充不自动改变原销售阶段；后续工作请结合原始记录核对。\n";
    return out;
}

FileMap BusinessStore::blocks(const Record& note) const
{
    // This overload scans all customers. blocksOf lets planned pass a list it has already checked.
    return blocksOf(note, customers());
}

FileMap BusinessStore::blocksOf(const Record& note, const std::vector<Record>& customers) const
{
    FileMap map;
    auto proposal = note.find("Proposal");
    // A note without a proposal object yields an empty map rather than an error.
    if (proposal == note.end() || !proposal->is_object()) {
        return map;
    }
    const Json* events = eventsOf(*proposal);
    if (!events) {
        throw NativeError(messages::kEventsMalformed);
    }
    const std::string noteId = string(note, "Id");
    const std::string proposalId = string(*proposal, "Id");
    // Provenance and the original text are the same for every event, so they are built once
    // outside the loop.
    const std::string provenance = "录入：" + string(note, "CreatedAt") + "；动态ID：" + noteId + "；归档方案：" + proposalId
        + "\n\n";
    const std::string original = "\n原始输入（用户记录）：\n> " + quoted(string(note, "Text")) + "\n补充说明：\n> "
        + quoted(string(note, "Clarification")) + "\n原始条目：`" + m_inbox + "notes/" + noteId + ".json`\n";

    for (std::size_t i = 0; i < events->size(); ++i) {
        const Record& event = (*events)[i];
        Record owner = customerIn(customers, string(event, "CustomerId"));
        // The entry id joins the note id, proposal id and event index, for example "n1-p2-0". The
        // start and end markers around each block carry it.
        const std::string entry = noteId + "-" + proposalId + "-" + std::to_string(i);
        const std::string start = "<!-- corvantile-dynamic:" + entry + " -->\n";
        const std::string end = "<!-- /corvantile-dynamic:" + entry + " -->\n\n";
        const std::string body = details(event);

        // Events naming the same customer add to the same file entries, so each file gets one
        // combined block, in event order.
        map[string(owner, "Log")] += start + "## 客户动态\n\n" + provenance + body + original + end;
        map[string(owner, "State")] += start + "## 最新动态补充\n\n" + provenance + body + end;
        map[string(owner, "Overview")] += start + "### " + escaped(string(owner, "Name")) + " · 动态\n\n" + provenance
            + body + end;
    }
    return map;
}

std::vector<ArchiveChange> BusinessStore::planned(
    const Record& record, const std::string& proposalID, const std::vector<Record>* known) const
{
    const std::string status = string(record, "Status");
    auto receipt = record.find("Receipt");
    // A note already applied with this proposal plans nothing; applyWith treats that as already
    // done.
    if (status == "applied" && receipt != record.end() && receipt->is_object()
        && string(*receipt, "ProposalId") == proposalID) {
        return {};
    }
    auto proposal = record.find("Proposal");
    if (proposal == record.end() || !proposal->is_object()) {
        throw NativeError(messages::kNoProposal);
    }
    auto noteRevision = proposal->contains("NoteRevision") ? integralValue((*proposal)["NoteRevision"]) : std::nullopt;
    // The proposal must be the one named, in proposed status, made against the note's current
    // revision, and free of open questions.
    if (status != "proposed" || string(*proposal, "Id") != proposalID || !noteRevision
        || *noteRevision != integer(record, "Revision") || !noOpenQuestions(*proposal)) {
        throw NativeError(messages::kProposalNotReady);
    }
    const Json* events = eventsOf(*proposal);
    if (!events) {
        throw NativeError(messages::kEventsMalformed);
    }

    // One scan serves every event's context and the block map; a recent one
    // serves when each customer named is still exactly as it listed.
    std::vector<Record> customerList;
    // With a known list, each event's customer must appear in it exactly once, and customerAt on
    // its folder must return an identical record. Any mismatch clears the list and falls back to a
    // full scan.
    if (!events->empty() && known) {
        for (const auto& event : *events) {
            const std::string id = string(event, "CustomerId");
            const Record* listed = nullptr;
            int count = 0;
            for (const auto& customer : *known) {
                if (string(customer, "Id") == id) {
                    listed = &customer;
                    ++count;
                }
            }
            const std::optional<Record> now = count == 1 ? customerAt(string(*listed, "Relative")) : std::nullopt;
            if (!now || *now != *listed) {
                customerList.clear();
                break;
            }
            customerList.push_back(*now);
        }
    }
    if (!events->empty() && customerList.empty()) {
        customerList = customers();
    }
    // The fingerprint alone: the context was read from exactly these bytes
    // when the proposal was made. They are the archive's starting point too;
    // the transaction checks each file again right before replacing it.
    FileMap read;
    for (const auto& event : *events) {
        // contextVersion receives `read`, and the planning below takes files from it when present
        // instead of reading them again.
        const std::string version = contextVersion(customerIn(customerList, string(event, "CustomerId")), &read);
        if (string(event, "ContextVersion") != version) {
            throw NativeError(messages::kContextChangedRedo);
        }
    }

    std::vector<ArchiveChange> changes;
    std::uint64_t total = 0;
    for (auto& [path, block] : blocksOf(record, customerList)) {
        ArchiveChange change;
        change.relative = path;
        auto known = read.find(path);
        change.before
            = known != read.end() ? std::move(known->second) : m_store.readSingleName(path, kCustomerFileLimit);
        // The block goes first, ahead of the previous content; undo later removes exactly this
        // block.
        change.after = block + text(change.before);
        // Context, undo and recovery read no more than this: a larger file
        // would lock the archive in.
        if (change.after.size() > kCustomerFileLimit) {
            throw NativeError(messages::kFileTooLarge);
        }
        // Only previous sizes are summed. For example, ten files of 1 MiB each exceed the 8 MiB
        // limit even though each one is within its own.
        total += change.before.size();
        change.block = std::move(block);
        changes.push_back(std::move(change));
    }
    if (total > kArchiveTotalLimit) {
        throw NativeError(messages::kArchiveTooLarge);
    }
    return changes;
}

std::vector<ArchiveChange> BusinessStore::preview(const std::string& id, const std::string& proposalID) const
{
    return planned(note(id), proposalID);
}

std::vector<ArchiveChange> BusinessStore::preview(
    const std::string& id, const std::string& proposalID, const std::vector<Record>& known) const
{
    return planned(note(id), proposalID, &known);
}

Record BusinessStore::preparedReceipt(std::string_view operation, const std::string& noteId,
    const std::string& proposalId, const std::string& parentId, Json writes) const
{
    Record prepared = Record::object();
    // Every receipt gets a fresh id. parentId links an undo receipt to the apply receipt it
    // reverses and is empty for an apply.
    prepared["Id"] = newID();
    prepared["NoteId"] = noteId;
    prepared["ProposalId"] = proposalId;
    prepared["At"] = now();
    prepared["Status"] = "prepared";
    prepared["Error"] = "";
    prepared["Operation"] = operation;
    prepared["ParentReceiptId"] = parentId;
    prepared["Writes"] = std::move(writes);
    return prepared;
}

void BusinessStore::apply(const std::string& id, const std::string& proposalID) const
{
    applyWith(id, proposalID, nullptr);
}

void BusinessStore::apply(const std::string& id, const std::string& proposalID, const std::vector<Record>& known) const
{
    applyWith(id, proposalID, &known);
}

void BusinessStore::applyWith(const std::string& id, const std::string& proposalID, const std::vector<Record>* known) const
{
    locked(m_inbox, [&] {
        // Recovery of any interrupted transaction runs first, so planning reads settled files.
        recoverUnlocked();
        Record record = note(id);
        const std::vector<ArchiveChange> planned = this->planned(record, proposalID, known);
        // Approving an already applied proposal again returns without writing anything.
        if (planned.empty() && string(record, "Status") == "applied") {
            return;
        }

        FileMap changes;
        Json writes = Json::array();
        for (const auto& change : planned) {
            // Each write entry keeps the previous bytes, the hashes of both versions and the
            // block, which undo needs later.
            writes.push_back(receipt::writeEntry(
                change.relative, change.before, sha256(change.before), sha256(change.after), change.block, true));
            changes[change.relative] = change.after;
        }

        Record prepared = preparedReceipt("apply", id, proposalID, "", std::move(writes));
        const std::string receiptId = string(prepared, "Id");
        Record done;
        try {
            // On FileInUse the note may be put back to proposed before the error is passed on.
            done = transact(std::move(prepared), changes);
        } catch (const FileInUse&) {
            keepApprovable(id, receiptId);
            throw;
        }

        // The ledger key is taken before the receipt is moved into the note.
        const Record settled = ledgerKey(done);
        record["Receipt"] = std::move(done);
        record["Status"] = "applied";
        record["LastError"] = "";
        saveNote(std::move(record));
        recordSettled({settled});
    });
}

void BusinessStore::keepApprovable(const std::string& id, const std::string& receiptId) const
{
    // Another program held a customer file open for writing, so the archive
    // stopped and its recovery put every file back. The proposal itself is
    // as good as before: once that program lets go, approving it again goes
    // through, rather than a failed note that asks the assistant for a new one.
    Record record = note(id);
    auto receipt = record.find("Receipt");
    if (string(record, "Status") != "failed" || receipt == record.end() || !receipt->is_object()
        || string(*receipt, "Id") != receiptId || string(*receipt, "Status") != "rolled_back") {
        return; // not wholly rolled back: the note stays failed and recovery goes on
    }
    // Back to proposed so the same proposal can be approved again; LastError tells why it stopped.
    record["Status"] = "proposed";
    record["LastError"] = messages::kFileInUse;
    saveNote(std::move(record));
}

void BusinessStore::undo(const std::string& id) const
{
    locked(m_inbox, [&] {
        recoverUnlocked();
        Record record = note(id);
        auto found = record.find("Receipt");
        if (string(record, "Status") != "applied" || found == record.end() || !found->is_object()) {
            throw NativeError(messages::kNothingToUndo);
        }
        // Moved out so it can be changed. It goes back into the note below with status undone.
        Record archive = std::move(*found); // put back below, undone

        FileMap changes;
        Json writes = Json::array();
        auto archived = archive.find("Writes");
        if (archived != archive.end() && archived->is_array()) {
            for (const auto& entry : *archived) {
                const std::string path = entry.is_object() ? string(entry, "Relative") : std::string();
                // The file is read as it is now, not as the receipt recorded it, so edits made
                // outside the block are kept.
                Bytes current = m_store.readSingleName(path, kCustomerFileLimit);
                const std::string block = entry.is_object() ? string(entry, "Block") : std::string();
                std::optional<std::string> decoded = withoutBlock(current, block);
                if (!decoded) {
                    // Raising before transact leaves every file untouched, even if earlier entries
                    // were already prepared.
                    throw NativeError(messages::kBlockEdited);
                }
                // The entry records the current bytes as before and carries an empty block, since
                // an undo adds none.
                writes.push_back(receipt::writeEntry(path, current, sha256(current), sha256(*decoded), "", true));
                changes[path] = std::move(*decoded);
            }
        }

        // The undo receipt's parent is the apply receipt's Id, and it keeps the same proposal id.
        const Record finished = transact(
            preparedReceipt("undo", id, string(archive, "ProposalId"), string(archive, "Id"), std::move(writes)), changes);

        // The apply receipt is written again marked undone, and both it and the undo receipt go to
        // the settled ledger.
        archive["Status"] = "undone";
        writeReceipt(archive);
        const Record settled = ledgerKey(archive);
        record["Receipt"] = std::move(archive);
        record["Status"] = "undone";
        saveNote(std::move(record));
        recordSettled({finished, settled});
    });
}

} // namespace corvantile
