// What the main window's tests share: a window whose file dialogs and error
// box are answered by the test, and short ways to reach its widgets.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QtTest>

#include "CaptureEvents.h"
#include "CaptureFeed.h"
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
    // Answers of the next Open raw samples rate questions, first in first
    // out (0 is Cancel); with none left, the rate proposed. Each question's
    // proposed rate and whether it was the one recorded beside the file.
    QList<double> rateAnswers;
    QList<QPair<double, bool>> rateQuestions;
    // Answers of the next disk limit questions in bytes (negative is
    // Cancel); with none left, Cancel.
    QList<qint64> diskLimitAnswers;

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
    bool askSampleRate(const QString& name, bool recorded, double& rate) override
    {
        (void)name;
        rateQuestions.append({rate, recorded});
        const double answer = rateAnswers.isEmpty() ? rate : rateAnswers.takeFirst();
        if (answer <= 0) {
            return false;
        }
        rate = answer;
        return true;
    }
    bool askDiskLimit(qint64& bytes) override
    {
        const qint64 answer = diskLimitAnswers.isEmpty() ? -1 : diskLimitAnswers.takeFirst();
        if (answer < 0) {
            return false;
        }
        bytes = answer;
        return true;
    }
    QMessageBox::StandardButton askToSaveLog() override
    {
        ++unsavedQuestions;
        return unsavedAnswers.isEmpty() ? QMessageBox::Discard : unsavedAnswers.takeFirst();
    }
};

inline const QColor StatusGreen(144, 238, 144);
inline const QColor StatusRed(255, 0, 0);

// Raw samples into a CaptureEvents as the window takes them: through a
// capture feed, block by block, its events decoded there.
class EventsFeeder : public morvek::FeedConsumer
{
public:
    explicit EventsFeeder(morvek::CaptureEvents& events) : events_(events)
    {
        feed_.busDecoder().setSampleRate(events.sampleRate());
        feed_.addConsumer(this);
    }

    bool wantsEvents() const override { return true; }
    void block(const morvek::FeedBlock& block) override { events_.block(block); }
    void finish(const morvek::FeedBlock& last) override { events_.finishCapture(last); }

    // The next samples of the capture; `newStream` begins one (and ends
    // the one before). Returns the index of the first event they added.
    uint64_t samples(const uint8_t* samples, size_t length, int sdaBit, int sclBit, bool newStream)
    {
        const uint64_t from = events_.count();
        if (newStream) {
            if (running_) {
                feed_.finish();
            }
            feed_.newStream(int(length));
            running_ = true;
        }
        feed_.block(samples, int(length), {}, sdaBit, sclBit, 0);
        return from;
    }
    // The capture's end; the index of the first event it added.
    uint64_t finishCapture()
    {
        const uint64_t from = events_.count();
        feed_.finish();
        running_ = false;
        return from;
    }

private:
    morvek::CaptureEvents& events_;
    morvek::CaptureFeed feed_;
    bool running_ = false;
};
