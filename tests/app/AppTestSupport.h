// What the main window's tests share: a window whose file dialogs and error
// box are answered by the test, and short ways to reach its widgets.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QtTest>

#include "LogView.h"
#include "Morvek.h"

class ScriptedMorvek : public Morvek
{
public:
    using Morvek::Morvek;

    // Answers of the next dialogs, first in first out; an empty answer is a
    // cancelled dialog. A dialog asked with no answer left counts as cancelled.
    QStringList openAnswers;
    QStringList saveAnswers;
    // Where each dialog was asked to start, in order.
    QStringList openStarts;
    QStringList saveStarts;
    QString lastFilter;
    // The file types chosen in the next Save as dialogs (indexes into its
    // filters), first in first out; with none left, the default.
    QList<int> saveTypeAnswers;
    QStringList lastSaveFilters;
    // Every error box: title, then text.
    QList<QPair<QString, QString>> errors;
    // Answers to the next questions about an unsaved log, first in first
    // out. With none left the log is discarded, as the file tests expect.
    QList<QMessageBox::StandardButton> unsavedAnswers;
    // How many times the question was asked.
    int unsavedQuestions = 0;

    template <typename T> T* widget(const char* name)
    {
        T* w = findChild<T*>(QString::fromLatin1(name));
        if (w == nullptr) {
            qFatal("no widget %s", name);
        }
        return w;
    }
    LogView* log() { return widget<LogView>("textEdit"); }
    QPushButton* startButton() { return widget<QPushButton>("pushButtonStart"); }
    QComboBox* devices() { return widget<QComboBox>("comboBoxDevice"); }
    QLabel* info() { return widget<QLabel>("labelInfo"); }
    QProgressBar* load() { return widget<QProgressBar>("progressBarCpu"); }
    // The second line of the status label.
    QString status() { return info()->text().section(QLatin1Char('\n'), 1); }
    QColor statusColour() { return info()->palette().color(QPalette::Active, QPalette::Window); }

protected:
    QString askOpenFileName(const QString& start, const QString& filter) override
    {
        openStarts.append(start);
        lastFilter = filter;
        return openAnswers.isEmpty() ? QString() : openAnswers.takeFirst();
    }
    QString askSaveFileName(const QString& start, const QString& filter) override
    {
        saveStarts.append(start);
        lastFilter = filter;
        return saveAnswers.isEmpty() ? QString() : saveAnswers.takeFirst();
    }
    QString askSaveLogFileName(const QString& start, const QStringList& filters,
                               int& chosen) override
    {
        lastSaveFilters = filters;
        if (!saveTypeAnswers.isEmpty()) {
            chosen = saveTypeAnswers.takeFirst();
        }
        return askSaveFileName(start, filters.value(chosen));
    }
    void showFileError(const QString& title, const QString& text) override
    {
        errors.append({title, text});
    }
    QMessageBox::StandardButton askToSaveLog() override
    {
        ++unsavedQuestions;
        return unsavedAnswers.isEmpty() ? QMessageBox::Discard : unsavedAnswers.takeFirst();
    }
};

inline const QColor StatusGreen(144, 238, 144);
inline const QColor StatusRed(255, 0, 0);
