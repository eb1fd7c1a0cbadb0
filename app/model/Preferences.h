#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <optional>

namespace corvantile {

class AppModel;

// The user's switches, kept in native-preferences.json of the data folder. A
// missing, broken or foreign file reads as the defaults (every switch on but
// "允许助手搜索历史"); the next save replaces it. UI thread only.
class Preferences : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool metricsEnabled READ metricsEnabled WRITE setMetricsEnabled NOTIFY metricsEnabledChanged)
    Q_PROPERTY(bool automaticProducts READ automaticProducts WRITE setAutomaticProducts NOTIFY automaticProductsChanged)
    Q_PROPERTY(bool automaticAppDownloads READ automaticAppDownloads WRITE setAutomaticAppDownloads NOTIFY
            automaticAppDownloadsChanged)

public:
    explicit Preferences(AppModel& app);

    bool metricsEnabled() const { return m_metricsEnabled; }
    bool automaticProducts() const { return m_automaticProducts; }
    bool automaticAppDownloads() const { return m_automaticAppDownloads; }
    // "新事项桌面通知": a desktop notification for each new record that needs the user.
    bool desktopNotifications() const { return m_desktopNotifications; }
    // "允许助手搜索历史": the assistant's bridge offers `search_history`. Off
    // unless the user turned it on; saved at once.
    bool assistantSearch() const { return m_assistantSearch; }
    // The assistant's location as the user chose it.
    const std::optional<std::filesystem::path>& workBuddyChoice() const { return m_workBuddyChoice; }
    // The assistant in use (a profile id of core/assistant; "workbuddy" until
    // the user chooses another).
    const QString& assistant() const { return m_assistant; }
    // "后台整理": hand-offs run the assistant without a window. Off by default.
    bool backgroundRuns() const { return m_backgroundRuns; }
    // The user's terminal program, found once and remembered.
    const std::optional<std::filesystem::path>& terminal() const { return m_terminal; }

    void setMetricsEnabled(bool value);
    void setAutomaticProducts(bool value);
    void setAutomaticAppDownloads(bool value);
    void setDesktopNotifications(bool value);
    void setAssistantSearch(bool value);
    // Remembers the assistant's location and saves.
    void setWorkBuddyChoice(std::filesystem::path location);
    // Each saves at once.
    void setAssistant(const QString& id);
    void setBackgroundRuns(bool value);
    void setTerminal(std::filesystem::path program);

    // Reads the file (once, at start).
    void load();
    // Writes the switches; a failed write shows in the status line (an opt-out
    // that silently did not persist would come back on the next start).
    void save();

signals:
    void metricsEnabledChanged();
    void automaticProductsChanged();
    void automaticAppDownloadsChanged();
    void desktopNotificationsChanged();
    void assistantSearchChanged();
    void assistantChanged();
    void backgroundRunsChanged();

private:
    AppModel& m_app;
    bool m_metricsEnabled = true;
    bool m_automaticProducts = true;
    bool m_automaticAppDownloads = true;
    bool m_desktopNotifications = true;
    bool m_assistantSearch = false;
    std::optional<std::filesystem::path> m_workBuddyChoice;
    QString m_assistant = QStringLiteral("workbuddy");
    bool m_backgroundRuns = false;
    std::optional<std::filesystem::path> m_terminal;
};

} // namespace corvantile
