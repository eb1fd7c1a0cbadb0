/*
 * Answers the model's UserQuestions with Qt dialogs and desktop services. Every dialog is modal
 * over parentWidget(), and each chooser turns a cancelled or empty result into std::nullopt, so
 * callers only test whether a value came back.
 */
#include "app/screens/WidgetQuestions.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>

namespace corvantile {

QWidget* WidgetQuestions::parentWidget() const
{
    // A parent that was set but has since been destroyed reads as null through QPointer, so
    // dialogs then fall back to the active window, which may itself be null.
    return m_parent ? m_parent.data() : QApplication::activeWindow();
}

int WidgetQuestions::alert(const QString& title, const QString& text, const QStringList& buttons)
{
    QMessageBox box(parentWidget());
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(title);
    // The title is also the main text, with `text` shown beneath it as the details.
    box.setText(title);
    box.setInformativeText(text);
    QList<QAbstractButton*> made;
    for (const auto& label : buttons) {
        // Roles only order the buttons; the answer is the button itself.
        made.append(box.addButton(label, made.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
    // With no labels no button is made and no default is set.
    if (!made.isEmpty()) {
        box.setDefaultButton(qobject_cast<QPushButton*>(made.first()));
    }
    box.exec();
    // The index of the pressed button in `buttons`, 0 for the first; when the clicked button
    // matches none of them, as with no buttons, the result is -1.
    return static_cast<int>(made.indexOf(box.clickedButton()));
}

std::optional<QString> WidgetQuestions::chooseFolder(
    const QString& title, const QString& message, const QString& button, const QString& start)
{
    QFileDialog dialog(parentWidget(), title, start);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, button);
    if (!message.isEmpty()) {
        // The message replaces the look-in label; an empty one leaves the dialog's own label.
        dialog.setLabelText(QFileDialog::LookIn, message);
    }
    // Cancelling, or accepting with nothing selected, gives nullopt; otherwise the first selected
    // folder.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().first();
}

std::optional<QString> WidgetQuestions::chooseFile(const QString& title, const QString& start)
{
    const QString file = QFileDialog::getOpenFileName(parentWidget(), title, start);
    // The static dialog returns an empty string when cancelled.
    if (file.isEmpty()) {
        return std::nullopt;
    }
    return file;
}

std::optional<QString> WidgetQuestions::chooseSaveFile(
    const QString& title, const QString& suggested, const QStringList& filters)
{
    // Filters are joined with ";;", the separator the file dialog expects between entries.
    const QString file = QFileDialog::getSaveFileName(parentWidget(), title, suggested, filters.join(QStringLiteral(";;")));
    if (file.isEmpty()) {
        return std::nullopt;
    }
    return file;
}

bool WidgetQuestions::open(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

void WidgetQuestions::copy(const QString& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

bool WidgetQuestions::startDetached(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // The started program's output and errors are discarded; this QProcess only sets up the launch
    // and is destroyed on return.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

void WidgetQuestions::quit()
{
    // Queued, so the quit happens once control is back in the event loop, not inside the caller.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

} // namespace corvantile
