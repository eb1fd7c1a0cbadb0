/*
 * Watches the session's notes and tickets and sends one freedesktop Notify call for each record
 * whose status newly needs the user. prime() fills m_known with the "kind:id:status" keys of
 * whatever already waits, after a refresh at construction and after every workspace switch. From
 * then on listsChanged() rescans both lists, adds each unseen key and announces it unless the user
 * is present, the switch is off or there is no bus. Note summaries wait for a customer-name read
 * through m_reads. The service's notification ids map to (kind, id) in m_shown, so an activated
 * notification can call m_open.
 */
#include "app/screens/DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

#include "app/model/Preferences.h"
#include "app/model/SerialQueue.h"
#include "app/model/WorkList.h"
#include "app/model/WorkspaceSession.h"

namespace corvantile {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kApplication = QStringLiteral("Corvantile");
const QString kDesktopEntry = QStringLiteral("ai.corvantile.desktop");
const QString kOpen = QStringLiteral("打开");

// Summary leads: ticket summaries add the customer, note summaries add the customer names or the
// note text.
const QString kProposed = QStringLiteral("助手已提交归档方案：");
const QString kClarify = QStringLiteral("助手需要你补充信息：");
const QString kPending = QStringLiteral("助手请你判断：");
const QString kResult = QStringLiteral("助手已报告结果，请核对：");
// Joins several customer names in one note summary.
const QString kNames = QStringLiteral("、");

// Longest texts a notification carries; the sheet shows everything.
constexpr int kSummaryLimit = 80;
// Both limits are applied after whitespace is collapsed and include the trailing ellipsis.
constexpr int kBodyLimit = 200;

QString cut(const QString& text, int limit)
{
    const QString line = text.simplified();
    // Newlines and runs of spaces become single spaces first, so the limit counts visible text; a
    // 250-character body becomes 199 characters plus "…", exactly 200.
    return line.size() <= limit ? line : line.left(limit - 1) + QStringLiteral("…");
}

QString key(const char* kind, const std::string& id, const std::string& status)
{
    // For example ("ticket", "T1", "pending") gives "ticket:T1:pending"; because the status is
    // part of the key, a record that moves to another status needing the user counts as new again.
    return QStringLiteral("%1:%2:%3")
        .arg(QLatin1String(kind), QString::fromStdString(id), QString::fromStdString(status));
}



} // namespace

DesktopNotifier::DesktopNotifier(WorkspaceSession& session, const Preferences& preferences, Open open, Present present, QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , m_session(session)
    , m_preferences(preferences)
    , m_open(std::move(open))
    , m_present(std::move(present))
    , m_bus(std::move(bus))
    , m_reads(std::make_unique<SerialQueue>(this))
{
    // Either list changing triggers the same full rescan of both lists.
    connect(&m_session, &WorkspaceSession::notesChanged, this, &DesktopNotifier::listsChanged);
    connect(&m_session, &WorkspaceSession::ticketsChanged, this, &DesktopNotifier::listsChanged);
    connect(&m_session, &WorkspaceSession::workspacePathChanged, this, [this] {
        // Another workspace: what waits there is not new either.
        m_primed = false;
        // Bumping the generation makes any refresh still pending from the previous workspace,
        // including the constructor's, skip its prime().
        ++m_generation;
        QPointer<DesktopNotifier> self(this);
        m_session.refresh([self, generation = m_generation] {
            if (self && generation == self->m_generation) {
                self->prime();
            }
        });
    });
    QPointer<DesktopNotifier> self(this);
    // Until this refresh answers and prime() runs, listsChanged() returns early, so nothing
    // already waiting at start is announced.
    m_session.refresh([self, generation = m_generation] {
        if (self && generation == self->m_generation) {
            self->prime();
        }
    });

    // Without a bus the list watching above still runs; listsChanged() then treats everything as
    // quiet and sends nothing.
    if (!m_bus.isConnected()) {
        return;
    }
    // The string-based connection only works while the slot's signature stays (uint, QString).
    m_bus.connect(
        kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
    // A service that shows markup would read "<" and "&" in stored texts as markup.
    auto* watcher = new QDBusPendingCallWatcher(
        m_bus.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"))),
        this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        const QDBusPendingReply<QStringList> reply = *call;
        // Until this reply arrives, or when it fails, m_markup stays false and bodies go out
        // unescaped.
        m_markup = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
        call->deleteLater();
    });
}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::prime()
{
    // Cleared so keys from the previous workspace do not linger.
    m_known.clear();
    for (const auto& ticket : m_session.tickets()) {
        const std::string status = string(ticket, "Status");
        // Only records that need the user are remembered; the rest are never tracked.
        if (needsUser(true, status)) {
            m_known.insert(key("ticket", string(ticket, "Id"), status));
        }
    }
    for (const auto& note : m_session.notes()) {
        if (needsUser(false, note.Status)) {
            m_known.insert(key("note", note.Id, note.Status));
        }
    }
    m_primed = true;
}

void DesktopNotifier::listsChanged()
{
    // Changes that arrive before prime() would otherwise announce everything already waiting.
    if (!m_primed) {
        return;
    }
    // Taken in either way: what arrives while the user looks, or while the
    // switch is off, is never announced later.
    const bool quiet = !m_preferences.desktopNotifications() || !m_bus.isConnected() || m_present();
    for (const auto& ticket : m_session.tickets()) {
        const std::string status = string(ticket, "Status");
        if (!needsUser(true, status) || m_known.contains(key("ticket", string(ticket, "Id"), status))) {
            continue;
        }
        m_known.insert(key("ticket", string(ticket, "Id"), status));
        if (!quiet) {
            const QString customer = QString::fromStdString(string(ticket, "Customer"));
            // Status "pending" gets the decision lead, every other ticket status that needs the
            // user gets the result lead; the ticket title is the body.
            notify(QStringLiteral("ticket"), QString::fromStdString(string(ticket, "Id")),
                (status == "pending" ? kPending : kResult) + customer, QString::fromStdString(string(ticket, "Title")));
        }
    }
    for (const auto& note : m_session.notes()) {
        if (!needsUser(false, note.Status) || m_known.contains(key("note", note.Id, note.Status))) {
            continue;
        }
        m_known.insert(key("note", note.Id, note.Status));
        // A note with no store open is still marked known, so it is never announced later either.
        if (quiet || !m_session.store()) {
            continue;
        }
        const QString id = QString::fromStdString(note.Id);
        const QString text = QString::fromStdString(note.Text);
        const QString lead = note.Status == "proposed" ? kProposed : kClarify;
        // The work captures its own copy of the store object and the note id, so it does not read
        // the session again when it runs.
        m_reads->post([store = *m_session.store(), id = note.Id] { return noteCustomerNames(store, id); },
            [this, id, text, lead](std::exception_ptr, QStringList names) {
                // The exception is ignored; when no names come back, the note text stands in for
                // them in the summary as well as being the body.
                notify(QStringLiteral("note"), id, lead + (names.isEmpty() ? text : names.join(kNames)), text);
            });
    }
}

void DesktopNotifier::notify(const QString& kind, const QString& id, const QString& summary, const QString& body)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    const QString shown = cut(body, kBodyLimit);
    // Notify's arguments in order: application name, replaces id 0 for a new notification, icon,
    // summary, body, actions as key and label pairs with "default" labelled kOpen, hints, and
    // timeout -1 for the service's default.
    call << kApplication << uint(0) << kDesktopEntry << cut(summary, kSummaryLimit)
         << (m_markup ? shown.toHtmlEscaped() : shown) << QStringList { QStringLiteral("default"), kOpen }
         << QVariantMap { { QStringLiteral("desktop-entry"), kDesktopEntry } } << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, kind, id](QDBusPendingCallWatcher* answer) {
        // No service, or it refused: the record still waits in the workbench.
        const QDBusPendingReply<uint> reply = *answer;
        if (!reply.isError()) {
            // The id is known only once the call returns, so an activation can only be matched
            // after this insert.
            m_shown.insert(reply.value(), { kind, id });
        }
        answer->deleteLater();
    });
}

void DesktopNotifier::actionInvoked(uint id, const QString& action)
{
    auto shown = m_shown.find(id);
    // Ids this notifier did not record, and actions other than "default", are ignored.
    if (shown == m_shown.end() || action != QLatin1String("default")) {
        return;
    }
    const auto [kind, record] = *shown;
    // Erased before opening, so each notification opens its record at most once.
    m_shown.erase(shown);
    m_open(kind, record);
}

} // namespace corvantile
