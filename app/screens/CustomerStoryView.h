#pragma once

#include <QMap>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace corvantile {

class CustomersController;
struct StoryEntry;

// One customer's story: its files and folder, problems reading them, its
// open reminders (ticked off here), "写新动态", and the timeline newest first,
// with the yearly volumes as collapsed years read when opened. Redrawn from
// the controller's story.
class CustomerStoryView : public QWidget {
    Q_OBJECT
public:
    explicit CustomerStoryView(CustomersController& customers, QWidget* parent = nullptr);

signals:
    void back();

private:
    void redraw();
    void addHeader();
    void addFiles();
    void addProblems();
    void addReminders();
    void addTimeline();
    void addVolumes();
    QWidget* entryCard(const StoryEntry& entry, QWidget* parent) const;
    void fillVolume(const QString& file);

    CustomersController& m_customers;
    QVBoxLayout* m_body = nullptr;
    QLabel* m_loading = nullptr;
    QMap<QString, QVBoxLayout*> m_volumeBodies;
};

} // namespace corvantile
