#pragma once

#include <QDialog>

#include "app/model/WorkDetail.h"

class QLabel;
class QPlainTextEdit;
class QHBoxLayout;
class QVBoxLayout;

namespace corvantile {

class AppModel;

// The modal review sheet of one workbench record. Everything it shows and does
// comes from its WorkDetail; the sheet is rebuilt whenever the record reloads.
class WorkDetailSheet : public QDialog {
    Q_OBJECT
public:
    WorkDetailSheet(AppModel& model, const QString& kind, const QString& id, QWidget* parent = nullptr);

    WorkDetail& detail() { return m_detail; }

private:
    void rebuild();
    void addSection(QVBoxLayout* column, const QString& title, const QString& text);
    void addGroup(QVBoxLayout* column, const QString& name, const QString& title, const QString& text, bool open);
    QWidget* eventCard(const std::vector<WorkDetail::Section>& sections, QWidget* parent);
    void addPreview(QVBoxLayout* column);
    void updateError();
    void fitFeedback();

    WorkDetail m_detail;
    QLabel* m_status = nullptr;
    QWidget* m_content = nullptr;
    QVBoxLayout* m_column = nullptr;
    QPlainTextEdit* m_feedback = nullptr;
    QLabel* m_error = nullptr;
    QWidget* m_buttons = nullptr;
    QHBoxLayout* m_buttonLayout = nullptr;
};

} // namespace corvantile
