/*
 * Builds a modal dialog from AssistantSetup's choices: one row per choice with a button and a
 * detail line, then a status label, the background switch with its hint, and a close button. The
 * constructor lays out the fixed parts and calls rebuild(), which empties m_rows and fills it from
 * a fresh choices() list. Each choice button calls chooseAssistant, copies the app's message into
 * the status label and rebuilds, so the rows and the switch's visibility follow the new current
 * choice. ask() runs the dialog and returns once it is closed.
 */
#include "app/screens/AssistantChooser.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/model/AssistantSetup.h"
#include "app/model/AssistantTexts.h"
#include "app/model/Preferences.h"
#include "app/screens/Widgets.h"

namespace corvantile {

namespace {

const QString kTitle = QStringLiteral("连接助手");
const QString kHeading = QStringLiteral("选择你使用的助手");
const QString kInUse = QStringLiteral("正在使用");
const QString kClose = QStringLiteral("关闭");

} // namespace

AssistantChooser::AssistantChooser(AssistantSetup& setup, QWidget* parent) : QDialog(parent), m_setup(setup)
{
    setObjectName(QStringLiteral("assistantChooser"));
    setWindowTitle(kTitle);
    setMinimumWidth(520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    column->addWidget(widgets::title(kHeading, this));
    m_rows = new QVBoxLayout;
    m_rows->setSpacing(10);
    column->addLayout(m_rows);

    m_status = widgets::storedLabel(QString(), this);
    m_status->setObjectName(QStringLiteral("chooserStatus"));
    column->addWidget(m_status);

    m_background = new QCheckBox(texts::kBackgroundSwitch, this);
    m_background->setObjectName(QStringLiteral("backgroundRuns"));
    m_background->setToolTip(texts::kBackgroundHint);
    // The switch starts from the stored preference, and each toggle writes it back at once, so
    // closing the dialog needs no save step.
    m_background->setChecked(m_setup.app().preferences().backgroundRuns());
    connect(m_background, &QCheckBox::toggled, this,
        [this](bool on) { m_setup.app().preferences().setBackgroundRuns(on); });
    column->addWidget(m_background);
    m_backgroundHint = widgets::secondary(texts::kBackgroundHint, this);
    m_backgroundHint->setWordWrap(true);
    column->addWidget(m_backgroundHint);

    auto* close = widgets::button(kClose, QStringLiteral("closeChooser"), widgets::ButtonKind::Plain, this);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(close);
    column->addLayout(bottom);
    // The first fill of the rows, which also sets the visibility of the background switch and its
    // hint for the first time.
    rebuild();
}

void AssistantChooser::ask(AssistantSetup& setup, QWidget* parent)
{
    // The dialog lives on the stack: exec() blocks until the close button accepts it or it is
    // dismissed, and the dialog is destroyed when ask returns.
    AssistantChooser chooser(setup, parent);
    chooser.exec();
}

void AssistantChooser::rebuild()
{
    widgets::clearLayout(m_rows);
    const QList<AssistantChoice> choices = m_setup.choices();
    bool anyInstalled = false;
    bool headless = false;
    for (const AssistantChoice& choice : choices) {
        // Copy-only entries never count as installed, so with only those present the
        // kNoneInstalled note still appears above the rows.
        anyInstalled = anyInstalled || (choice.installed && !choice.copyOnly);
        // The switch depends only on the current choice: a headless assistant that is not current
        // leaves it hidden.
        headless = headless || (choice.current && choice.headless);
    }
    if (!anyInstalled) {
        auto* none = widgets::secondary(texts::kNoneInstalled, this);
        none->setObjectName(QStringLiteral("noAssistantFound"));
        none->setWordWrap(true);
        m_rows->addWidget(none);
    }
    for (const AssistantChoice& choice : choices) {
        addChoice(choice);
    }
    // A client that cannot be restricted to this bridge's tools gets no switch.
    m_background->setVisible(headless);
    m_backgroundHint->setVisible(headless);
}

void AssistantChooser::addChoice(const AssistantChoice& choice)
{
    auto* row = new QHBoxLayout;
    const QString label = choice.copyOnly ? texts::kOtherAssistant : choice.name;
    auto* press = widgets::button(label, QStringLiteral("assistant-") + choice.id,
        choice.current ? widgets::ButtonKind::Primary : widgets::ButtonKind::Plain, this);
    press->setMinimumWidth(220);
    // An assistant that is not installed gets a disabled button, and its detail line gives its
    // install line instead.
    press->setEnabled(choice.installed);
    // The id is captured by value, because `choice` belongs to a list that the next rebuild
    // replaces.
    connect(press, &QPushButton::clicked, this, [this, id = choice.id] {
        m_setup.chooseAssistant(id);
        // What happened is said here, where the user is looking.
        m_status->setText(m_setup.app().message());
        rebuild();
    });
    row->addWidget(press);

    QString detail;
    // Three cases: copy-only shows kNoSkill; not installed shows installLine; otherwise the state
    // and the skill place, e.g. current with skillPlace "p" gives kInUse + " · " + kSkillPlace +
    // "p".
    if (choice.copyOnly) {
        detail = texts::kNoSkill;
    } else if (!choice.installed) {
        detail = choice.installLine;
    } else {
        detail = (choice.current ? kInUse : texts::kInstalled) + QStringLiteral(" · ")
            + (choice.skillPlace.isEmpty() ? texts::kNoSkill : texts::kSkillPlace + choice.skillPlace);
    }
    auto* line = widgets::secondary(detail, this);
    line->setObjectName(QStringLiteral("assistantDetail-") + choice.id);
    // Selectable by mouse, so an install line or a skill place can be copied out of the label.
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->setWordWrap(true);
    row->addWidget(line, 1);
    m_rows->addLayout(row);
}

} // namespace corvantile
