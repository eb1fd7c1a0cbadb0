/*
 * Builds the review sheet for one workbench record: a note with an archive proposal, a decision
 * request ("ticket"), or a customer's volume split. It turns the record's status into sections,
 * event cards, a preview and action buttons. load() reads the record on the UI thread, then
 * readDetails() posts one background pass (details() or volumeDetails()) through the SerialQueue;
 * that pass's answer is kept only if no later load began, as counted by m_loads. Every button
 * callback goes through act(), which calls the store, clears the comment, refreshes the session
 * and loads again. follow() reacts to list changes by reloading, or, when a comment is typed, by
 * marking the view outdated so that actions() disables all but the closing button.
 */
#include "app/model/WorkDetail.h"

#include <QDir>
#include <QUrl>

#include <array>
#include <optional>
#include <set>

#include "app/model/AppModel.h"
#include "app/model/AssistantRuns.h"
#include "app/model/AssistantSetup.h"
#include "app/model/AssistantTexts.h"
#include "app/model/DisplayPaths.h"
#include "app/model/ModelTexts.h"
#include "app/model/UserQuestions.h"
#include "app/model/WorkList.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/OutputOpener.h"
#include "app/model/SerialQueue.h"
#include "app/model/UserQuestions.h"
#include "core/business/BusinessMessages.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

// Labels shared by several actions and the event cards; kClarifyDropsProposal is the question
// clarify() asks before a save would drop a proposal, with kContinueSaving as its first answer.
const QString kBack = QStringLiteral("返回");
const QString kHandToAssistant = QStringLiteral("交给助手继续");
const QString kSaveClarification = QStringLiteral("保存补充");
const QString kClarifyDropsProposal = QStringLiteral("保存补充会退回当前方案，助手需要重新整理。继续保存？");
const QString kContinueSaving = QStringLiteral("继续保存");
const QString kCancel = QStringLiteral("取消");
const QString kUnclear = QStringLiteral("未明确");
const QString kSlash = QStringLiteral(" / ");
const QString kDot = QStringLiteral(" · ");

// Joins the string list under key into one text, one entry per line, for a section body.
QString lines(const Json& record, std::string_view key)
{
    QStringList out;
    for (const auto& line : strings(record, key)) {
        out.append(QString::fromStdString(line));
    }
    return out.join(QLatin1Char('\n'));
}

// Null when the record has no Proposal or it is not an object; every caller treats null as no
// proposal to show or decide on.
const Json* proposalOf(const Record& record)
{
    auto proposal = record.find("Proposal");
    return proposal != record.end() && proposal->is_object() ? &*proposal : nullptr;
}

// Sections are appended even with an empty body; empty ones are hidden by the view, so callers
// never test before adding.
void add(std::vector<WorkDetail::Section>& sections, const char* title, QString body)
{
    sections.emplace_back(QString::fromUtf8(title), std::move(body));
}

// The year of the archive holding the record, empty while it is active. A
// record is in one place at a time; the active folder is asked first, as the
// store's own look-up does.
QString archiveYear(const BusinessStore& store, bool ticket, const std::string& id)
{
    // The active path is built from the store's decision or inbox folder; only when that file is
    // absent is the archive asked.
    const std::string active = (ticket ? store.decisions() + "tickets/" : store.inbox() + "notes/") + id + ".json";
    if (store.store().exists(active)) {
        return {};
    }
    const auto archived = store.archivedRecord(ticket ? "tickets" : "notes", id);
    const std::string_view prefix = BusinessStore::kArchive;
    // The year is the four characters right after the archive prefix. For example, a prefix of 8
    // characters needs a path of at least 12 characters, and characters 8 to 11 are returned. A
    // shorter path or no archived copy yields empty, which readOnly() reads as active.
    if (!archived || archived->size() < prefix.size() + 4) {
        return {};
    }
    return QString::fromStdString(archived->substr(prefix.size(), 4));
}

// What a record shows beside its own members, read from the customer folders.
struct Details {
    std::map<std::string, QString> customerNames;
    std::vector<Record> customers; // as scanned, those the events name
    std::vector<WorkDetail::Section> documents;
    std::vector<WorkDetail::PreviewFile> preview;
    // The store's reason the preview cannot be applied, or the nothing-to-split message; an empty
    // refusal is one condition for enabling confirm.
    QString refusal;
    // Set only for volumes; decisions() hands it to splitVolumes so the split must match the
    // preview that was shown.
    std::string version;
};

// The split of one customer's files, on a worker: every file it writes, whole.
Details volumeDetails(const BusinessStore& store, const std::string& customerId)
{
    Details out;
    try {
        // Each file the split would write becomes one preview entry carrying its whole new
        // content, not a block.
        const auto changes = store.previewVolumes(customerId);
        for (const auto& change : changes) {
            out.preview.push_back({ shownPath(QString::fromStdString(change.relative)),
                QString::fromStdString(change.after) });
        }
        out.version = BusinessStore::volumesVersion(changes);
        // An empty change list counts as a refusal, so the split's confirm button stays disabled
        // when there is nothing to split.
        if (changes.empty()) {
            out.refusal = QString::fromUtf8(messages::kNothingToSplit);
        }
    } catch (...) {
        // Any failure empties the preview and turns the error into the refusal.
        out.refusal = errorText(std::current_exception());
        out.preview.clear();
    }
    return out;
}

// Runs on a worker: one scan of the customers serves every event card, the
// context of the request's customer gives its documents, and the preview is
// computed by the same code as the archive. Look-up failures show nothing.
Details details(const BusinessStore& store, const Record& record, bool ticket, const std::string& id)
{
    Details out;
    // A decision request needs only its customer's documents; it returns here with no names,
    // customers or preview.
    if (ticket) {
        try {
            const Record context = store.context(string(record, "CustomerId"));
            auto list = context.find("Documents");
            // A missing or non-array Documents list leaves the documents empty, and entries that
            // are not objects are skipped.
            if (list != context.end() && list->is_array()) {
                for (const auto& document : *list) {
                    if (document.is_object()) {
                        out.documents.emplace_back(
                            shownPath(recordText(document, "Path")), recordText(document, "Text"));
                    }
                }
            }
        } catch (...) {
            // The documents are a help for the decision, never a reason to fail it.
            out.documents.clear();
        }
        return out;
    }
    const Json* proposal = proposalOf(record);
    if (!proposal) {
        return out;
    }
    auto events = proposal->find("Events");
    if (events != proposal->end() && events->is_array() && !events->empty()) {
        try {
            // The customer ids the events name; duplicates collapse, so a customer named by two
            // events is kept once.
            std::set<std::string> named;
            for (const auto& event : *events) {
                named.insert(string(event, "CustomerId"));
            }
            // Every customer gives a name for the cards, but only named ones are moved into
            // customers, the list that the preview and later apply() receive.
            for (auto& customer : store.customers()) {
                out.customerNames.emplace(string(customer, "Id"), recordText(customer, "Name"));
                if (named.count(string(customer, "Id")) > 0) {
                    out.customers.push_back(std::move(customer));
                }
            }
        } catch (...) {
            // Both are cleared so a half-finished scan never shows names for some cards and not
            // for others.
            out.customerNames.clear();
            out.customers.clear();
        }
    }
    // Only a proposal still awaiting confirmation gets a preview; other statuses get neither
    // preview nor refusal.
    if (string(record, "Status") == "proposed") {
        try {
            // The scan above serves the preview and, later, the archive itself.
            for (const auto& change : store.preview(id, string(*proposal, "Id"), out.customers)) {
                out.preview.push_back({ shownPath(QString::fromStdString(change.relative)),
                    QString::fromStdString(change.block) });
            }
        } catch (...) {
            // The store's reason becomes the refusal, which disables confirming and adds the
            // handoff button.
            out.refusal = errorText(std::current_exception());
            out.preview.clear();
        }
    }
    return out;
}

} // namespace

WorkDetail::WorkDetail(WorkspaceSession& session, QString kind, QString id, QObject* parent)
    : QObject(parent)
    , m_session(session)
    , m_kind(std::move(kind))
    , m_id(std::move(id))
    , m_details(std::make_unique<SerialQueue>(this))
{
    // The actions follow an assistant starting or ending its work on the record.
    connect(&m_session.app().assistant().runs(), &AssistantRuns::runsChanged, this, [this](const QString& id) {
        // Only runs of this record re-emit, so the sheet rebuilds its actions (stop and log, or
        // handoff) when a run here starts or ends.
        if (id == m_id)
            emit recordChanged();
    });
    // A refresh that changed the lists may have changed this record: the
    // session reads on its worker and tells when anything changed.
    if (!volumes()) {
        // A volume split is neither a ticket nor a note, so it follows no list; tickets follow
        // ticketsChanged and notes notesChanged.
        connect(&m_session, ticket() ? &WorkspaceSession::ticketsChanged : &WorkspaceSession::notesChanged, this,
            &WorkDetail::follow);
        connect(&m_session, &WorkspaceSession::workspaceMissingChanged, this, &WorkDetail::follow);
    }
}

Record WorkDetail::readRecord(const BusinessStore& store) const
{
    // Checked before any file access, so a vanished workspace is reported as such instead of as a
    // missing record file.
    if (m_session.workspaceMissing()) {
        // Said in the workbench's words rather than the file system's.
        throw NativeError(
            texts::kWorkspaceMissing.arg(QDir::toNativeSeparators(m_session.workspacePath())).toStdString());
    }
    const std::string id = m_id.toStdString();
    // Which read is used depends only on kind; volumes are handled in load() before this is
    // reached.
    return ticket() ? store.ticket(id) : store.note(id);
}

void WorkDetail::setOutdated(bool outdated)
{
    // Emits only on a real change, as setFeedback and setError do, so bound views are not
    // re-notified.
    if (m_outdated != outdated) {
        m_outdated = outdated;
        emit outdatedChanged();
    }
}

// The record could not be read: the reason is shown, and no decision is
// offered over what is on screen.
void WorkDetail::setUnreadable(std::exception_ptr error)
{
    // The error line is always updated, but recordChanged fires only on the step from readable to
    // unreadable, so a repeated failure does not rebuild the actions.
    setError(errorText(error));
    if (m_readable) {
        m_readable = false;
        emit recordChanged();
    }
}

void WorkDetail::follow()
{
    // Without a store nothing is compared and the view stays as it is.
    const std::optional<BusinessStore> store = this->store();
    if (!store) {
        return;
    }
    Record current;
    try {
        current = readRecord(*store);
    } catch (...) {
        setUnreadable(std::current_exception());
        return;
    }
    // An unreadable view never returns here, even when the record is equal, so it is either
    // reloaded or marked outdated.
    if (m_readable && current == m_record) {
        return;
    }
    // A comment of only whitespace counts as nothing typed and never holds back a reload.
    if (m_feedback.trimmed().isEmpty()) {
        reload();
        return;
    }
    // What the user typed was written against the view on screen: it stays,
    // and so does that view, until the user asks for the new one.
    setOutdated(true);
    // recordChanged makes actions() run again, which now leaves only the closing button pressable.
    emit recordChanged();
}

// Defined here, where SerialQueue is a complete type, as the unique_ptr member requires.
WorkDetail::~WorkDetail() = default;

void WorkDetail::setFeedback(const QString& text)
{
    if (m_feedback != text) {
        m_feedback = text;
        emit feedbackChanged();
    }
}

void WorkDetail::setError(const QString& text)
{
    if (m_error != text) {
        m_error = text;
        emit errorChanged();
    }
}

QString WorkDetail::title() const
{
    if (volumes()) {
        return QStringLiteral("核对客户档案整理");
    }
    return ticket() ? QStringLiteral("核对工单与依据") : QStringLiteral("核对本次归档");
}

QString WorkDetail::readOnlyNotice() const
{
    // m_archiveYear is filled during load(); the volumes path never sets it, so a split is never
    // read-only.
    return readOnly() ? QStringLiteral("这条记录已整理到 %1 年归档，只能查看。").arg(m_archiveYear) : QString();
}

QString WorkDetail::statusText() const
{
    if (volumes()) {
        const std::string status = string(m_record, "Status");
        // A split that is neither applied nor undone reads as awaiting confirmation, matching the
        // status load() gives it.
        return status == "applied" ? QStringLiteral("已整理")
            : status == "undone"   ? QStringLiteral("已撤销")
                                   : QStringLiteral("待确认整理");
    }
    return QString::fromStdString(statusLabel(string(m_record, "Status")));
}

std::optional<BusinessStore> WorkDetail::store() const
{
    // No store, no action: the buttons do nothing visible.
    const BusinessStore* store = m_session.store();
    // The optional holds its own BusinessStore built from the session's, so workers and callbacks
    // get a value, not the session's pointer.
    return store ? std::optional<BusinessStore>(*store) : std::nullopt;
}

void WorkDetail::load()
{
    const std::optional<BusinessStore> store = this->store();
    // Nothing read, nothing to wait for: the sheet shows no skeleton then.
    if (m_loads == 0) {
        m_detailsReady = true;
    }
    if (!store) {
        return;
    }
    if (volumes()) {
        // Nothing to read here: the proposal is the customer's files, read on
        // the worker; what was decided is kept in the record below.
        m_readable = true;
        // The status set here survives later loads; that is how an applied or undone split keeps
        // its state, since nothing is read back from disk for it.
        if (!m_record.contains("Status")) {
            m_record["Status"] = "proposed";
            for (const auto& customer : m_session.volumeProposals()) {
                // The name comes from the session's volume proposals; an id not among them leaves
                // Name unset.
                if (string(customer, "Id") == m_id.toStdString()) {
                    m_record["Name"] = string(customer, "Name");
                }
            }
        }
        readDetails();
        emit recordChanged();
        return;
    }
    try {
        // A failure in either read makes the view unreadable and skips both the outdated reset and
        // the details pass.
        m_record = readRecord(*store);
        m_archiveYear = archiveYear(*store, ticket(), m_id.toStdString());
    } catch (...) {
        setUnreadable(std::current_exception());
        return;
    }
    m_readable = true;
    // A successful read ends any outdated state, which is how reload() makes the decisions
    // pressable again.
    setOutdated(false);
    readDetails();
    emit recordChanged();
}

void WorkDetail::reload()
{
    // The error is cleared first, so it stays empty only if load() reads the record; a failed read
    // sets it again.
    setError(QString());
    load();
}

void WorkDetail::readDetails()
{
    // Each pass takes a new number; the callback compares it with m_loads, so a late answer from
    // an earlier pass is dropped.
    const int load = ++m_loads;
    m_detailsReady = false;
    // Old details are cleared at once so nothing of the previous record is shown or applied while
    // the new pass runs.
    m_customerNames.clear();
    m_customers.clear();
    m_documents.clear();
    m_preview.clear();
    m_refusal.clear();
    m_volumesVersion.clear();
    // Without a store no pass is posted and the details count as ready and empty.
    if (!m_session.store()) {
        m_detailsReady = true;
        return;
    }
    // The worker gets copies of the store, record, kind and id rather than this object, so it
    // reads only values fixed at posting time.
    m_details->post(
        [store = *m_session.store(), record = m_record, ticket = ticket(), id = m_id.toStdString(),
            volumes = volumes()] {
            if (volumes) {
                // A split already applied or undone needs no preview, so it gets empty details.
                return string(record, "Status") == "proposed" ? volumeDetails(store, id) : Details {};
            }
            return details(store, record, ticket, id);
        },
        [this, load](std::exception_ptr error, Details found) {
            if (load != m_loads) {
                return;
            }
            // On failure the fields stay cleared, but detailsReady still turns true, so the sheet
            // stops waiting.
            if (!error) {
                m_customerNames = std::move(found.customerNames);
                m_customers = std::move(found.customers);
                m_documents = std::move(found.documents);
                m_preview = std::move(found.preview);
                m_refusal = std::move(found.refusal);
                m_volumesVersion = std::move(found.version);
            }
            m_detailsReady = true;
            emit detailsChanged();
        });
}

void WorkDetail::act(const std::function<void(const BusinessStore&)>& operation)
{
    const std::optional<BusinessStore> store = this->store();
    // A missing store or an archived record makes every decision do nothing, even if a button is
    // pressed.
    if (!store || readOnly()) {
        return;
    }
    try {
        operation(*store);
    } catch (...) {
        setError(errorText(std::current_exception()));
        return;
    }
    // Cleared before refreshing, so the reload starts with an empty comment and error line and is
    // not held back as outdated.
    setFeedback(QString());
    setError(QString());
    // refresh() updates the workbench lists; load() then reads the record and its details afresh.
    m_session.refresh();
    load();
}

std::vector<WorkDetail::Section> WorkDetail::leadingSections() const
{
    std::vector<Section> sections;
    if (volumes()) {
        add(sections, "客户", recordText(m_record, "Name"));
        add(sections, "整理说明",
            QStringLiteral("客户上下文较长。每个客户文件中较早的归档动态将按录入年份移入同目录的分卷文件"
                           "（文件名-年份.md），文件末尾留一行指向各分卷；您自己写的内容不移动。分卷不计入客户上下文，"
                           "整理后可撤销。"));
        return sections;
    }
    if (ticket()) {
        add(sections, "客户", recordText(m_record, "Customer"));
        add(sections, "需要判断什么", recordText(m_record, "Question"));
        add(sections, "助手建议", recordText(m_record, "Recommendation"));
        // The sources are joined one per line, and shownPath rewrites the separators of the joined
        // text.
        add(sections, "依据文件", shownPath(lines(m_record, "Sources")));
        return sections;
    }
    add(sections, "原话", recordText(m_record, "Text"));
    add(sections, "补充", recordText(m_record, "Clarification"));
    add(sections, "处理提示", recordText(m_record, "LastError"));
    add(sections, "审核意见", recordText(m_record, "DecisionFeedback"));
    // The summary and questions appear only while the note holds a proposal object.
    if (const Json* proposal = proposalOf(m_record)) {
        add(sections, "整理结果", recordText(*proposal, "Summary"));
        add(sections, "需要补充", lines(*proposal, "Questions"));
    }
    return sections;
}

std::vector<WorkDetail::Section> WorkDetail::trailingSections() const
{
    std::vector<Section> sections;
    // Notes and splits have no trailing sections.
    if (ticket()) {
        add(sections, "最近审核意见", recordText(m_record, "Feedback"));
        add(sections, "助手报告结果", recordText(m_record, "Result"));
    }
    return sections;
}

std::vector<WorkDetail::Section> WorkDetail::documents() const
{
    // Documents are shown only for tickets, whatever m_documents holds.
    return ticket() ? m_documents : std::vector<Section> {};
}

QStringList WorkDetail::outputs() const
{
    QStringList out;
    // Entries are returned as stored; openOutput() resolves each against the workspace when
    // pressed.
    if (ticket()) {
        for (const auto& entry : strings(m_record, "Outputs")) {
            out.append(QString::fromStdString(entry));
        }
    }
    return out;
}

std::vector<WorkDetail::Section> WorkDetail::eventCard(const Record& event, const QString& customerName)
{
    std::vector<Section> card;
    add(card, "客户 / 项目", customerName + kSlash + recordText(event, "Project"));
    add(card, "事实", lines(event, "Facts"));
    add(card, "个人判断", lines(event, "Judgments"));
    add(card, "团队意见", lines(event, "TeamOpinions"));
    add(card, "待核问题", lines(event, "OpenQuestions"));
    // Without a next step there is nothing to follow up: no section at all
    // (an empty section is not shown), never a line of bare separators.
    QStringList next { recordText(event, "NextAction") };
    // For example, NextAction "A", an empty Owner and DueDate "B" give "A · B"; an empty
    // NextAction leaves one empty entry, which joins to an empty, hidden body.
    if (!next.front().isEmpty()) {
        for (const char* key : { "Owner", "DueDate" }) {
            if (!recordText(event, key).isEmpty())
                next << recordText(event, key);
        }
    }
    add(card, "下一步", next.join(kDot));
    const QString date = recordText(event, "EventDate");
    // A missing event date reads kUnclear, so the section is never empty; a missing source still
    // leaves " / " before the date.
    add(card, "来源 / 事件日期", recordText(event, "Source") + kSlash + (date.isEmpty() ? kUnclear : date));
    return card;
}

std::vector<std::vector<WorkDetail::Section>> WorkDetail::eventCards() const
{
    std::vector<std::vector<Section>> cards;
    // Tickets never have event cards; neither does a note without a proposal or without an Events
    // array.
    const Json* proposal = ticket() ? nullptr : proposalOf(m_record);
    if (!proposal) {
        return cards;
    }
    auto events = proposal->find("Events");
    if (events == proposal->end() || !events->is_array()) {
        return cards;
    }
    // A customer that cannot be found still shows " / " and the project.
    for (const auto& event : *events) {
        if (!event.is_object()) {
            continue;
        }
        // Names come with the details, so until they arrive, or after a failed scan, every card
        // shows an empty customer name.
        auto name = m_customerNames.find(string(event, "CustomerId"));
        cards.push_back(eventCard(event, name == m_customerNames.end() ? QString() : name->second));
    }
    return cards;
}

std::vector<WorkDetail::PreviewFile> WorkDetail::preview(QString* refusal) const
{
    // The refusal is written only when asked for; both values come from the last accepted details
    // pass.
    if (refusal) {
        *refusal = m_refusal;
    }
    return m_preview;
}
void WorkDetail::handoff(const QString& noteID, const QString& ticketID)
{
    try {
        // A failed handoff shows on the error line; the record is not reloaded here.
        m_session.app().assistant().handoff(noteID, ticketID);
    } catch (...) {
        setError(errorText(std::current_exception()));
    }
}

void WorkDetail::clarify()
{
    // Saving a clarification drops the proposal the assistant prepared.
    if (proposalOf(m_record)
        && m_session.app().questions().alert(kClarifyDropsProposal, QString(), {kContinueSaving, kCancel}) != 0) {
        return;
    }
    // The comment is read at press time and captured by value, because act() clears m_feedback
    // once the store accepts it.
    const std::string comment = m_feedback.toStdString();
    act([this, comment](const BusinessStore& store) { store.clarify(m_id.toStdString(), comment); });
}

std::vector<WorkDetail::Action> WorkDetail::actions()
{
    if (!m_readable) {
        // An unreadable record offers only the back button, enabled, since no decision is offered
        // over what is on screen.
        return { Action { kBack, false, true, {} } };
    }
    std::vector<Action> actions = decisions();
    if (m_outdated) {
        for (Action& action : actions) {
            // An outdated view keeps only closing buttons pressable; a button already disabled
            // stays disabled.
            action.enabled = action.enabled && action.closes;
        }
    }
    return actions;
}

std::vector<WorkDetail::Action> WorkDetail::decisions()
{
    std::vector<Action> actions;
    // Back comes first in every list and is the only action that closes the sheet.
    actions.push_back({kBack, false, true, {}});
    if (readOnly()) {
        return actions;
    }
    const std::string status = string(m_record, "Status");
    // The revision read at load is passed to decide and finish, so the store can refuse a decision
    // made on a stale view.
    const std::int64_t revision = integer(m_record, "Revision");
    const std::string id = m_id.toStdString();

    if (volumes()) {
        if (status == "proposed") {
            Action split {QStringLiteral("确认整理"), true, false, [this, id] {
                              // The version is read when the button is pressed, matching the
                              // preview then on screen.
                              const std::string version = m_volumesVersion;
                              act([&](const BusinessStore& store) {
                                  const Record receipt = store.splitVolumes(id, version);
                                  // The receipt id and new status live only in memory; since
                                  // load() does not read a split back, they decide what the sheet
                                  // shows next and what undo uses.
                                  m_record["ReceiptId"] = string(receipt, "Id");
                                  m_record["Status"] = "applied";
                              });
                          }};
            // Approved only after the whole preview has been shown.
            split.enabled = m_detailsReady && m_refusal.isEmpty() && !m_preview.empty();
            actions.push_back(std::move(split));
        } else if (status == "applied") {
            Action undo {QStringLiteral("撤销本次整理"), false, false, [this] {
                             // Undo relies on the ReceiptId stored by the split in this same
                             // sheet.
                             const std::string receiptId = string(m_record, "ReceiptId");
                             act([&](const BusinessStore& store) {
                                 store.undoVolumes(receiptId);
                                 m_record["Status"] = "undone";
                             });
                         }};
            undo.leading = true;
            actions.push_back(std::move(undo));
        }
        return actions;
    }
    if (ticket()) {
        // Each factory builds one button callback; the comment is read when the button is pressed,
        // not when the list is built.
        auto decide = [this, id, revision](const char* action) {
            return [this, id, revision, action] {
                const std::string comment = m_feedback.toStdString();
                act([&](const BusinessStore& store) { store.decide(id, revision, action, comment); });
            };
        };
        auto finish = [this, id, revision](bool complete) {
            return [this, id, revision, complete] {
                const std::string comment = m_feedback.toStdString();
                act([&](const BusinessStore& store) { store.finish(id, revision, complete, comment); });
            };
        };
        // For example, "pending" adds reject, revise and a prominent approve; "result_review" adds
        // send back and complete; an in-progress status adds only a rearrange through
        // finish(false); any other status adds no decision.
        if (status == "pending") {
            actions.push_back({QStringLiteral("拒绝"), false, false, decide("reject")});
            actions.push_back({QStringLiteral("修改意见"), false, false, decide("revise")});
            actions.push_back({QStringLiteral("同意"), true, false, decide("approve")});
        } else if (status == "result_review") {
            actions.push_back({QStringLiteral("退回修改"), false, false, finish(false)});
            actions.push_back({QStringLiteral("确认完成"), true, false, finish(true)});
        } else if (status == "approved" || status == "processing" || status == "revision_requested") {
            actions.push_back({QStringLiteral("重新安排"), false, false, finish(false)});
        }
        // While a run works on this ticket, stop and log are offered; otherwise, handing it to the
        // assistant.
        if (m_session.app().assistant().runs().running(m_id))
            runActions(actions);
        else
            actions.push_back({kHandToAssistant, false, false, [this] { handoff(QString(), m_id); }});
        return actions;
    }

    // An applied note offers only undoing the archive, on the leading side away from the decision
    // buttons.
    if (status == "applied") {
        Action undo {QStringLiteral("撤销本次归档"), false, false,
            [this, id] { act([&](const BusinessStore& store) { store.undo(id); }); }};
        undo.leading = true;
        actions.push_back(std::move(undo));
        return actions;
    }
    // Saving a clarification is offered for every active note not yet applied, whatever its
    // status.
    actions.push_back({kSaveClarification, false, false, [this] { clarify(); }});
    const Json* proposal = proposalOf(m_record);
    if (status == "proposed" && proposal) {
        const std::string proposalID = string(*proposal, "Id");
        actions.push_back({QStringLiteral("拒绝方案"), false, false, [this, id, proposalID] {
                               const std::string reason = m_feedback.toStdString();
                               act([&](const BusinessStore& store) { store.reject(id, proposalID, reason); });
                           }});
        Action apply {QStringLiteral("确认归档"), true, false, [this, id, proposalID] {
                          // m_customers from the details pass goes to apply, so the archive uses
                          // the same customer scan as the preview.
                          act([&](const BusinessStore& store) { store.apply(id, proposalID, m_customers); });
                      }};
        // Approved only after its preview has been shown, never when it was refused.
        apply.enabled = m_detailsReady && m_refusal.isEmpty();
        actions.push_back(std::move(apply));
        // The handoff button appears only once the refusal is known; while details load, only the
        // disabled confirm shows.
        if (m_detailsReady && !m_refusal.isEmpty()) {
            // The proposal cannot be applied as it is: hand the note back at once.
            actions.push_back({QStringLiteral("交给助手整理"), false, false, [this] { handoff(m_id, QString()); }});
        }
    } else if (m_session.app().assistant().runs().running(m_id)) {
        // Run actions and the plain handoff are considered only when no proposal awaits
        // confirmation.
        runActions(actions);
    } else {
        actions.push_back({QStringLiteral("交给助手整理"), false, false, [this] { handoff(m_id, QString()); }});
    }
    return actions;
}

void WorkDetail::runActions(std::vector<Action>& actions)
{
    AssistantRuns& runs = m_session.app().assistant().runs();
    // Both callbacks hold a reference to the app's run registry and act on this record's run only.
    actions.push_back({texts::kStopRun, false, false, [this, &runs] { runs.stop(m_id); }});
    actions.push_back({texts::kOpenRunLog, false, false, [this, &runs] {
                           m_session.app().questions().open(QUrl::fromLocalFile(runs.logFile(m_id)));
                       }});
}

void WorkDetail::openOutput(const QString& entry) const
{
    // Without a workspace no entry can be resolved, and the press does nothing.
    if (!m_session.workspace()) {
        return;
    }
    try {
        const std::filesystem::path file = m_session.workspace()->store().path(entry.toStdString(), false);
        // OutputOpener::target chooses what is opened for the resolved file: the document itself,
        // or its folder for anything that could run.
        const std::filesystem::path target = OutputOpener::target(file);
        m_session.app().questions().open(QUrl::fromLocalFile(QString::fromStdString(target.string())));
    } catch (...) {
        // An output that cannot be found or leaves the workspace is not opened.
    }
}

} // namespace corvantile
