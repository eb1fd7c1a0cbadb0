/*
 * Feeds the customer page: it turns the store's customer summaries and one customer's story into
 * Qt rows and timeline entries, reading them on m_queue and applying the results on the UI thread.
 * A workspace refresh marks the list stale, and the list is read again only while the page is
 * shown. A reload requested during a reading is folded into one follow-up reading, and its
 * callback waits for that reading. Each opened customer gets a fresh shared StoryState, and story
 * and volume results carry that state, plus a serial for stories, so a late result for another
 * customer or an older reading is dropped. Exports use the same queue, one at a time.
 */
#include "app/model/CustomersController.h"

#include <QDate>
#include <QUrl>

#include <algorithm>

#include "app/model/AppModel.h"
#include "app/model/CustomerExport.h"
#include "app/model/ModelTexts.h"
#include "app/model/OutputOpener.h"
#include "app/model/UserQuestions.h"
#include "app/model/WorkspaceSession.h"
#include "core/business/BusinessStore.h"
#include "core/business/CustomerTimeline.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

CustomerRow rowOf(const CustomerSummary& summary)
{
    CustomerRow row;
    row.id = q(summary.id);
    row.name = q(summary.name);
    row.folder = q(summary.folder);
    row.lastActivity = q(summary.lastActivity);
    row.stateLine = q(summary.stateLine);
    row.problem = q(summary.problem);
    row.openReminders = summary.openReminders;
    row.overdueReminders = summary.overdueReminders;
    return row;
}

QString nextStepOf(const ArchivedEntry& entry)
{
    // A next-step line appears as soon as either the action or the due date is set; an owner alone
    // shows nothing, and a missing part is left blank inside the line.
    if (entry.nextAction.empty() && entry.dueDate.empty()) {
        return {};
    }
    return q("下一步：" + entry.nextAction + "；负责人：" + entry.owner + "；复核日：" + entry.dueDate);
}

StoryEntry archivedEntry(const ArchivedEntry& entry)
{
    StoryEntry shown;
    shown.kind = StoryEntry::Kind::archived;
    shown.day = q(entry.day());
    shown.summary = q(entry.summary);
    shown.source = q(entry.source);
    shown.project = q(entry.project);
    shown.contact = q(entry.contact);
    shown.nextStep = nextStepOf(entry);
    return shown;
}

QList<StoryEntry> archivedEntries(const std::vector<ArchivedEntry>& entries)
{
    QList<StoryEntry> shown;
    for (const auto& entry : entries) {
        shown.append(archivedEntry(entry));
    }
    return shown;
}

// The story as the page shows it: one timeline of archives, notes and
// requests, newest day first.
CustomerStoryData storyData(const CustomerStory& story, const std::string& today)
{
    CustomerStoryData data;
    data.id = q(string(story.customer, "Id"));
    data.name = q(string(story.customer, "Name"));
    data.folder = q(string(story.customer, "Relative"));
    for (const auto& file : story.files) {
        data.files.append(q(file));
    }
    for (const auto& problem : story.problems) {
        // Unreadable files and damaged blocks share one list: the problems first, then the damaged
        // blocks, in the story's order.
        data.problems.append(q(problem.message()));
    }
    for (const auto& damaged : story.damaged) {
        data.problems.append(q(damaged.message()));
    }
    for (const auto& reminder : story.reminders) {
        // Both days are zero-padded "yyyy-MM-dd" text, so comparing them as strings orders them
        // like dates; a reminder without a due day is never overdue.
        const std::string due = string(reminder, "Due");
        data.reminders.append({q(string(reminder, "Id")), q(string(reminder, "Title")), q(string(reminder, "Owner")),
            q(due), !due.empty() && due < today});
    }
    data.timeline = archivedEntries(story.entries);
    for (const auto& note : story.notes) {
        StoryEntry entry;
        entry.kind = StoryEntry::Kind::note;
        // Takes the day part of the stamp; a stamp shorter than ten characters is kept whole,
        // because substr clips the count.
        entry.day = q(string(note, "UpdatedAt").substr(0, 10));
        entry.summary = q(string(note, "Text"));
        entry.status = q(statusLabel(string(note, "Status")));
        data.timeline.append(entry);
    }
    for (const auto& request : story.requests) {
        StoryEntry entry;
        entry.kind = StoryEntry::Kind::request;
        entry.day = q(string(request, "UpdatedAt").substr(0, 10));
        entry.summary = q(string(request, "Title"));
        entry.source = q(string(request, "Question"));
        entry.status = q(statusLabel(string(request, "Status")));
        data.timeline.append(entry);
    }
    // Sorting by day text newest first while keeping ties in insertion order means that, within
    // one day, archived entries come before notes and notes before requests.
    std::stable_sort(data.timeline.begin(), data.timeline.end(),
        [](const StoryEntry& a, const StoryEntry& b) { return a.day > b.day; });
    for (const auto& volume : story.volumes) {
        data.volumes.append({q(volume.year), q(volume.file)});
    }
    return data;
}

bool byName(const CustomerRow& a, const CustomerRow& b)
{
    // The folder breaks ties between customers of the same name, so their order does not change
    // between readings.
    return a.name != b.name ? a.name < b.name : a.folder < b.folder;
}

} // namespace

// What belongs to the story on screen: the volumes read so far, and which
// reading is the latest, so an older one arriving late is dropped.
struct CustomersController::StoryState {
    // The customer this state belongs to; a new state is made for every open or close.
    QString id;
    // Raised by each story reading of this customer; only the reading holding the latest value may
    // update the page.
    std::uint64_t serial = 0;
    // Entries of the yearly volumes already read, by file; a later reading of the same file
    // replaces them.
    std::map<QString, QList<StoryEntry>> volumes;
};

CustomersController::CustomersController(AppModel& app, WorkspaceSession& session)
    : QObject(&app)
    , m_app(app)
    , m_session(session)
    , m_queue(this)
    , m_storyState(std::make_shared<StoryState>())
{
    // A refresh while the page is hidden only marks the list stale; setShown reads it when the
    // page comes back.
    connect(&m_session, &WorkspaceSession::refreshed, this, [this] {
        m_stale = true;
        if (m_shown) {
            reload();
        }
    });
    // The old workspace's story and list are emptied at once, so its customers are not shown while
    // the new one is read.
    connect(&m_session, &WorkspaceSession::workspacePathChanged, this, [this] {
        closeCustomer();
        applyAll({});
        m_stale = true;
        if (m_shown) {
            reload();
        }
    });
}

CustomersController::~CustomersController() = default;

QString CustomersController::today() const
{
    // A day set through setToday takes precedence; otherwise the system's local date is used.
    return m_today.isEmpty() ? QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) : m_today;
}

void CustomersController::setShown(bool shown)
{
    m_shown = shown;
    // m_stale starts true, so the first showing always reads, and later showings read only if a
    // refresh arrived while hidden.
    if (shown && m_stale) {
        reload();
    }
}

void CustomersController::setSort(Sort value)
{
    // Rearranging only on a real change avoids a needless rowsChanged.
    if (m_sort != value) {
        m_sort = value;
        arrange();
    }
}

void CustomersController::setFilter(const QString& value)
{
    if (m_filter != value) {
        m_filter = value;
        arrange();
    }
}

void CustomersController::reload(std::function<void()> done)
{
    // A reading that is already running may have started before the change the caller wants to
    // see, so the callback waits for the follow-up reading instead of the current one.
    if (m_loading) {
        m_again = true;
        if (done) {
            m_nextWaiters.push_back(std::move(done));
        }
        return;
    }
    if (done) {
        m_waiters.push_back(std::move(done));
    }
    startReload();
}

void CustomersController::startReload()
{
    const BusinessStore* store = m_session.store();
    // Cleared before reading; a refresh arriving during the reading sets it again and asks for
    // another reading through reload.
    m_stale = false;
    // Without a workspace the list is emptied and the waiters run at once, with no loading
    // signals.
    if (!store) {
        applyAll({});
        for (auto& waiter : std::exchange(m_waiters, {})) {
            waiter();
        }
        return;
    }
    m_loading = true;
    emit loadingChanged();
    m_queue.post(
        [store = *store, today = today().toStdString()] {
            QList<CustomerRow> rows;
            for (const auto& summary : customerSummaries(store, today)) {
                rows.append(rowOf(summary));
            }
            return rows;
        },
        [this, root = store->workspace()](std::exception_ptr error, QList<CustomerRow> rows) {
            // Rows are applied only if the same workspace is still open; if it changed meanwhile
            // they are dropped, because the workspace change already emptied the list and asked
            // for a reading. On error the previous list stays.
            const BusinessStore* now = m_session.store();
            if (error) {
                m_app.setMessage(errorText(error));
            } else if (now && now->workspace() == root) {
                applyAll(std::move(rows));
            }
            m_loading = false;
            emit loadingChanged();
            // Waiters run after loading ends, whether the rows were applied, dropped or failed.
            for (auto& waiter : std::exchange(m_waiters, {})) {
                waiter();
            }
            // The follow-up reading takes over the callbacks gathered during this one.
            if (m_again) {
                m_again = false;
                m_waiters = std::exchange(m_nextWaiters, {});
                startReload();
            }
        });
}

void CustomersController::applyAll(QList<CustomerRow> all)
{
    m_all = std::move(all);
    arrange();
}

void CustomersController::arrange()
{
    QList<CustomerRow> rows;
    // Surrounding spaces in the filter are ignored, and an empty filter keeps every customer.
    const QString wanted = m_filter.trimmed();
    for (const auto& row : m_all) {
        if (wanted.isEmpty() || row.name.contains(wanted, Qt::CaseInsensitive)
            || row.folder.contains(wanted, Qt::CaseInsensitive) || row.stateLine.contains(wanted, Qt::CaseInsensitive)) {
            rows.append(row);
        }
    }
    switch (m_sort) {
    case Sort::activity:
        // Newest first; customers without any activity last.
        std::stable_sort(rows.begin(), rows.end(), [](const CustomerRow& a, const CustomerRow& b) {
            // Customers with the same last day fall back to name, then folder.
            return a.lastActivity != b.lastActivity ? a.lastActivity > b.lastActivity : byName(a, b);
        });
        break;
    case Sort::overdue:
        // Most overdue reminders first, then most open ones; for example, a customer with 2
        // overdue comes before one with 0 overdue and 5 open.
        std::stable_sort(rows.begin(), rows.end(), [](const CustomerRow& a, const CustomerRow& b) {
            if (a.overdueReminders != b.overdueReminders) {
                return a.overdueReminders > b.overdueReminders;
            }
            if (a.openReminders != b.openReminders) {
                return a.openReminders > b.openReminders;
            }
            return byName(a, b);
        });
        break;
    case Sort::name:
        std::stable_sort(rows.begin(), rows.end(), byName);
        break;
    }
    // The shown list is replaced whole before the signal, so views never see a partly arranged
    // list.
    m_rows = std::move(rows);
    emit rowsChanged();
}

// ---- One customer ----------------------------------------------------------------------

void CustomersController::openCustomer(const QString& id)
{
    // A fresh state makes results still on their way for the previous customer fail the state
    // check, and it starts with no volumes read.
    m_storyState = std::make_shared<StoryState>();
    m_storyState->id = id;
    // The previous story is cleared at once, so it is not shown while the new one is read.
    m_story.reset();
    emit storyChanged();
    readStory(id);
}

void CustomersController::readStory(const QString& id)
{
    const BusinessStore* store = m_session.store();
    if (!store) {
        return;
    }
    // Raising the serial before posting makes every earlier reading of this customer stale, for
    // example the one under way when a reminder is ticked.
    const std::uint64_t serial = ++m_storyState->serial;
    m_queue.post(
        [store = *store, id = id.toStdString(), today = today().toStdString()] {
            return storyData(customerStory(store, id), today);
        },
        [this, state = m_storyState, serial](std::exception_ptr error, CustomerStoryData data) {
            if (state != m_storyState || serial != state->serial) {
                return; // another customer, or a newer reading, is on screen
            }
            // A failed reading leaves the previously shown story in place.
            if (error) {
                m_app.setMessage(errorText(error));
                return;
            }
            m_story = std::move(data);
            emit storyChanged();
        });
}

void CustomersController::closeCustomer()
{
    // Replacing the state drops pending story and volume results; storyChanged is sent only if a
    // story was shown.
    m_storyState = std::make_shared<StoryState>();
    if (m_story) {
        m_story.reset();
        emit storyChanged();
    }
}

void CustomersController::openVolume(const QString& file)
{
    const BusinessStore* store = m_session.store();
    // A volume needs an open story. Its result is checked only against the state, not the serial,
    // so it is kept as long as the same customer stays open.
    if (!store || !m_story) {
        return;
    }
    m_queue.post([store = *store, file = file.toStdString()] { return readVolume(store, file); },
        [this, state = m_storyState, file](std::exception_ptr error, ArchiveBlocks blocks) {
            if (state != m_storyState) {
                return;
            }
            if (error) {
                m_app.setMessage(QStringLiteral("%1：%2").arg(file, errorText(error)));
                return;
            }
            QList<StoryEntry> entries = archivedEntries(blocks.entries);
            state->volumes[file] = std::move(entries);
            // Only the first damaged block is reported in the status line; the readable entries
            // are still kept.
            if (!blocks.damaged.empty()) {
                m_app.setMessage(q(blocks.damaged.front().message()));
            }
            emit volumeRead(file);
        });
}

std::optional<QList<StoryEntry>> CustomersController::volume(const QString& file) const
{
    // Returns a copy of the cached entries. The result is nullopt until volumeRead for that file,
    // and again once another customer is opened.
    auto found = m_storyState->volumes.find(file);
    if (found == m_storyState->volumes.end()) {
        return std::nullopt;
    }
    return found->second;
}

void CustomersController::openFile(const QString& relative)
{
    const BusinessStore* store = m_session.store();
    if (!store || !m_story) {
        return;
    }
    try {
        // An empty path means the customer's folder, which is opened as it is; a file goes through
        // OutputOpener::target first. Any error from resolving or opening shows in the status
        // line.
        const std::string path = (relative.isEmpty() ? m_story->folder : relative).toStdString();
        const std::filesystem::path absolute = store->store().path(path);
        const std::filesystem::path target = relative.isEmpty() ? absolute : OutputOpener::target(absolute);
        m_app.questions().open(QUrl::fromLocalFile(QString::fromStdString(target.string())));
    } catch (...) {
        m_app.setMessage(errorText(std::current_exception()));
    }
}

void CustomersController::tickReminder(const QString& id)
{
    // The story is read again so that its reminder list follows the change.
    m_session.completeReminder(id);
    if (m_story) {
        readStory(m_story->id);
    }
}

void CustomersController::writeUpdate()
{
    if (!m_story) {
        return;
    }
    // The draft starts with the customer's name line and waits on the workbench until takeDraft is
    // called.
    m_draft = QStringLiteral("客户：%1\n").arg(m_story->name);
    m_app.setPage(kPageWorkbench);
}

QString CustomersController::takeDraft()
{
    // The draft is handed over once: a second call returns empty.
    return std::exchange(m_draft, QString());
}

// ---- Export ----------------------------------------------------------------------------

void CustomersController::exportChosen()
{
    // Nothing happens without a workspace or while an export runs.
    if (!m_session.store() || m_exporting) {
        return;
    }
    const QString suggested = QString::fromStdString((m_app.environment().home / "客户.xlsx").string());
    std::optional<QString> chosen = m_app.questions().chooseSaveFile(QStringLiteral("导出"), suggested,
        {QStringLiteral("Excel 表格 (*.xlsx)"), QStringLiteral("CSV 文件 (*.csv)")});
    if (!chosen) {
        return;
    }
    // The ending is checked without regard to case: "report" becomes "report.xlsx", while
    // "report.CSV" stays a CSV export.
    if (!chosen->endsWith(QStringLiteral(".xlsx"), Qt::CaseInsensitive)
        && !chosen->endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive)) {
        *chosen += QStringLiteral(".xlsx");
    }
    exportTo(*chosen);
}

void CustomersController::exportTo(const QString& path, std::function<void()> done)
{
    const BusinessStore* store = m_session.store();
    if (!store || m_exporting) {
        return;
    }
    // The flag is set before posting and cleared only in the completion, whether the export failed
    // or not, so a second export is refused in between.
    m_exporting = true;
    emit exportingChanged();
    m_queue.post(
        [store = *store, path = path.toStdString(), today = today().toStdString()] {
            writeCustomerExport(store, path, today);
        },
        [this, path, done = std::move(done)](std::exception_ptr error) {
            m_exporting = false;
            emit exportingChanged();
            // The status line shows either the error or "已导出：<path>", and `done` runs in both
            // cases.
            m_app.setMessage(error ? errorText(error) : QStringLiteral("已导出：%1").arg(path));
            if (done) {
                done();
            }
        });
}

} // namespace corvantile
