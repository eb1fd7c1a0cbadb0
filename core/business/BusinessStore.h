#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/foundation/LocalStore.h"
#include "core/foundation/Records.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/UniqueFd.h"
#include "core/workspace/NoteFolderCache.h"

namespace corvantile {

// Where a store takes the current time and new record identifiers from. Empty
// members mean the system clock and uuid(); tests set them to control lease
// expiry, stamps and identifiers.
struct BusinessEnvironment {
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<std::string()> newID;
    // IANA zone used to check "yyyy-MM-dd" dates; empty means the device's zone.
    std::string timeZone;
};

// Relative path of a customer file -> bytes or text, ordered by path.
using FileMap = std::map<std::string, std::string>;

// One customer file an archive writes: the dynamic blocks it adds, the file's
// bytes as they are now and the UTF-8 text that replaces them.
struct ArchiveChange {
    std::string relative;
    std::string block;
    Bytes before;
    std::string after;
};

// What a caller keeps between two listings of one record folder, by file
// identity (inode, size, modification and change time): a listing through it
// reads again only the files whose identity changed, and raises what it would
// raise without. Not thread-safe: one owner at a time.
class RecordCache {
public:
    // Files read since this cache was made.
    std::size_t reads() const noexcept { return m_reads; }

private:
    friend class BusinessStore;
    struct Known {
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        std::int64_t modifiedNanos = 0;
        std::int64_t changedNanos = 0;
        Record record;
    };
    std::unordered_map<std::string, Known> m_known;
    std::size_t m_reads = 0;
};

// The record store of one customer workspace: inbox notes with their archive
// proposals, transaction receipts, completed reminders and decision requests, all
// kept as JSON record files under `.corvantile/`, plus the guarded changes of the
// customer Markdown files.
//
// The store keeps nothing in memory between calls: every operation reads what it
// needs and writes its changes before it returns, so any number of processes may
// open stores on one workspace. Changing operations serialise through two
// advisory, exclusive, non-blocking file locks (inbox and decisions); a busy lock
// fails at once with "工作区正在处理，请稍后重试". Readers take no lock. Every
// failure is raised (NativeError with the store's sentences, or the platform's or
// the JSON parser's own error); a refused operation leaves every file as it was.
// An instance may be used from any thread; each call is self-contained.
class BusinessStore {
public:
    static constexpr const char* kInbox = ".corvantile/customer-inbox/";
    static constexpr const char* kDecisions = ".corvantile/decisions/";
    // Every listing of the store accepts at most this many record files.
    static constexpr std::size_t kListLimit = 3000;
    // Settled records live below `<year>/<kind>/` here (kinds: notes, receipts,
    // tickets); listings never read it, lookups by identifier do.
    static constexpr const char* kArchive = ".corvantile/archive/";
    // An active folder holding more records than this is settled in the background.
    static constexpr std::size_t kCrowded = 1000;

    // Opens the workspace; raises "请选择已有的具体客户工作区" unless `root` is an
    // existing folder other than "/". Nothing is read or created on disk.
    explicit BusinessStore(const std::filesystem::path& root, BusinessEnvironment environment = {});

    const LocalStore& store() const noexcept { return m_store; }
    // Canonical absolute path of the workspace root, without trailing slash.
    const std::string& workspace() const noexcept { return m_workspace; }
    const std::string& inbox() const noexcept { return m_inbox; }
    const std::string& decisions() const noexcept { return m_decisions; }

    // ---- Record frame -------------------------------------------------------

    // Runs `body` under the queue lock of `prefix` (kInbox or kDecisions) and
    // returns its result. The lock is not re-entrant: a body never calls another
    // locked operation of the same queue. The lock is released before the body's
    // error is raised unchanged. Raises "无法锁定工作区" when the lock file cannot
    // be opened and "工作区正在处理，请稍后重试" when it is held elsewhere.
    template <class Body>
    auto locked(std::string_view prefix, Body&& body) const -> decltype(body())
    {
        QueueLock lock = acquire(prefix);
        return std::forward<Body>(body)();
    }

    // One record file: JSON object, at most `limit` bytes.
    Record read(std::string_view relative, std::uint64_t limit) const;
    // Writes one record file atomically (pretty-printed, ascending keys, 0600).
    void write(std::string_view relative, const Record& record) const;
    // Every `.json` record of a folder in listing order; [] when the folder does
    // not exist. Raises "记录较多，请先整理工作区" above `limit` files and
    // "记录编号不正确" for a `.json` name that is not a record identifier.
    // A file gone between the listing and its reading (a record settling into
    // the archive) is left out, not an error. With a cache, files that kept
    // their identity since it saw them are not read again.
    std::vector<Record> records(std::string_view folder, std::size_t limit, RecordCache* cache = nullptr) const;

    // ---- Inbox notes --------------------------------------------------------

    // One note, checked ("动态格式需要检查，原文件已保留"), active or
    // settled, wherever it is at that moment. No lock.
    Record note(const std::string& id) const;
    // Writes the note with a fresh `UpdatedAt`; the caller's record is unchanged.
    // Takes no lock: the caller holds the inbox lock.
    void saveNote(const Record& note) const;
    // The same, stamping the caller's own record instead of a copy.
    void saveNote(Record&& note) const;
    // All note records, raw, newest `UpdatedAt` first. No lock.
    std::vector<Record> notes() const;
    // Cleans the text and stores a new `saved` note; returns it as built. Inbox lock.
    Record add(std::string_view text) const;
    // Replaces the clarification, raises the revision, drops proposal and receipt.
    // Inbox lock, recovery first.
    void clarify(const std::string& id, std::string_view text) const;
    // Rejects the named proposal of a `proposed` note. Inbox lock.
    void reject(const std::string& id, const std::string& proposalID, std::string_view reason) const;
    // The lower-camel-case view of one note for the assistant and the screen.
    Record noteView(const std::string& id) const;

    // ---- Customers and context ----------------------------------------------

    // Every customer folder of the workspace, ordered by `Name`. No lock.
    std::vector<Record> customers() const;
    // The first customer with this `Id`; raises "客户日志、状态卡或总览未找到，请先完成建档".
    Record customer(const std::string& id) const;
    // The record the scan gives for this one folder (`Relative` of a customer),
    // found by listing only the folder and those above it; nullopt when the
    // scan would find no customer, or two, there.
    std::optional<Record> customerAt(const std::string& relative) const;
    // The customer's files, decoded, with the fingerprint of their exact bytes.
    Record context(const std::string& id) const;
    // `Log`, `State`, `Overview`, `Profile` of a customer record, empty ones left out.
    static std::vector<std::string> paths(const Record& customer);
    // The `Id` a customer in this folder (relative, `\`-separated) has.
    static std::string customerIdOf(std::string_view folder);
    // Last `\`-separated component of a folder path.
    static std::string partsName(std::string_view folder);
    // Decodes customer file bytes (UTF-8, or UTF-16 after a byte order mark) and
    // strips byte order marks at both ends; raises "客户文件编码无法安全读取".
    static std::string text(std::string_view bytes);

    // ---- Archive proposals --------------------------------------------------

    // Validates and stores an archive proposal in the note; returns the saved note.
    // Inbox lock, no recovery.
    Record propose(const std::string& id, std::int64_t revision, const Record& proposal) const;
    // A list of at most `max` strings, each cleaned (1500, required); a null value
    // counts as missing. Raises "列表格式不完整".
    static std::vector<std::string> lines(const Json& value, std::size_t max);
    // Accepts "" or a real "yyyy-MM-dd" day of the store's time zone; raises
    // "日期请用yyyy-MM-dd，不明确时留空".
    void date(std::string_view text) const;

    // ---- Transactions, receipts and recovery --------------------------------

    // Stores the `prepared` receipt, then writes every changed file if it still
    // has its `BeforeHash`; returns the receipt as finally stored (`applied` or
    // `undone`). On failure the receipt is recorded `needs_recovery`, the
    // recovery runs and the original error is raised. Caller holds the inbox lock.
    Record transact(Record receipt, const FileMap& changes) const;
    // Writes `data` only when the file's current digest is `expected`; raises
    // "文件被其他程序修改，已停止写入并保留恢复记录" otherwise.
    void replace(std::string_view relative, const std::string& expected, std::string_view data) const;
    // Repairs interrupted transactions and completes unrecorded ones. Caller holds
    // the inbox lock.
    void recoverUnlocked() const;
    // recoverUnlocked() under the inbox lock.
    void recover() const;

    // ---- Archive apply and undo ---------------------------------------------

    // Writes the proposal's dynamic blocks into the customer files in one
    // transaction; the note becomes `applied`. Repeating an applied proposal is a
    // no-op. Inbox lock, recovery first.
    void apply(const std::string& id, const std::string& proposalID) const;
    // The same, given the customers of a recent `customers()`: each customer an
    // event names is looked at again in its own folder, and the workspace is
    // scanned only when one is no longer as listed. A large workspace takes
    // a good part of a second to scan, and the user is waiting.
    void apply(const std::string& id, const std::string& proposalID, const std::vector<Record>& known) const;
    // What apply would write now, file by file in path order, with the same
    // refusals; empty when the proposal is already applied. Takes no lock,
    // runs no recovery and writes nothing, so the files may still change
    // before apply, whose digests then guard them.
    std::vector<ArchiveChange> preview(const std::string& id, const std::string& proposalID) const;
    // The same with the customers of a recent scan, as apply takes them.
    std::vector<ArchiveChange> preview(
        const std::string& id, const std::string& proposalID, const std::vector<Record>& known) const;
    // Relative customer file path -> the blocks one note adds to it.
    FileMap blocks(const Record& note) const;
    // The details text of one event.
    static std::string details(const Record& event);
    // Removes an applied archive's blocks again; the note becomes `undone`.
    // Inbox lock, recovery first.
    void undo(const std::string& id) const;

    // ---- Reminders ----------------------------------------------------------

    // Reminders derived from the next steps of applied notes. One whose
    // customer folder is gone is still listed (see missingCustomer). No lock.
    std::vector<Record> actions() const;
    // Gives the customer scan the reminders name their customers from; asked
    // with the identifiers the next steps name, in order of appearance.
    using CustomerSource = std::function<const std::vector<Record>&(const std::vector<std::string>& wanted)>;
    // actions() from notes already read, newest `UpdatedAt` first: the one
    // place the reminder rule lives. `customers` is asked at most once, and
    // only when some applied note has a next step. No lock.
    std::vector<Record> actions(
        const std::vector<std::shared_ptr<const DecodedNote>>& notes, const CustomerSource& customers) const;
    // The open reminders of archived notes (see archivedNotesWithOpenReminders),
    // by the same rule, with `Done` false; actions() lists them after the
    // reminders of the active notes. No lock.
    std::vector<Record> archivedActions() const;
    std::vector<Record> archivedActions(const CustomerSource& customers) const;
    // Ticks a reminder off (or on again). Inbox lock.
    void completeAction(const std::string& id, bool done) const;
    // Moves a reminder's review date to `date` ("YYYY-MM-DD"), or back to its
    // own when `date` is empty. Kept beside the ticks in
    // postponed-actions.json, never in the note, so what the assistant reads
    // of the archive stays as it was; actions() gives it as `PostponedTo`.
    // Entries of reminders no longer listed are dropped on the way. Raises
    // kReminderChanged for an unknown reminder, kPostponeDate for a date that
    // is not one. Inbox lock.
    void postponeAction(const std::string& id, const std::string& date) const;

    // ---- Decision requests --------------------------------------------------

    // Creates or resubmits a request; an unchanged pending resubmission is
    // returned without writing. Decisions lock.
    Record submitDecision(const Record& submission) const;
    // `action` is "approve", "reject" or "revise". Decisions lock.
    void decide(const std::string& id, std::int64_t revision, std::string_view action, std::string_view comment) const;
    // Claims an approved request for 20 minutes; the result carries the lease
    // token, which is stored nowhere (only its digest). Decisions lock.
    Record claim(const std::string& id, std::int64_t revision) const;
    // Records the assistant's result and the digests of its result files. Decisions lock.
    Record report(const std::string& id, std::int64_t revision, std::string_view token, std::string_view result,
        const std::vector<std::string>& outputs) const;
    // Completes a reported request (result files unchanged) or sends it back. Decisions lock.
    void finish(const std::string& id, std::int64_t revision, bool complete, std::string_view comment) const;
    // One request, checked ("工单记录需要检查"). No lock.
    Record ticket(const std::string& id) const;
    // All requests, newest `UpdatedAt` first; see records() for the cache. No lock.
    std::vector<Record> tickets(RecordCache* cache = nullptr) const;

    // ---- Settling -----------------------------------------------------------

    // What one settling run moved.
    struct SettleSummary {
        std::size_t moved = 0;   // every file, receipts included
        std::size_t records = 0; // notes and decision requests among them: what the user knows
        std::vector<std::string> years; // archive years written to, ascending
        bool complete = true;           // false when a busy queue cut the run short
    };
    // Moves every settled note, receipt and decision request (see
    // BusinessSettling.cpp for the rule) into the yearly archive, one atomic
    // rename each, in batches under the queue lock of its kind. A queue that is
    // busy at the start of a batch ends the run early (`complete` false); what
    // moved stays moved. Takes the locks itself; never call it holding one.
    // Listing errors of the active folders are raised.
    SettleSummary settle() const;
    // True when one active folder holds more than kCrowded record files. No lock.
    bool crowded() const;
    // "已整理 N 条记录到 2025 年归档".
    static std::string summaryText(const SettleSummary& summary);
    // Archived `applied` notes whose reminders are not all ticked off, so their
    // open reminders keep appearing. No lock.
    std::vector<Record> archivedNotesWithOpenReminders() const;
    // Relative path of an archived record (`kind` notes, receipts or tickets), if any.
    std::optional<std::string> archivedRecord(std::string_view kind, const std::string& id) const;

    // ---- Customer volumes ---------------------------------------------------

    // Receipts of volume splits and their undos; they belong to no note (see
    // BusinessVolumes.cpp for why they live apart from the archive receipts).
    static constexpr const char* kVolumeReceipts = ".corvantile/customer-inbox/volume-receipts/";
    // One file a split writes: a customer file losing its older blocks, or a
    // volume `<name>-<year>.md` beside it receiving them.
    struct VolumeChange {
        std::string relative;
        bool existed = true; // false: the volume is new
        Bytes before;        // the bytes now; empty when new
        std::string after;   // UTF-8 text written
    };
    // Customers for whom a split is due (context over 60,000 UTF-16 units or
    // one file over 1 MiB) and would move something, or is held up by
    // something in the way of a volume, ordered by `Name`. No lock.
    std::vector<Record> customersDue() const;
    // What a caller keeps between two looks at the same customers: each
    // file's length by file identity, so only changed files are read again.
    struct VolumeCache {
        struct Known {
            std::string identity;
            std::int64_t units = 0;
            std::uint64_t size = 0;
        };
        std::map<std::string, Known> files;
        // Customer `Id` -> the identities of its files and whether a split would move something.
        std::map<std::string, std::pair<std::string, bool>> plans;
        std::size_t reads = 0;
    };
    // customersDue() among `customers` (a scan the caller already has).
    std::vector<Record> customersDue(const std::vector<Record>& customers, VolumeCache* cache) const;
    // Exactly what splitVolumes() would write now, in path order; empty when
    // nothing is due or nothing would move. Something other than a plain file
    // of its own at a volume's name raises "分卷文件的位置已被链接、文件夹或其他
    // 特殊文件占用，请移走或改名后再整理：<path>". No lock, nothing written.
    std::vector<VolumeChange> previewVolumes(const std::string& customerId) const;
    // Fingerprint of a preview, so that apply writes what was reviewed.
    static std::string volumesVersion(const std::vector<VolumeChange>& changes);
    // Writes the split of `previewVolumes` in one transaction and returns its
    // receipt (`applied`); refuses with "客户资料已变化，请重新整理" when the
    // plan no longer has `version`. Inbox lock, recovery first.
    Record splitVolumes(const std::string& customerId, const std::string& version) const;
    // Puts every file of an applied split back byte for byte; new volumes are
    // taken away again. Refuses when a file changed since the split. Inbox
    // lock, recovery first.
    void undoVolumes(const std::string& receiptId) const;
    // One split receipt. No lock.
    Record volumeReceipt(const std::string& receiptId) const;

private:
    friend class SettlingRun; // settle()'s phases

    // Holds one queue lock; released and closed on destruction.
    class QueueLock {
    public:
        explicit QueueLock(UniqueFd fd) noexcept : m_fd(std::move(fd)) {}
        QueueLock(QueueLock&&) noexcept = default;
        QueueLock& operator=(QueueLock&&) = delete;
        ~QueueLock();

    private:
        UniqueFd m_fd;
    };
    QueueLock acquire(std::string_view prefix) const;

    // One listed file of records() through its cache; nullopt when it is gone.
    std::optional<Record> cachedRecord(const std::string& base, const FileEntry& file, RecordCache& cache) const;
    // A record of `kind` (notes, receipts, tickets) wherever it is at this
    // moment, `active` or in the yearly archive; a record that moves while it
    // is looked for is looked for again. In neither place: the file system's
    // error for `active`.
    Record located(std::string_view kind, const std::string& active, const std::string& id, std::uint64_t limit) const;

    std::string now() const;
    std::chrono::system_clock::time_point clock() const;
    std::string newID() const;

    // Shared inner work, reusing one customer scan per operation.
    Record customerIn(const std::vector<Record>& customers, const std::string& id) const;
    Record contextOf(const Record& customer) const;
    // The `ContextVersion` of a customer's current files, each read once; the
    // bytes read go to `read` by path. Only the fingerprint: equal versions
    // mean the very bytes a context was read from.
    std::string contextVersion(const Record& customer, FileMap* read = nullptr) const;
    std::vector<Bytes> readAll(const std::vector<std::string>& files) const;
    void saveTicket(const Record& ticket) const;
    // A reported result file, with `check` run on the very file that is read;
    // a missing file or a folder is refused with "结果文件不存在或不是文件：<path>",
    // a file with a second name with the link refusal.
    Bytes readOutput(const std::string& output, const std::function<void(const FileAttributes&)>& check) const;
    void current(const Record& ticket) const;
    void history(Record& ticket, std::string_view actor, std::string_view action, std::string_view comment) const;
    void writeReceipt(const Record& receipt) const;
    // Settles one unfinished receipt and its note; `keptAside` names displaced
    // saves of its files that were kept under conflict names.
    // Returns the receipt's status afterwards.
    std::string restore(Record receipt, Record note, const std::vector<std::string>& keptAside = {}) const;
    // What recovery does with one receipt it read, by its status; `aside`
    // names displaced saves not yet told in a note. Returns the status after.
    std::string settleReceipt(const Record& receipt, std::vector<std::string>& aside) const;
    // The ledger of finished receipts whose notes record them (see recovery):
    // one line for a receipt and its note as they are on disk now, "" when
    // either is missing.
    std::string ledgerLine(const std::string& receiptId, const Record& receipt) const;
    // Adds finished receipts (as stored) to that ledger; best effort. Only
    // their `Id`, `NoteId` and write paths are read.
    void recordSettled(std::initializer_list<std::reference_wrapper<const Record>> receipts) const;
    // A receipt with just what recordSettled reads.
    static Record ledgerKey(const Record& receipt);
    std::vector<std::string> completedActions() const;
    // Reminder identifier -> the date it was postponed to; empty when the
    // file is missing or unreadable.
    std::map<std::string, std::string> postponedActions() const;
    // Names the customer of a reminder whose customer folder is no longer
    // found: `Customer` as the note's archive named it, or "（客户文件夹已改名或
    // 移走）"; `CustomerMissing` true and `CustomerFolder` the folder looked for.
    void missingCustomer(Record& action, const std::string& noteId, const std::string& customerId) const;
    // Appends the action records of one applied note; `openOnly` leaves ticked ones out.
    FileMap blocksOf(const Record& note, const std::vector<Record>& customers) const;
    std::vector<ArchiveChange> planned(
        const Record& note, const std::string& proposalID, const std::vector<Record>* known = nullptr) const;
    // A new receipt of `operation`, `prepared`, before its transaction runs.
    Record preparedReceipt(std::string_view operation, const std::string& noteId, const std::string& proposalId,
        const std::string& parentId, Json writes) const;
    void applyWith(const std::string& id, const std::string& proposalID, const std::vector<Record>* known) const;
    // After an archive stopped for a file held open by a writer and was wholly
    // rolled back: the note is `proposed` again, its proposal approvable.
    void keepApprovable(const std::string& id, const std::string& receiptId) const;
    // The decoded text of a customer file with the one occurrence of `block`
    // taken out, as UTF-8; nothing when the block is empty, absent or present
    // more than once. Decoding errors are raised.
    static std::optional<std::string> withoutBlock(std::string_view bytes, const std::string& block);
    // What recovery made of one customer file of an interrupted transaction.
    struct Settled {
        bool fine = true;         // the file counts as settled
        bool blockEdited = false; // left alone: the user edited the archive's own block
        std::string error;        // the failure that stopped it, when there was one
    };
    // One file of an interrupted archive: rolled back, edits kept.
    Settled settle(const Json& entry) const;
    // The files of an interrupted undo, judged against the archive it undoes:
    // rolled back while that keeps every edit, otherwise finished. `finished`
    // tells which way it went.
    std::vector<Settled> settleUndo(const Record& receipt, const Json& archiveWrites, bool& finished) const;

    // Volume splits: the plan for one customer, the write of one receipt
    // entry (creating a new volume or taking one away when asked), and the
    // recovery of interrupted splits and undos.
    std::vector<VolumeChange> volumePlan(const Record& customer) const;
    std::vector<std::string> volumesOf(const std::vector<std::string>& files) const;
    void writeEntry(const Record& receipt, const Json& entry, const std::string& data) const;
    // Permission bits for a new volume: those of the customer file it comes
    // from, 0600 when that cannot be told.
    unsigned volumeMode(const std::string& volume) const;
    void recoverVolumesUnlocked() const;
    bool settleVolume(const Record& receipt, const Json& entry) const;

    LocalStore m_store;
    std::string m_workspace;
    std::string m_inbox = kInbox;
    std::string m_decisions = kDecisions;
    BusinessEnvironment m_environment;
};

} // namespace corvantile
