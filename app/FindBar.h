// The find bar under the log view: a plain text or a regular expression,
// next and previous, every match marked on screen and the count over the
// whole log. The count runs on helper threads over a snapshot of the store,
// and while a capture goes on it goes on counting the lines that arrive.
#pragma once

#include <QWidget>

#include <atomic>
#include <memory>
#include <thread>

#include "LogSearch.h"

class LogView;
class QCheckBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QToolButton;

namespace morvek {

class FindBar : public QWidget
{
    Q_OBJECT
public:
    explicit FindBar(LogView* view);
    ~FindBar() override;

    QLineEdit* patternEdit() const { return pattern_; }
    QCheckBox* regularExpressionBox() const { return regex_; }
    QCheckBox* matchCaseBox() const { return matchCase_; }
    QLabel* countLabel() const { return count_; }
    // Matches over the whole log, once counting is done.
    qint64 matchCount() const;
    // The place (1 up) of the match last found among all of them, while it
    // is still the selection; 0 when there is none or it is still counted.
    qint64 currentMatch() const;
    bool isCounting() const { return running_; }
    // Lays the bar out for `width`: one row where the pattern keeps a
    // readable width beside everything else, else two rows.
    void fitTo(int width);
    bool isTwoRows() const { return twoRows_; }

public slots:
    // Shows the bar and puts the keyboard into it.
    void open();
    void close();
    void findNext();
    void findPrevious();

signals:
    void countChanged(qint64 count);
    // Next or Previous selected the match at [start, start + length).
    void matchFound(qint64 start, qint64 length);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int patternMinimumWidth() const;
    int oneRowWidth() const;
    void arrange(bool twoRows);
    void restart();
    void continueCount();
    void stopCount();
    void showCount();
    void find(bool forward);
    // Counts the matches before the one found at `start` to give its place.
    void placeMatch(qint64 start);
    void stopPlace();

    LogView* view_;
    QLineEdit* pattern_;
    QCheckBox* regex_;
    QCheckBox* matchCase_;
    QToolButton* previous_;
    QToolButton* next_;
    QLabel* count_;
    QToolButton* closeButton_;
    QGridLayout* layout_;
    QHBoxLayout* optionsRow_ = nullptr;
    bool twoRows_ = false;
    LogMatcher matcher_;
    // What has been counted: matches in the complete lines of [0, countedTo_)
    // of `countedStore_` as it was at `generation_`.
    const LogStore* countedStore_ = nullptr;
    quint64 generation_ = 0;
    qint64 countedTo_ = 0;
    qint64 counted_ = 0;
    bool running_ = false;
    std::thread worker_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    quint64 job_ = 0;
    // The match last found and its place (1 up; 0 while unknown). Next and
    // Previous from it move the place by one; anything else counts anew.
    qint64 foundStart_ = -1;
    qint64 foundLength_ = 0;
    qint64 foundPlace_ = 0;
    std::thread placeWorker_;
    std::shared_ptr<std::atomic<bool>> placeCancel_;
    quint64 placeJob_ = 0;
};

} // namespace morvek
