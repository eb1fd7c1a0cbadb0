#pragma once

#include <QWidget>

namespace corvantile {

class AppModel;

// The workbench page: updates, work list and reminders.
class WorkspaceView : public QWidget {
    Q_OBJECT
public:
    explicit WorkspaceView(AppModel& model, QWidget* parent = nullptr);

private:
    AppModel& m_model;
};

} // namespace corvantile
