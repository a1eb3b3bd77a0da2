/*
 * Stores text secrets in the system keychain under one service name. Each operation builds a
 * QtKeychain job and passes it to runJob, which starts it and suspends until it finishes. The
 * operation then owns the job and turns its error code into a result or a SecureStoreError.
 */
#include "app/platform/keychain_secure_store.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

namespace {
template <typename JobT>
async::Task<JobT*> runJob(JobT* job) {
    // A job that deleted itself after finishing would be freed twice: callers read its error and
    // text afterwards and delete it through their unique_ptr.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
    co_return job;
}
}  // namespace

KeychainSecureStore::KeychainSecureStore(QString service) : _service(std::move(service)) {}

async::Task<std::optional<QString>> KeychainSecureStore::read(const QString& key) {
    auto* job = new QKeychain::ReadPasswordJob(_service);
    job->setKey(key);
    std::unique_ptr<QKeychain::ReadPasswordJob> owned(co_await runJob(job));
    if (owned->error() == QKeychain::EntryNotFound) co_return std::nullopt;
    if (owned->error() != QKeychain::NoError) throw SecureStoreError(owned->errorString().toStdString());
    co_return owned->textData();
}

async::Task<> KeychainSecureStore::write(const QString& key, const QString& value) {
    auto* job = new QKeychain::WritePasswordJob(_service);
    job->setKey(key);
    job->setTextData(value);
    std::unique_ptr<QKeychain::WritePasswordJob> owned(co_await runJob(job));
    if (owned->error() != QKeychain::NoError) throw SecureStoreError(owned->errorString().toStdString());
}

async::Task<> KeychainSecureStore::remove(const QString& key) {
    auto* job = new QKeychain::DeletePasswordJob(_service);
    job->setKey(key);
    std::unique_ptr<QKeychain::DeletePasswordJob> owned(co_await runJob(job));
    // Removing an absent entry counts as success, so a repeated remove does not throw.
    if (owned->error() != QKeychain::NoError && owned->error() != QKeychain::EntryNotFound)
        throw SecureStoreError(owned->errorString().toStdString());
}
