#include "app/screens/WorkDetailSheet.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/screens/Theme.h"
#include "app/screens/Widgets.h"

namespace corvantile {

namespace {

const QString kPlaceholder = QStringLiteral("补充信息、拒绝原因或修改意见");
const QString kOpenOutput = QStringLiteral("打开结果：");
const QString kPreviewTitle = QStringLiteral("归档预览");
const QString kPreviewLead = QStringLiteral("确认归档后，以下内容将原样写入每个客户文件的开头：");

QLabel* body(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

} // namespace

WorkDetailSheet::WorkDetailSheet(AppModel& model, const QString& kind, const QString& id, QWidget* parent)
    : QDialog(parent)
    , m_detail(model, kind, id)
{
    setObjectName(QStringLiteral("workDetail"));
    setModal(true);
    setMinimumSize(720, 620);
    resize(760, 700);
    setWindowTitle(m_detail.title());
    setStyleSheet(QStringLiteral("#workDetail { background: %1; }").arg(theme::content().name()));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(16);

    auto* titleRow = new QHBoxLayout;
    auto* title = new QLabel(m_detail.title(), this);
    title->setObjectName(QStringLiteral("detailTitle"));
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.45);
    title->setFont(font);
    titleRow->addWidget(title);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("detailStatus"));
    m_status->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(brand().name()));
    titleRow->addWidget(m_status);
    titleRow->addStretch();
    layout->addLayout(titleRow);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("detailScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    m_content = new QWidget(scroll);
    m_content->setObjectName(QStringLiteral("detailContent"));
    m_content->setStyleSheet(QStringLiteral("#detailContent { background: transparent; }"));
    m_column = new QVBoxLayout(m_content);
    m_column->setContentsMargins(0, 0, 8, 0);
    m_column->setSpacing(14);
    scroll->setWidget(m_content);
    layout->addWidget(scroll, 1);

    m_feedback = new QPlainTextEdit(this);
    m_feedback->setObjectName(QStringLiteral("detailFeedback"));
    m_feedback->setPlaceholderText(kPlaceholder);
    m_feedback->setAccessibleName(kPlaceholder);
    m_feedback->setTabChangesFocus(true);
    m_feedback->setStyleSheet(QStringLiteral("QPlainTextEdit { background: white; border: 1px solid %1;"
                                             " border-radius: 8px; padding: 4px 6px; }"
                                             "QPlainTextEdit:focus { border-color: %2; }")
                                  .arg(theme::divider().name(), brand().name()));
    layout->addWidget(m_feedback);
    connect(m_feedback, &QPlainTextEdit::textChanged, this, [this] {
        m_detail.setFeedback(m_feedback->toPlainText());
        fitFeedback();
    });
    connect(&m_detail, &WorkDetail::feedbackChanged, this, [this] {
        if (m_feedback->toPlainText() != m_detail.feedback()) {
            m_feedback->setPlainText(m_detail.feedback());
        }
    });
    fitFeedback();

    m_error = body(QString(), this);
    m_error->setObjectName(QStringLiteral("detailError"));
    QFont small = m_error->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    m_error->setFont(small);
    m_error->setStyleSheet(QStringLiteral("color: #c0392b;"));
    layout->addWidget(m_error);
    connect(&m_detail, &WorkDetail::errorChanged, this, &WorkDetailSheet::updateError);
    updateError();

    m_buttons = new QWidget(this);
    m_buttonLayout = new QHBoxLayout(m_buttons);
    m_buttonLayout->setContentsMargins(0, 0, 0, 0);
    m_buttonLayout->setSpacing(10);
    layout->addWidget(m_buttons);

    m_detail.load();
    connect(&m_detail, &WorkDetail::recordChanged, this, &WorkDetailSheet::rebuild);
    rebuild();
}

void WorkDetailSheet::updateError()
{
    m_error->setText(m_detail.error());
    m_error->setVisible(!m_detail.error().isEmpty());
}

void WorkDetailSheet::fitFeedback()
{
    // Grows from two to four lines with its text.
    const int lines = std::clamp(m_feedback->document()->lineCount(), 2, 4);
    const int line = m_feedback->fontMetrics().lineSpacing();
    m_feedback->setFixedHeight(lines * line + 22);
}

void WorkDetailSheet::addSection(QVBoxLayout* column, const QString& title, const QString& text)
{
    if (text.isEmpty()) {
        return;
    }
    auto* block = new QWidget(m_content);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    auto* heading = widgets::secondary(title, block);
    heading->setObjectName(QStringLiteral("sectionTitle"));
    layout->addWidget(heading);
    auto* value = body(text, block);
    value->setObjectName(QStringLiteral("sectionText"));
    value->setAccessibleName(title);
    layout->addWidget(value);
    column->addWidget(block);
}

void WorkDetailSheet::addGroup(
    QVBoxLayout* column, const QString& name, const QString& title, const QString& text, bool open)
{
    auto* group = new QWidget(m_content);
    group->setObjectName(name);
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* toggle = new QToolButton(group);
    toggle->setObjectName(name + QStringLiteral("Toggle"));
    toggle->setText(title);
    toggle->setAccessibleName(title);
    toggle->setCheckable(true);
    toggle->setChecked(open);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    toggle->setStyleSheet(QStringLiteral("QToolButton { border: none; color: %1; font-weight: 600; }").arg(brand().name()));
    layout->addWidget(toggle);
    auto* content = body(text, group);
    content->setObjectName(name + QStringLiteral("Text"));
    QFont callout = content->font();
    callout.setPointSizeF(callout.pointSizeF() * 0.95);
    content->setFont(callout);
    content->setStyleSheet(QStringLiteral("background: white; border: 1px solid %1; border-radius: 6px; padding: 8px;")
                               .arg(theme::divider().name()));
    content->setVisible(open);
    layout->addWidget(content);
    connect(toggle, &QToolButton::toggled, content, [toggle, content](bool on) {
        content->setVisible(on);
        toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    });
    column->addWidget(group);
}

QWidget* WorkDetailSheet::eventCard(const std::vector<WorkDetail::Section>& sections, QWidget* parent)
{
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("eventCard"));
    QColor tint = brand();
    tint.setAlphaF(0.04f);
    QColor edge = brand();
    edge.setAlphaF(0.16f);
    card->setStyleSheet(QStringLiteral("#eventCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
                            .arg(tint.name(QColor::HexArgb), edge.name(QColor::HexArgb)));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(10);
    for (const auto& [title, text] : sections) {
        addSection(layout, title, text);
    }
    return card;
}

void WorkDetailSheet::addPreview(QVBoxLayout* column)
{
    QString refusal;
    const auto files = m_detail.preview(&refusal);
    if (files.empty() && refusal.isEmpty()) {
        return;
    }
    auto* heading = widgets::secondary(kPreviewTitle, m_content);
    heading->setObjectName(QStringLiteral("previewTitle"));
    column->addWidget(heading);
    if (!refusal.isEmpty()) {
        auto* why = body(refusal, m_content);
        why->setObjectName(QStringLiteral("previewRefusal"));
        why->setStyleSheet(QStringLiteral("color: #c0392b;"));
        column->addWidget(why);
        return;
    }
    column->addWidget(body(kPreviewLead, m_content));
    for (const auto& file : files) {
        addGroup(column, QStringLiteral("previewFile"), file.path, file.block, true);
    }
}

void WorkDetailSheet::rebuild()
{
    m_status->setText(m_detail.statusText());

    while (QLayoutItem* item = m_column->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Detached at once, deleted later: the pressed button may be among them.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    for (const auto& [title, text] : m_detail.leadingSections()) {
        addSection(m_column, title, text);
    }
    if (m_detail.ticket()) {
        for (const auto& [path, text] : m_detail.documents()) {
            addGroup(m_column, QStringLiteral("documentGroup"), path, text, false);
        }
        for (const auto& [title, text] : m_detail.trailingSections()) {
            addSection(m_column, title, text);
        }
        for (const QString& entry : m_detail.outputs()) {
            auto* open = new QPushButton(kOpenOutput + entry, m_content);
            open->setObjectName(QStringLiteral("outputButton"));
            open->setStyleSheet(widgets::plainStyle());
            open->setCursor(Qt::PointingHandCursor);
            connect(open, &QPushButton::clicked, this, [this, entry] { m_detail.openOutput(entry); });
            m_column->addWidget(open, 0, Qt::AlignLeft);
        }
    } else {
        for (const auto& card : m_detail.eventCards()) {
            m_column->addWidget(eventCard(card, m_content));
        }
        addPreview(m_column);
    }
    m_column->addStretch();

    while (QLayoutItem* item = m_buttonLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Detached at once, deleted later: the pressed button may be among them.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    bool first = true;
    for (const auto& action : m_detail.actions()) {
        auto* button = new QPushButton(action.label, m_buttons);
        button->setObjectName(action.closes ? QStringLiteral("detailBack") : QStringLiteral("detailAction"));
        button->setAccessibleName(action.label);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(action.prominent ? widgets::primaryStyle() : widgets::plainStyle());
        button->setAutoDefault(false);
        if (action.closes) {
            connect(button, &QPushButton::clicked, this, &QDialog::reject);
        } else {
            // The call may reload the record and so replace this very button.
            connect(button, &QPushButton::clicked, this, [run = action.run] { run(); });
        }
        m_buttonLayout->addWidget(button);
        if (first) {
            m_buttonLayout->addStretch();
            first = false;
        }
    }
}

} // namespace corvantile
