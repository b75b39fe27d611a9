#include "LogDocument.h"

#include <utility>

namespace morvek {

LogDocument::LogDocument(QObject* parent) : LogDocument(LogStore::Options(), parent) {}

LogDocument::LogDocument(const LogStore::Options& options, QObject* parent)
    : QObject(parent), options_(options), store_(std::make_unique<LogStore>(options))
{
}

LogDocument::~LogDocument() = default;

void LogDocument::setStoreOptions(const LogStore::Options& options)
{
    options_ = options;
    if (store_->isEmpty()) {
        store_ = std::make_unique<LogStore>(options_);
    }
}

void LogDocument::appendCaptured(QByteArrayView utf8)
{
    if (utf8.isEmpty()) {
        return;
    }
    if (isLoading()) {
        heldBlocks_ += utf8;
        return;
    }
    const qint64 oldEnd = store_->size();
    store_->append(utf8);
    setModified(true);
    emit appended(oldEnd, /*captured=*/true);
}

void LogDocument::insert(qint64 pos, QByteArrayView utf8)
{
    if (utf8.isEmpty()) {
        return;
    }
    store_->insert(pos, utf8);
    setModified(true);
    emit edited(pos, 0, utf8.size());
}

void LogDocument::remove(qint64 pos, qint64 length)
{
    if (length <= 0) {
        return;
    }
    store_->remove(pos, length);
    setModified(true);
    emit edited(pos, length, 0);
}

void LogDocument::setText(QByteArrayView utf8)
{
    store_->clear();
    store_->append(utf8);
    setModified(false);
    emit reset();
}

void LogDocument::beginLoad(std::unique_ptr<LogStore> store)
{
    if (isLoading()) {
        endLoad(/*keep=*/false);
    }
    previous_ =
        std::exchange(store_, store ? std::move(store) : std::make_unique<LogStore>(options_));
    emit reset();
}

void LogDocument::appendLoaded(QByteArrayView utf8)
{
    if (utf8.isEmpty() || !isLoading()) {
        return;
    }
    const qint64 oldEnd = store_->size();
    store_->append(utf8);
    emit appended(oldEnd, /*captured=*/false);
}

void LogDocument::appendMapped(const LogStore::MappedPiece& piece)
{
    if (!isLoading()) {
        return;
    }
    const qint64 oldEnd = store_->size();
    store_->appendMapped(piece);
    if (store_->size() != oldEnd) {
        emit appended(oldEnd, /*captured=*/false);
    }
}

void LogDocument::endLoad(bool keep)
{
    if (!isLoading()) {
        return;
    }
    if (keep) {
        previous_.reset();
        setModified(false);
    } else {
        store_ = std::move(previous_);
        emit reset();
    }
    appendCaptured(std::exchange(heldBlocks_, QByteArray()));
}

void LogDocument::setModified(bool modified)
{
    if (modified_ == modified) {
        return;
    }
    modified_ = modified;
    emit modificationChanged(modified);
}

} // namespace morvek
