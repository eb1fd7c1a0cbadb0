#pragma once

#include <QDialog>
#include <QElapsedTimer>

#include "app/model/WorkDetail.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

namespace corvantile {

class WorkspaceSession;

// The modal review sheet of one workbench record. Everything it shows and does
// comes from its WorkDetail; the sheet is rebuilt whenever the record reloads
// or its details arrive.
//
// A decision happens once: while one runs, and for a short settle time after
// the buttons were laid out anew, presses on the sheet's buttons are ignored,
// so the second press of a double click never lands on a button that appeared
// under the pointer. The sheet has no default button; Escape closes it.
class WorkDetailSheet : public QDialog {
    Q_OBJECT
public:
    WorkDetailSheet(WorkspaceSession& session, const QString& kind, const QString& id, QWidget* parent = nullptr);

    WorkDetail& detail() { return m_detail; }
    // Whether the buttons take presses now (for tests: wait for it).
    bool settled() const;
    // How long the buttons ignore presses after they were laid out anew.
    static int settleMilliseconds();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void rebuildButtons();
    void addSection(QVBoxLayout* column, const QString& title, const QString& text);
    void addGroup(QVBoxLayout* column, const QString& name, const QString& title, const QString& text, bool open);
    QWidget* eventCard(const std::vector<WorkDetail::Section>& sections, QWidget* parent);
    void addPreview(QVBoxLayout* column);
    void updateError();
    void fitFeedback();
    void fitParent();
    void orderFocus();
    // Runs a decision unless one runs or the buttons are still settling.
    void decide(const std::function<void()>& run);

    WorkDetail m_detail;
    QLabel* m_status = nullptr;
    QLabel* m_readOnly = nullptr;
    QWidget* m_content = nullptr;
    QVBoxLayout* m_column = nullptr;
    QPlainTextEdit* m_feedback = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_reload = nullptr;
    QWidget* m_errorRow = nullptr;
    QWidget* m_buttons = nullptr;
    QHBoxLayout* m_buttonLayout = nullptr;
    QElapsedTimer m_laidOut;
    bool m_deciding = false;
};

} // namespace corvantile
