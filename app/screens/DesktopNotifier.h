#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

namespace corvantile {

class Preferences;
class WorkspaceSession;
class SerialQueue;

// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus) for records that newly
// need the user: a proposal ready to confirm, a question back from the
// assistant, a decision request, a result to check.
//
// One notification per record and status, only while the user is elsewhere
// (no window of the program is active) and the switch "新事项桌面通知" is on;
// nothing for what was already waiting when the notifier started or when the
// workspace changed, nothing for what arrived while the user was looking.
// Activating a notification calls `open` with the record's kind and id.
// Without a bus or a notification service nothing happens and nothing fails.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    using Open = std::function<void(const QString& kind, const QString& id)>;
    using Present = std::function<bool()>;

    DesktopNotifier(WorkspaceSession& session, const Preferences& preferences, Open open, Present present, QDBusConnection bus = QDBusConnection::sessionBus(),
        QObject* parent = nullptr);
    ~DesktopNotifier() override;

    // Whether the records waiting at start (or at the last workspace change)
    // have been taken in as already known.
    bool primed() const { return m_primed; }

private slots:
    void actionInvoked(uint id, const QString& action);

private:
    void prime();
    void listsChanged();
    void notify(const QString& kind, const QString& id, const QString& summary, const QString& body);

    WorkspaceSession& m_session;
    const Preferences& m_preferences;
    Open m_open;
    Present m_present;
    QDBusConnection m_bus;
    std::unique_ptr<SerialQueue> m_reads;
    bool m_primed = false;
    int m_generation = 0;
    bool m_markup = false;
    // "kind:id:status" of every record that needed the user and was taken in.
    QSet<QString> m_known;
    // Notification id from the service → record (kind, id).
    QHash<uint, QPair<QString, QString>> m_shown;
};

} // namespace corvantile
