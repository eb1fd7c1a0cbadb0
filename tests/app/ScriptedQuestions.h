/*
 * Stands in for the model's user dialogs: each call pops the next scripted answer from its queue
 * and records what was asked, so tests can check the prompts afterwards.
 */
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "app/model/UserQuestions.h"

namespace corvantile::testing {

// Answers the model's questions from a script and records what was asked.
class ScriptedQuestions : public UserQuestions {
public:
    struct Alert {
        QString title;
        QString text;
        QStringList buttons;
    };

    std::deque<int> alertAnswers; // index of the button to press; empty: dismiss
    // One entry per call of the matching chooser; a nullopt entry cancels just that call, while an
    // exhausted queue cancels every later one.
    std::deque<std::optional<QString>> folderAnswers;
    std::deque<std::optional<QString>> fileAnswers;
    std::deque<std::optional<QString>> saveAnswers;
    // What open() and startDetached() report back, after recording their arguments.
    bool openSucceeds = true;
    bool startSucceeds = true;

    // Everything asked, in call order, for the test to inspect.
    std::vector<Alert> alerts;
    std::vector<QUrl> opened;
    std::vector<QString> copied;
    std::vector<std::pair<QString, QStringList>> started;
    // Number of quit() calls; quitting does nothing else.
    int quits = 0;

    // Records the alert before answering, so even an unanswered one, returning -1, appears in
    // alerts.
    int alert(const QString& title, const QString& text, const QStringList& buttons) override
    {
        alerts.push_back({ title, text, buttons });
        if (alertAnswers.empty())
            return -1;
        const int answer = alertAnswers.front();
        alertAnswers.pop_front();
        return answer;
    }
    std::optional<QString> chooseFolder(const QString&, const QString&, const QString&, const QString&) override
    {
        return take(folderAnswers);
    }
    std::optional<QString> chooseFile(const QString&, const QString&) override { return take(fileAnswers); }
    std::optional<QString> chooseSaveFile(const QString&, const QString&, const QStringList&) override
    {
        return take(saveAnswers);
    }
    bool open(const QUrl& url) override
    {
        opened.push_back(url);
        return openSucceeds;
    }
    void copy(const QString& text) override { copied.push_back(text); }
    bool startDetached(const QString& program, const QStringList& arguments) override
    {
        started.emplace_back(program, arguments);
        return startSucceeds;
    }
    void quit() override { ++quits; }

private:
    // The next scripted answer; none left is a cancelled panel.
    static std::optional<QString> take(std::deque<std::optional<QString>>& answers)
    {
        std::optional<QString> answer;
        if (!answers.empty()) {
            // Swapping moves the queued answer out before pop_front destroys the emptied slot.
            answer.swap(answers.front());
            answers.pop_front();
        }
        return answer;
    }
};

} // namespace corvantile::testing
