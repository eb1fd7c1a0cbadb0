/*
 * Holds the user's switches in memory, reads them from the local store and writes them back as one
 * JSON record. The four product, metrics and notification flags go through the shared change
 * helper, which emits on a change but never saves. The other setters save first and then emit,
 * where they emit at all. Load and save both return at once while the app has no local store, and
 * a failed write becomes the app's status message.
 */
#include "app/model/Preferences.h"

#include "app/model/AppEnvironment.h"
#include "app/model/AppModel.h"
#include "app/model/SerialQueue.h"
#include "core/business/SearchIndex.h"
#include "core/foundation/LocalStore.h"
#include "core/foundation/Records.h"

namespace corvantile {

namespace {

// Assigns and tells only on a change.
template <class Signal>
void change(Preferences* self, bool& member, bool value, Signal signal)
{
    // Comparing first means that setting the same value again emits nothing.
    if (member != value) {
        member = value;
        // Emits through a pointer to the member signal, so one helper serves every notify signal
        // of the class.
        emit(self->*signal)();
    }
}

} // namespace

Preferences::Preferences(AppModel& app) : QObject(&app), m_app(app) {}

void Preferences::setMetricsEnabled(bool value)
{
    // Changes only the in-memory value; the file keeps the old value until save() runs.
    change(this, m_metricsEnabled, value, &Preferences::metricsEnabledChanged);
}

void Preferences::setAutomaticProducts(bool value)
{
    change(this, m_automaticProducts, value, &Preferences::automaticProductsChanged);
}

void Preferences::setAutomaticAppDownloads(bool value)
{
    change(this, m_automaticAppDownloads, value, &Preferences::automaticAppDownloadsChanged);
}

void Preferences::setDesktopNotifications(bool value)
{
    change(this, m_desktopNotifications, value, &Preferences::desktopNotificationsChanged);
}

void Preferences::setAssistantSearch(bool value)
{
    // The equality check keeps an unchanged value from rewriting the file or emitting.
    if (value == m_assistantSearch) {
        return;
    }
    m_assistantSearch = value;
    save();
    emit assistantSearchChanged();
}

// Neither compares nor emits, so every call writes the file, even with the same path.
void Preferences::setWorkBuddyChoice(std::filesystem::path location)
{
    m_workBuddyChoice = std::move(location);
    save();
}

void Preferences::setAssistant(const QString& id)
{
    if (id == m_assistant) {
        return;
    }
    m_assistant = id;
    save();
    emit assistantChanged();
}

void Preferences::setBackgroundRuns(bool value)
{
    if (value == m_backgroundRuns) {
        return;
    }
    m_backgroundRuns = value;
    save();
    emit backgroundRunsChanged();
}

void Preferences::setTerminal(std::filesystem::path program)
{
    m_terminal = std::move(program);
    save();
}

void Preferences::load()
{
    const LocalStore* local = m_app.local();
    // Without a local store the defaults set in the class stay as they are.
    if (!local) {
        return;
    }
    // A broken or foreign preferences file is ignored; the next save replaces it.
    try {
        const Record preferences = jsonRecord(local->read(kPreferencesFile, kSettingsLimit));
        // A missing key or a value that is not a boolean reads as true, so only an explicit false
        // turns a switch off; for example, {"metricsEnabled": "no"} reads as on.
        auto flag = [&](const char* key) {
            auto it = preferences.find(key);
            return it == preferences.end() || !it->is_boolean() || it->get<bool>();
        };
        m_metricsEnabled = flag("metricsEnabled");
        m_automaticProducts = flag("automaticProducts");
        m_automaticAppDownloads = flag("automaticAppDownloads");
        m_desktopNotifications = flag("desktopNotifications");
        // These keys keep their current values when absent or of the wrong type; for example, a
        // numeric "assistant" leaves "workbuddy" in place.
        if (auto it = preferences.find(kAssistantSearchKey); it != preferences.end() && it->is_boolean()) {
            m_assistantSearch = it->get<bool>();
        }
        if (auto it = preferences.find("workBuddyPath"); it != preferences.end() && it->is_string()) {
            m_workBuddyChoice = std::filesystem::path(it->get<std::string>());
        }
        if (auto it = preferences.find("assistant"); it != preferences.end() && it->is_string()) {
            m_assistant = QString::fromStdString(it->get<std::string>());
        }
        if (auto it = preferences.find("backgroundRuns"); it != preferences.end() && it->is_boolean()) {
            m_backgroundRuns = it->get<bool>();
        }
        if (auto it = preferences.find("terminal"); it != preferences.end() && it->is_string()) {
            m_terminal = std::filesystem::path(it->get<std::string>());
        }
    } catch (...) {
    }
}

void Preferences::save()
{
    const LocalStore* local = m_app.local();
    if (!local) {
        return;
    }
    // These four flags are written every time, whether on or off, so an opt-out survives the next
    // load.
    Record preferences = {
        { "automaticAppDownloads", m_automaticAppDownloads },
        { "automaticProducts", m_automaticProducts },
        { "desktopNotifications", m_desktopNotifications },
        { "metricsEnabled", m_metricsEnabled },
    };
    // Off is the default and is written as nothing, like before the switch existed.
    if (m_assistantSearch) {
        preferences[kAssistantSearchKey] = true;
    }
    if (m_workBuddyChoice) {
        preferences["workBuddyPath"] = m_workBuddyChoice->string();
    }
    // WorkBuddy and a window are the defaults, written as nothing.
    if (m_assistant != QStringLiteral("workbuddy")) {
        // Any other id is written, including an empty string.
        preferences["assistant"] = m_assistant.toStdString();
    }
    if (m_backgroundRuns) {
        preferences["backgroundRuns"] = true;
    }
    if (m_terminal) {
        preferences["terminal"] = m_terminal->string();
    }
    try {
        local->write(kPreferencesFile, jsonData(preferences));
    } catch (...) {
        // The members keep their new values, so memory and file can differ until the next
        // successful save.
        m_app.setMessage(errorText(std::current_exception()));
    }
}

} // namespace corvantile
