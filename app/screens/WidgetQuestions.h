#pragma once

#include <QPointer>
#include <QWidget>

#include "app/model/UserQuestions.h"

namespace corvantile {

// The desktop's answers to the model's questions: message boxes, file
// dialogs, the default handlers, the clipboard.
class WidgetQuestions : public UserQuestions {
public:
    // Dialogs are shown over `parent` when it is set, else over the active window.
    void setParent(QWidget* parent) { m_parent = parent; }

    int alert(const QString& title, const QString& text, const QStringList& buttons) override;
    std::optional<QString> chooseFolder(
        const QString& title, const QString& message, const QString& button, const QString& start) override;
    std::optional<QString> chooseFile(const QString& title, const QString& start) override;
    std::optional<QString> chooseSaveFile(
        const QString& title, const QString& suggested, const QStringList& filters) override;
    bool open(const QUrl& url) override;
    void copy(const QString& text) override;
    bool startDetached(const QString& program, const QStringList& arguments) override;
    void quit() override;

private:
    QWidget* parentWidget() const;

    QPointer<QWidget> m_parent;
};

} // namespace corvantile
