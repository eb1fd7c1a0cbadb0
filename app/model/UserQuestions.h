#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace corvantile {

// Everything the model asks of the user or the desktop goes through here, so
// the screens answer with real dialogs and the tests with scripted answers.
// Called on the UI thread only; the dialog calls block until answered.
class UserQuestions {
public:
    virtual ~UserQuestions() = default;

    // A modal alert with the buttons in order (the first is the default);
    // returns the index of the pressed button, -1 when it was dismissed.
    virtual int alert(const QString& title, const QString& text, const QStringList& buttons) = 0;

    // An open panel for one existing folder; nullopt when cancelled.
    virtual std::optional<QString> chooseFolder(
        const QString& title, const QString& message, const QString& button, const QString& start)
        = 0;

    // An open panel for one existing file or application; nullopt when cancelled.
    virtual std::optional<QString> chooseFile(const QString& title, const QString& start) = 0;

    // A save panel for a new file starting at `suggested`, offering the name
    // filters `filters` ("表格 (*.xlsx)"); nullopt when cancelled.
    virtual std::optional<QString> chooseSaveFile(
        const QString& title, const QString& suggested, const QStringList& filters)
    {
        (void)title, (void)suggested, (void)filters;
        return std::nullopt;
    }

    // Opens a web address or a local file or folder with the desktop's default
    // handler; false when nothing could open it.
    virtual bool open(const QUrl& url) = 0;

    // Replaces the clipboard's content with plain text.
    virtual void copy(const QString& text) = 0;

    // Starts a program on its own, not as a child that ends with this process;
    // false when it could not be started.
    virtual bool startDetached(const QString& program, const QStringList& arguments) = 0;

    // Ends the program (after the current event is handled).
    virtual void quit() = 0;
};

} // namespace corvantile
